#include "GuardDomain/TCP/OutOfOrderBuffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "GuardDomain/TCP/SequenceSpace.hpp"

namespace tovek {

namespace {

constexpr std::uint64_t allBits = ~std::uint64_t{0};

// A stretch of the ring cut where it wraps: [at, at + first) and then [0, second).
struct Stretch {
    std::size_t at;
    std::size_t first;
    std::size_t second;
};

Stretch stretch(std::uint32_t sequence, std::size_t count) {
    const std::size_t at = sequence % OutOfOrderBuffer::span;
    const std::size_t first = std::min(count, OutOfOrderBuffer::span - at);
    return {at, first, count - first};
}

}  // namespace

void OutOfOrderBuffer::clear() noexcept {
    storage_.reset();
    holding_ = false;
}

void OutOfOrderBuffer::releaseIfEmpty() noexcept {
    if (!holding_) storage_.reset();
}

// Sets or clears the bits of [from, to) (no wrap).
void OutOfOrderBuffer::mark(std::size_t from, std::size_t to, bool set) noexcept {
    if (from >= to) return;
    std::uint64_t* bits = storage_.get();
    const std::size_t first = from / 64, last = (to - 1) / 64;
    const std::uint64_t head = allBits << (from % 64);
    const std::uint64_t tail = allBits >> (63 - (to - 1) % 64);
    auto apply = [set](std::uint64_t& word, std::uint64_t mask) { word = set ? word | mask : word & ~mask; };
    if (first == last) {
        apply(bits[first], head & tail);
        return;
    }
    apply(bits[first], head);
    std::fill(bits + first + 1, bits + last, set ? allBits : 0);
    apply(bits[last], tail);
}

// How many bits are set one after another from `from` on, around the ring, up to `limit`.
std::size_t OutOfOrderBuffer::run(std::size_t from, std::size_t limit) const noexcept {
    const std::uint64_t* bits = storage_.get();
    std::size_t length = 0;
    while (length < limit) {
        const std::size_t low = from % 64;
        const auto ones =
            std::min<std::size_t>(static_cast<std::size_t>(std::countr_zero(~bits[from / 64] >> low)), 64 - low);
        length += ones;
        if (ones < 64 - low) break;
        from = (from + ones) % span;
    }
    return std::min(length, limit);
}

void OutOfOrderBuffer::hold(std::uint32_t sequence, ByteView data) {
    if (data.empty()) return;
    if (data.size() > span) data = data.first(span);
    if (!storage_) {
        storage_ = std::make_unique_for_overwrite<std::uint64_t[]>(words + span / sizeof(std::uint64_t));
        std::fill_n(storage_.get(), words, std::uint64_t{0});
    }
    if (!holding_) {
        holding_ = true;
        end_ = sequence;
    }
    auto* ring = reinterpret_cast<std::uint8_t*>(storage_.get() + words);
    const Stretch s = stretch(sequence, data.size());
    std::memcpy(ring + s.at, data.data(), s.first);
    std::memcpy(ring, data.data() + s.first, s.second);
    mark(s.at, s.at + s.first, true);
    mark(0, s.second, true);
    const std::uint32_t end = sequence + static_cast<std::uint32_t>(data.size());
    end_ = seq::max(end_, end);
}

void OutOfOrderBuffer::forget(std::uint32_t sequence, std::size_t count) {
    if (!holding_) return;
    const Stretch s = stretch(sequence, std::min(count, span));
    mark(s.at, s.at + s.first, false);
    mark(0, s.second, false);
    // Nothing lies before `sequence` (the caller's rcv.nxt): past the end, nothing is left, and
    // every bit is clear again.
    const std::uint32_t after = sequence + static_cast<std::uint32_t>(s.first + s.second);
    if (seq::ge(after, end_)) holding_ = false;
}

Bytes OutOfOrderBuffer::take(std::uint32_t sequence, std::size_t limit) {
    if (!holding_) return {};
    const std::size_t count = run(sequence % span, std::min(limit, span));
    if (count == 0) return {};
    const auto* ring = reinterpret_cast<const std::uint8_t*>(storage_.get() + words);
    const Stretch s = stretch(sequence, count);
    Bytes out;
    out.reserve(count);
    out.insert(out.end(), ring + s.at, ring + s.at + s.first);
    out.insert(out.end(), ring, ring + s.second);
    forget(sequence, count);
    return out;
}

std::size_t OutOfOrderBuffer::heldBytes() const noexcept {
    if (!holding_) return 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < words; ++i)
        count += static_cast<std::size_t>(std::popcount(storage_[i]));
    return count;
}

}  // namespace tovek
