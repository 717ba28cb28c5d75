#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek {

// The buffers of one data-path strand: packet buffers (an MTU-sized packet with its 4 bytes of utun frame
// headroom) and 64 KiB blocks (stream reads, TCP download data). A buffer taken is empty with its capacity
// reserved; one given back is kept for the next taker while the pool holds fewer than its keep limit, else
// freed, and trim() frees what an idle engine holds beyond a low-water mark. So a busy engine reuses the same
// memory packet after packet and an idle one holds little.
//
// Not synchronised: every call comes from the one strand that owns the pool.
class PacketBufferPool {
public:
    static constexpr std::size_t headroom = 4;
    static constexpr std::size_t blockSize = 65'536;

    struct Limits {
        std::size_t packets = 256;  // four batches of 64 in and out
        std::size_t blocks = 32;
    };

    // Packet buffers of headroom + mtu bytes (an MTU the engine accepts: 1,280 ... 9,000; the biggest IP packet,
    // 65,535 bytes, when 0).
    explicit PacketBufferPool(std::size_t mtu);
    PacketBufferPool(std::size_t mtu, Limits limits);
    PacketBufferPool(const PacketBufferPool&) = delete;
    PacketBufferPool& operator=(const PacketBufferPool&) = delete;

    std::size_t packetCapacity() const noexcept { return packetCapacity_; }

    // An empty buffer with packetCapacity() reserved.
    Bytes packet();
    // An empty buffer with blockSize reserved.
    Bytes block();
    // Gives a buffer back: kept when its capacity is that of its kind and the kind is below its keep limit,
    // else freed. Any buffer may be given, a foreign one too.
    void give(Bytes&& buffer) noexcept;
    // Frees kept buffers beyond `packets` and `blocks`.
    void trim(std::size_t packets = 0, std::size_t blocks = 0) noexcept;

    std::size_t keptPackets() const noexcept { return packets_.size(); }
    std::size_t keptBlocks() const noexcept { return blocks_.size(); }
    // Buffers made afresh since construction, for the steady-path checks.
    std::uint64_t allocations() const noexcept { return allocations_; }

private:
    Bytes take(std::vector<Bytes>& kept, std::size_t capacity);

    const std::size_t packetCapacity_;
    const Limits limits_;
    std::vector<Bytes> packets_;
    std::vector<Bytes> blocks_;
    std::uint64_t allocations_ = 0;
};

}  // namespace tovek
