/*
 * Holds a measured latency together with an optional warm session, which leaves either through
 * takeSession or, at destruction, by being closed.
 */
#include "NativeCore/Recovery/CandidateMeasurement.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "GuardDomain/Hysteria/HysteriaSession.hpp"

namespace tovek {

CandidateMeasurement::CandidateMeasurement(double latency, std::shared_ptr<HysteriaSession> session,
                                           rt::any_io_executor sessionExecutor)
    : latency(latency), session_(std::move(session)), sessionExecutor_(std::move(sessionExecutor)) {}

CandidateMeasurement::~CandidateMeasurement() {
    std::shared_ptr<HysteriaSession> left;
    {
        std::lock_guard guard(lock_);
        left = std::move(session_);
    }
    if (!left) return;
    if (sessionExecutor_) {
        // The posted lambda holds its own reference, so the session lives until its close has run
        // on that executor.
        boost::asio::post(*sessionExecutor_, [left] { left->close(); });
    } else {
        left->close();
    }
}

// After this the destructor has nothing to close; closing the session is up to the caller.
std::shared_ptr<HysteriaSession> CandidateMeasurement::takeSession() {
    std::lock_guard guard(lock_);
    return std::exchange(session_, nullptr);
}

// Only a momentary answer: another thread may take the session right after, so test takeSession's
// result instead.
bool CandidateMeasurement::hasSession() const {
    std::lock_guard guard(lock_);
    return session_ != nullptr;
}

}  // namespace tovek
