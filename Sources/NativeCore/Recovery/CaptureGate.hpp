#pragma once

// Which engine the captured traffic belongs to, readable from any thread without a hop to the recovery runtime.
// The runtime opens the gate for an engine's generation when it commits that engine, and closes it when it drops
// the capture (a teardown, a stop); nothing else changes it. Both directions of the data path read it:
//
//     PacketOutput out = gate->outputFor(generation, emit);   // the engine's packet output: written in order, on
//                                                             // the engine's thread, while its generation is open
//     if (auto open = gate->current()) co_await open->engine->input(std::move(batch));   // the utun reader
//
// So packets of an engine that is not yet committed, or was replaced, never reach the utun, and neither direction
// costs a task or an executor hop per packet. An output holds the gate's lock shared from its check of the
// generation to the end of its write, and open() and close() take it exclusively: they return only once the
// writes the old state let through have ended, so none of a replaced engine's packets follows them. Outputs never
// wait for each other (a packet's write is short, so a switch waits little), and nothing spins.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "NativeCore/Services/CoreServices.hpp"

namespace tovek {

class CaptureGate : public std::enable_shared_from_this<CaptureGate> {
    // Locked: current_ under mutex_, held shared by the readers and by each output's write.
public:
    struct Open {
        Open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine)
            : generation(generation), engine(std::move(engine)) {}
        const std::uint64_t generation;
        const std::shared_ptr<RecoveryEngine> engine;
    };

    // Captured traffic now belongs to `engine` of `generation`. Waits for the writes of the previous generation
    // in flight (a packet's write: short). Never from an output's own write.
    void open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine);
    // Nothing is captured: both directions drop. Waits as open() does.
    void close();
    // The current engine, or none while closed.
    std::shared_ptr<const Open> current() const;
    bool admits(std::uint64_t generation) const;

    // An engine's packet output: hands each packet to `emit` on the calling thread while `generation` is open,
    // drops it otherwise. Holds the gate weakly.
    PacketOutput outputFor(std::uint64_t generation, PacketOutput emit);

private:
    void replace(std::shared_ptr<const Open> next);

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Open> current_;
};

}  // namespace tovek
