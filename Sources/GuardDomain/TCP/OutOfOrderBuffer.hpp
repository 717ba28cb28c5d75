#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/Bytes.hpp"

namespace tovek {

// The bytes of a received stream that arrived beyond a hole, kept until the hole fills. They sit
// in one ring of 65,536 bytes indexed by sequence number, with a bitmap of the bytes held, so what
// is held costs the same whether it came in one segment or in 65,535 one-byte ones: 72 KiB, taken
// when something is first held and kept across holes that follow one another closely (a transfer
// with loss fills and opens them all the time), until releaseIfEmpty() finds nothing held. Holding
// a segment costs its length, taking the bytes that follow a filled hole costs the bytes taken.
//
// Every sequence number passed in must lie less than 65,536 after the caller's rcv.nxt; forget and
// take are given rcv.nxt itself, the caller forgetting what it delivered from its own segments
// before it takes what follows them.
class OutOfOrderBuffer {
public:
    static constexpr std::size_t span = 65536;

    // Keeps `data` at `sequence`; bytes already held there are overwritten.
    void hold(std::uint32_t sequence, ByteView data);
    // Drops what is held from `sequence` for `count` bytes (delivered by other means).
    void forget(std::uint32_t sequence, std::size_t count);
    // Removes and returns the held bytes that follow one another from `sequence` on, at most
    // `limit` of them; empty when the byte at `sequence` is not held.
    Bytes take(std::uint32_t sequence, std::size_t limit);
    // Drops everything and gives the memory back.
    void clear() noexcept;
    // Gives the memory back when nothing is held.
    void releaseIfEmpty() noexcept;

    // How many bytes are held (counted, for diagnostics).
    std::size_t heldBytes() const noexcept;

private:
    static constexpr std::size_t words = span / 64;

    void mark(std::size_t from, std::size_t to, bool set) noexcept;
    std::size_t run(std::size_t from, std::size_t limit) const noexcept;

    // `words` words of bitmap, then `span` bytes of ring.
    std::unique_ptr<std::uint64_t[]> storage_;
    bool holding_ = false;   // some bit is set; when false, every bit is clear
    std::uint32_t end_ = 0;  // while holding: one past the last byte held
};

}  // namespace tovek
