#include "NativeCore/Recovery/CaptureGate.hpp"

#include <thread>
#include <utility>

namespace tovek {

void CaptureGate::open(std::uint64_t generation, std::shared_ptr<RecoveryEngine> engine) {
    replace(std::make_shared<const Open>(generation, std::move(engine)));
}

void CaptureGate::close() { replace(nullptr); }

void CaptureGate::replace(std::shared_ptr<const Open> next) {
    // The exchange and the count's load below, and a writer's count and re-check, are each a store followed by
    // a load of the other side's variable: only sequential consistency keeps both sides from reading the old
    // values (acquire and release alone allow it, and weakly ordered processors do it).
    std::shared_ptr<const Open> previous = current_.exchange(std::move(next), std::memory_order_seq_cst);
    // A writer that counted itself in before the exchange may still be writing; one that counts itself in
    // after it fails its re-check. So once the count is zero, no packet of the previous state follows.
    if (previous) {
        while (previous->writers.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
}

bool CaptureGate::admits(std::uint64_t generation) const {
    auto open = current();
    return open && open->generation == generation;
}

PacketOutput CaptureGate::outputFor(std::uint64_t generation, PacketOutput emit) {
    std::weak_ptr<CaptureGate> weak = weak_from_this();
    return [weak, generation, emit = std::move(emit)](ByteView packet) {
        auto gate = weak.lock();
        if (!gate || !emit) return;
        std::shared_ptr<const Open> open = gate->current();
        if (!open || open->generation != generation) return;
        struct Counted {
            const Open& open;
            explicit Counted(const Open& open) : open(open) { open.writers.fetch_add(1, std::memory_order_seq_cst); }
            ~Counted() { open.writers.fetch_sub(1, std::memory_order_acq_rel); }
        } counted(*open);
        if (gate->current_.load(std::memory_order_seq_cst) == open) emit(packet);
    };
}

}  // namespace tovek
