#pragma once

// The recorder of sockets to the diagnostic resolvers during one self-check round of at most 40 seconds. The
// host owns one (given to the local proxy) and every packet engine has its own. Safe from any thread.
//
//     witness->begin(round);
//     if (auto record = witness->observe(socket)) record();   // when the socket is in use
//     std::optional<std::vector<DiagnosticSocket>> seen = witness->finish(round);

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class DiagnosticWitness : public std::enable_shared_from_this<DiagnosticWitness> {
    // Locked: every member under lock_.
public:
    static constexpr rt::Duration roundLength = std::chrono::seconds(40);
    static constexpr std::size_t socketLimit = 32;
    using Recorder = std::function<void()>;

    // Rounds expire on `time`'s continuous clock; the closing of a forgotten round runs on `executor`.
    static std::shared_ptr<DiagnosticWitness> create(rt::any_io_executor executor,
                                                     std::shared_ptr<rt::TimeSource> time);

    void begin(const Uuid& round);
    // A recorder while a round is open, else none. Outside a round: one lock and one clock reading.
    std::optional<Recorder> observe(const DiagnosticSocket& socket);
    std::optional<std::vector<DiagnosticSocket>> finish(const Uuid& round);

private:
    struct Private {};

public:
    DiagnosticWitness(Private, rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time);

private:
    const rt::any_io_executor executor_;
    const std::shared_ptr<rt::TimeSource> time_;
    std::mutex lock_;
    std::optional<Uuid> round_;
    rt::Instant expires_;
    std::vector<DiagnosticSocket> sockets_;
};

}  // namespace tovek
