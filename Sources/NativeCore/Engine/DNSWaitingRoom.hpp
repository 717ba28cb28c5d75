#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

// The packets that would open a DNS flow while the engine's table of DNS flows is full. A burst of lookups (a
// browser's page, a parallel build, 200 `getent` at once) would otherwise meet the cap as a closed port, and a
// stub resolver gives up at the first ICMP port unreachable; here each waits, in arrival order, for a flow to end.
//
// Bounded twice: by bytes (the packets kept and their places) and by time. A packet waits at most `waitLimit` of
// the monotonic clock, the time a stub resolver gives one try (glibc's and dig's 5 s) before it asks again on its
// own; a packet older than that is let go unanswered, so an answer to a try the asker has given up on never costs
// a slot, and no port unreachable for it makes the asker drop the retry it has since sent. A pure container: it
// reads no clock and runs no timer; the engine gives it the time and drains it whenever a DNS flow leaves.
//
//     if (!room.admit(packet, rt::now())) refuse(packet);   // the budget is spent
//     room.expire(rt::now());
//     while (room.front() && slotFree()) open(*room.next());
class DNSWaitingRoom {
public:
    static constexpr std::size_t byteBudget = 262'144;
    static constexpr rt::Duration waitLimit = std::chrono::seconds(5);

    // Keeps a copy of the packet, exactly its size (the buffer it came in, sized for a whole MTU, is not held),
    // until now + waitLimit; false when its cost would pass the budget.
    bool admit(const IPPacket& packet, rt::Instant now);
    // What a waiting packet takes of the budget: its bytes and its place in the line.
    static std::size_t cost(const IPPacket& packet) noexcept;
    // Lets go of every packet that has waited `waitLimit` or longer; returns how many.
    std::size_t expire(rt::Instant now);
    // The oldest packet still waiting: a look at it, or it taken out.
    const IPPacket* front() const noexcept { return waiting_.empty() ? nullptr : &waiting_.front().packet; }
    std::optional<IPPacket> next();
    // Takes out, in order, every waiting packet for which `matches` holds.
    template <class Predicate>
    std::deque<IPPacket> takeAll(Predicate matches);
    void clear() noexcept;

    bool empty() const noexcept { return waiting_.empty(); }
    std::size_t size() const noexcept { return waiting_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    struct Waiting {
        IPPacket packet;
        rt::Instant deadline;
    };
    // Every packet waits the same time, so arrival order is deadline order: the oldest is at the front.
    std::deque<Waiting> waiting_;
    std::size_t bytes_ = 0;
};

template <class Predicate>
std::deque<IPPacket> DNSWaitingRoom::takeAll(Predicate matches) {
    std::deque<IPPacket> taken;
    std::deque<Waiting> kept;
    for (auto& entry : waiting_) {
        if (matches(static_cast<const IPPacket&>(entry.packet))) {
            bytes_ -= cost(entry.packet);
            taken.push_back(std::move(entry.packet));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    waiting_.swap(kept);
    return taken;
}

}  // namespace tovek
