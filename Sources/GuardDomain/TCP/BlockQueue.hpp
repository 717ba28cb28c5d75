#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "GuardDomain/Packets/PacketBufferPool.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// The download bytes a TCP endpoint holds until the application acknowledges them, in 64 KiB blocks taken
// when bytes arrive and given back as soon as every byte of a block is acknowledged: an idle connection holds
// no block, however much it once downloaded. Blocks come from the data path's pool when one is given, else
// from the heap. At most `slots` blocks, enough for 524,288 bytes starting anywhere in a block.
class BlockQueue {
public:
    static constexpr std::size_t blockSize = PacketBufferPool::blockSize;
    static constexpr std::size_t slots = 9;
    static constexpr std::size_t capacity = (slots - 1) * blockSize;

    explicit BlockQueue(PacketBufferPool* pool = nullptr) noexcept : pool_(pool) {}
    ~BlockQueue() { clear(); }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;
    BlockQueue(BlockQueue&& other) noexcept;
    BlockQueue& operator=(BlockQueue&&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t blocks() const noexcept { return count_; }

    // Appends bytes; the caller keeps the total within `capacity`.
    void append(ByteView data);
    // Copies `length` bytes from `offset` (within size()) to `out`.
    void copyOut(std::size_t offset, std::size_t length, std::uint8_t* out) const noexcept;
    // Drops `count` bytes from the front, giving back every block emptied.
    void drop(std::size_t count) noexcept;
    // Drops everything.
    void clear() noexcept;

private:
    Bytes& slot(std::size_t index) noexcept { return ring_[(first_ + index) % slots]; }
    const Bytes& slot(std::size_t index) const noexcept { return ring_[(first_ + index) % slots]; }
    void giveBack(Bytes& block) noexcept;

    PacketBufferPool* pool_;
    std::array<Bytes, slots> ring_{};
    std::size_t first_ = 0;  // ring index of the oldest block
    std::size_t count_ = 0;  // blocks in use
    std::size_t head_ = 0;   // bytes of the oldest block already dropped
    std::size_t size_ = 0;
};

}  // namespace tovek
