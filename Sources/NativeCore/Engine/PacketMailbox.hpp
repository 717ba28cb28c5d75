#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "NativeCore/Engine/MailboxWorker.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The bytes all queued data of one engine may hold: the packet mailboxes of its UDP flows and the write
// mailboxes of its TCP flows draw on one budget, so a stalled line pins at most this much memory.
// Thread-safe; its lock is taken only inside a mailbox's lock, never the other way round.
class PacketQueueBudget {
    // Locked: every member under lock_.
public:
    static constexpr std::int64_t engineLimit = 16'777'216;

    explicit PacketQueueBudget(std::int64_t limit = engineLimit) : limit_(limit) {}
    PacketQueueBudget(const PacketQueueBudget&) = delete;
    PacketQueueBudget& operator=(const PacketQueueBudget&) = delete;

    // Takes `n` bytes when they fit (0 always fits); false, changing nothing, when they do not.
    bool reserve(std::int64_t n) noexcept;
    // Gives back bytes a mailbox took (its queue drained or dropped).
    void giveBack(std::int64_t n) noexcept;
    std::int64_t bytes() const noexcept;
    // What a reserve can still take.
    std::int64_t available() const noexcept;

private:
    const std::int64_t limit_;
    mutable std::mutex lock_;
    std::int64_t bytes_ = 0;
};

// The packets a relayed UDP flow has taken from the tunnel and not yet sent on: a ring of 128 packets and at most
// 131,072 payload bytes, drained in order by one worker task on the flow's executor that hands each packet to
// the consumer and awaits it before the next. Enqueueing never blocks: a full ring, mailbox or engine budget
// refuses the newest packet and keeps the queued ones. A worker exists only while there is work; it holds the
// mailbox weakly. Thread-safe.
class PacketMailbox : public std::enable_shared_from_this<PacketMailbox> {
    // Locked: every member under lock_; its worker runs on the flow's executor.
public:
    static constexpr std::size_t slots = 128;
    static constexpr std::int64_t byteLimit = 131'072;
    // Handles one packet; it must not throw (a failure ends the worker, and the next enqueue starts another).
    using Consumer = std::function<rt::Awaitable<void>(IPPacket)>;

    // An empty open mailbox whose worker runs on `executor`.
    static std::shared_ptr<PacketMailbox> create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                 rt::any_io_executor executor);
    ~PacketMailbox();

    // True when queued. The size of a packet is its IP payload (transport header and data).
    bool enqueue(IPPacket packet);
    // Closes for good: drops what is queued, gives its bytes back and cancels the worker (a consumer call that
    // runs goes on to its end; the worker stops at its next check).
    void stop();

    std::int64_t count() const;
    std::int64_t bytes() const;
    bool hasWorker() const;

private:
    PacketMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume, rt::any_io_executor executor);
    template <class Mailbox, class C>
    friend rt::Awaitable<void> detail::drainMailbox(std::weak_ptr<Mailbox>, C);
    template <class Mailbox, class C, class Work>
    friend rt::Awaitable<bool> detail::deliverOnce(std::weak_ptr<Mailbox>, const C&, Work);
    static rt::Awaitable<void> deliver(const Consumer& consume, IPPacket packet);
    std::optional<IPPacket> next();
    void workerFailed();

    const std::shared_ptr<PacketQueueBudget> budget_;
    const Consumer consume_;
    const rt::any_io_executor executor_;
    mutable std::mutex lock_;
    detail::MailboxRing<IPPacket, slots> queue_;
    std::int64_t bytes_ = 0;
    bool closed_ = false;
    rt::Task<> worker_;
};

// The datagrams a Hysteria 2 session delivers for one UDP flow, from the session's thread to the engine's
// strand: a ring of 128 datagrams and 131,072 bytes. A full inbox drops the newest datagram (the flow goes on),
// so a flood from the line costs bounded memory instead of a task per datagram. The first datagram into an
// empty inbox posts one drain to the strand, which hands out everything queued by then, in order. Thread-safe.
class DatagramInbox : public std::enable_shared_from_this<DatagramInbox> {
    // Locked: every member under lock_; deliveries run on strand_, never under it.
public:
    static constexpr std::size_t slots = 128;
    static constexpr std::int64_t byteLimit = 131'072;
    using Deliver = std::function<void(Bytes payload)>;

    // `deliver` runs on `strand`, one datagram at a time, while the inbox is open.
    static std::shared_ptr<DatagramInbox> create(rt::any_io_executor strand, Deliver deliver);

    // From any thread: queues the payload, or drops it (false) when the inbox is full or closed.
    bool push(Bytes payload);
    // Drops what is queued; later pushes are refused and no delivery runs.
    void close();

    std::size_t count() const;
    std::uint64_t dropped() const;

private:
    DatagramInbox(rt::any_io_executor strand, Deliver deliver)
        : strand_(std::move(strand)), deliver_(std::move(deliver)) {}
    void drain();

    const rt::any_io_executor strand_;
    const Deliver deliver_;
    mutable std::mutex lock_;
    detail::MailboxRing<Bytes, slots> ring_;
    std::int64_t bytes_ = 0;
    bool closed_ = false;
    bool posted_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace tovek
