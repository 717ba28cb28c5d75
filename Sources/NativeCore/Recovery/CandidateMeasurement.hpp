#pragma once

// The latency of one election candidate and, for a Hysteria 2 line measured through a warm session, that
// session, kept so that a switch to the line reuses it instead of opening a second one.
//
//     auto measured = std::make_shared<CandidateMeasurement>(latency, session, executor);
//     std::shared_ptr<HysteriaSession> warm = measured->takeSession();   // the activation adopts it
//
// Shared between the election's concurrent measurements and the activation; `session` is lock-guarded because
// a measurement is made in a child task and read on the runtime's strand. A measurement released with its
// session still in it posts the session's close to the session's executor (never inline: the last reference
// may go on a strand the session's close must not run on).

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class HysteriaSession;

class CandidateMeasurement {
    // Locked: the session and its executor under lock_; the latency is constant.
public:
    // A measurement without a session.
    explicit CandidateMeasurement(double latency) : latency(latency) {}
    // A measurement holding the warm session opened on `sessionExecutor`.
    CandidateMeasurement(double latency, std::shared_ptr<HysteriaSession> session, rt::any_io_executor sessionExecutor);
    ~CandidateMeasurement();
    CandidateMeasurement(const CandidateMeasurement&) = delete;
    CandidateMeasurement& operator=(const CandidateMeasurement&) = delete;

    // Milliseconds.
    const double latency;

    // The warm session, leaving none behind; none when there is none or it was taken already.
    std::shared_ptr<HysteriaSession> takeSession();
    bool hasSession() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<HysteriaSession> session_;
    std::optional<rt::any_io_executor> sessionExecutor_;
};

}  // namespace tovek
