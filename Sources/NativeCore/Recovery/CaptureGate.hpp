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
// costs a task or an executor hop per packet. open() and close() return only once the writes the old state let
// through have ended, so none of a replaced engine's packets follows them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "NativeCore/Services/CoreServices.hpp"

namespace tovek {

class CaptureGate : public std::enable_shared_from_this<CaptureGate> {
public:
    struct Open {
        Open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine)
            : generation(generation), engine(std::move(engine)) {}
        const std::uint64_t generation;
        const std::shared_ptr<RecoveryEngine> engine;
        // Outputs of this generation between their check and the end of their write.
        mutable std::atomic<int> writers{0};
    };

    // Captured traffic now belongs to `engine` of `generation`. Waits for the writes of the previous generation
    // in flight (a packet's write: short).
    void open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine);
    // Nothing is captured: both directions drop. Waits as open() does.
    void close();
    // The current engine, or none while closed.
    std::shared_ptr<const Open> current() const { return current_.load(std::memory_order_acquire); }
    bool admits(std::uint64_t generation) const;

    // An engine's packet output: hands each packet to `emit` on the calling thread while `generation` is open,
    // drops it otherwise. Holds the gate weakly.
    PacketOutput outputFor(std::uint64_t generation, PacketOutput emit);

private:
    void replace(std::shared_ptr<const Open> next);

    std::atomic<std::shared_ptr<const Open>> current_;
};

}  // namespace tovek
