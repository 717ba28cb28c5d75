#include "NativeCore/Recovery/CaptureGate.hpp"

#include <mutex>
#include <utility>

namespace tovek {

void CaptureGate::open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine) {
    replace(std::make_shared<const Open>(generation, std::move(engine)));
}

void CaptureGate::close() { replace(nullptr); }

void CaptureGate::replace(std::shared_ptr<const Open> next) {
    // The exclusive lock waits for every output that passed its check under the previous state; one that checks
    // after it sees the new state. The previous state is released outside the lock: it may hold the last
    // reference to an engine.
    std::unique_lock guard(mutex_);
    std::shared_ptr<const Open> previous = std::exchange(current_, std::move(next));
    guard.unlock();
}

std::shared_ptr<const CaptureGate::Open> CaptureGate::current() const {
    std::shared_lock guard(mutex_);
    return current_;
}

bool CaptureGate::admits(std::uint64_t generation) const {
    std::shared_lock guard(mutex_);
    return current_ && current_->generation == generation;
}

PacketOutput CaptureGate::outputFor(std::uint64_t generation, PacketOutput emit) {
    std::weak_ptr<CaptureGate> weak = weak_from_this();
    return [weak, generation, emit = std::move(emit)](ByteView packet) {
        auto gate = weak.lock();
        if (!gate || !emit) return;
        std::shared_lock guard(gate->mutex_);
        if (gate->current_ && gate->current_->generation == generation) emit(packet);
    };
}

}  // namespace tovek
