/*
 * Keeps a byte queue in a ring of fixed-size blocks, filled at the tail and released at the front,
 * taking blocks from a pool when there is one. Every block but the last is full, which lets a read
 * find its block by division; head_ counts the bytes already dropped from the front block.
 */
#include "GuardDomain/TCP/BlockQueue.hpp"

#include <algorithm>
#include <cstring>

namespace tovek {

BlockQueue::BlockQueue(BlockQueue&& other) noexcept
    : pool_(other.pool_),
      ring_(std::move(other.ring_)),
      first_(other.first_),
      count_(other.count_),
      head_(other.head_),
      size_(other.size_) {
    // Leaves other empty, so that clearing it later gives back no block now held here.
    other.first_ = other.count_ = other.head_ = other.size_ = 0;
}

void BlockQueue::append(ByteView data) {
    while (!data.empty()) {
        if (count_ == 0 || slot(count_ - 1).size() == blockSize) {
            Bytes block = pool_ ? pool_->block() : Bytes();
            block.reserve(blockSize);
            ring_[(first_ + count_) % slots] = std::move(block);
            ++count_;
        }
        Bytes& last = slot(count_ - 1);
        const std::size_t take = std::min(data.size(), blockSize - last.size());
        last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        size_ += take;
    }
}

void BlockQueue::copyOut(std::size_t offset, std::size_t length, std::uint8_t* out) const noexcept {
    // Offset 0 is the first byte not yet dropped: with head_ at 100 it lands 100 bytes into the
    // front block. The caller keeps offset plus length within the queued size.
    std::size_t at = head_ + offset;
    std::size_t index = at / blockSize;
    at %= blockSize;
    while (length > 0) {
        const Bytes& block = slot(index);
        const std::size_t take = std::min(length, block.size() - at);
        std::memcpy(out, block.data() + at, take);
        out += take;
        length -= take;
        at = 0;
        ++index;
    }
}

void BlockQueue::giveBack(Bytes& block) noexcept {
    if (pool_) {
        pool_->give(std::move(block));
    }
    block = Bytes();
}

void BlockQueue::drop(std::size_t count) noexcept {
    count = std::min(count, size_);
    size_ -= count;
    head_ += count;
    // A full front block goes once head_ has passed it; a partly filled one goes just when the
    // queue is empty.
    while (count_ > 0 && (head_ >= slot(0).size()) && (head_ >= blockSize || size_ == 0)) {
        head_ -= slot(0).size();
        giveBack(slot(0));
        first_ = (first_ + 1) % slots;
        --count_;
    }
    if (count_ == 0) {
        first_ = 0;
        head_ = 0;
    }
}

void BlockQueue::clear() noexcept {
    while (count_ > 0) {
        giveBack(slot(0));
        first_ = (first_ + 1) % slots;
        --count_;
    }
    first_ = 0;
    head_ = 0;
    size_ = 0;
}

}  // namespace tovek
