#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "NativeCore/Engine/MailboxWorker.hpp"
#include "NativeCore/Engine/PacketMailbox.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class TCPMachine;

// The upload direction of one relayed TCP connection: the data the local application sent and its end, queued
// in order (64 items, 65,535 bytes or the endpoint's larger receive buffer, drawn on the engine's shared budget) and
// written by one worker on the flow's executor, which joins everything queued before the next end marker into one
// write. Enqueueing never blocks; the flow treats a refusal as fatal. The worker starts at the first enqueue and then
// stays for the mailbox's life: when the queue runs dry it parks, and the next enqueue wakes it instead of starting a
// task per burst. It holds the mailbox weakly. Thread-safe.
class TCPWriteMailbox : public std::enable_shared_from_this<TCPWriteMailbox> {
    // Locked: every member under lock_; its worker runs on the flow's executor.
public:
    static constexpr std::size_t slots = 64;
    static constexpr std::int64_t byteLimit = 65'535;
    // Writes one chunk upstream and, when `end`, ends the upload after it. It must not throw (the flow handles
    // its own write failures); a failure ends the worker, and the next enqueue starts another.
    using Consumer = std::function<rt::Awaitable<void>(Bytes chunk, bool end)>;
    // Takes back the buffer of an item once its bytes are in a chunk (a pool's give). Runs on `executor`, in the
    // worker, under the mailbox's lock: it must only keep the buffer.
    using Recycle = std::function<void(Bytes&& buffer)>;

    // Without `recycle`, a chunk of one item is that item's own buffer; with it, every chunk is a buffer of its
    // own, sized once, and every item's buffer goes back through `recycle`.
    // `limit`: the bytes it holds at most (the endpoint's receive buffer).
    static std::shared_ptr<TCPWriteMailbox> create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                   rt::any_io_executor executor, Recycle recycle = {},
                                                   std::int64_t limit = byteLimit);
    ~TCPWriteMailbox();

    // A chunk with `end` false, or the end marker (`end` true; data given with it is not carried). True when
    // queued.
    bool enqueue(std::optional<Bytes> data, bool end);
    // Closes for good, drops what is queued and gives its bytes back, cancels the worker and returns it (an empty
    // handle when none ran) so the caller can await the write in progress.
    rt::Task<> stop();

    std::int64_t count() const;
    std::int64_t bytes() const;

private:
    struct Item {
        Bytes data;
        bool end = false;
    };
    struct Chunk {
        Bytes data;
        bool end = false;
    };

    // The suspended worker, resumed by posting it: one coroutine handle, so parking and waking allocate nothing.
    using Parked = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

    TCPWriteMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume, rt::any_io_executor executor,
                    Recycle recycle, std::int64_t limit);
    template <class Mailbox, class C, class Work>
    friend rt::Awaitable<bool> detail::deliverOnce(std::weak_ptr<Mailbox>, const C&, Work);
    static rt::Awaitable<void> work(std::weak_ptr<TCPWriteMailbox> weak, Consumer consume);
    // Suspends until there is work or the mailbox is closed or gone (at once when that already holds).
    static rt::Awaitable<void> park(const std::weak_ptr<TCPWriteMailbox>& weak);
    static rt::Awaitable<void> deliver(const Consumer& consume, Chunk chunk);
    // The next chunk; none when the queue is empty or the mailbox closed (`closed` then says which).
    std::optional<Chunk> next(bool& closed);
    void workerFailed();
    // Moves the handle (the type is move-only and not assignable).
    static void take(std::optional<Parked>& from, std::optional<Parked>& into);
    static void wake(std::optional<Parked> parked, const std::optional<rt::any_io_executor>& executor);

    const std::shared_ptr<PacketQueueBudget> budget_;
    const Consumer consume_;
    const rt::any_io_executor executor_;
    const Recycle recycle_;
    const std::int64_t limit_;
    mutable std::mutex lock_;
    detail::MailboxRing<Item, slots> queue_;
    std::int64_t bytes_ = 0;
    bool closed_ = false;
    rt::Task<> worker_;
    std::optional<Parked> parked_;
    std::optional<rt::any_io_executor> wakeExecutor_;  // set at the first park, then constant
};

// How many TCP flows of one engine may run with a doubled download buffer at once (4), which bounds the extra
// download memory of an engine to 4 × 262,144 bytes. Thread-safe.
class DownloadExpansionBudget {
    // Locked: every member under lock_.
public:
    static constexpr std::int64_t engineLimit = 4;

    // Asks for a slot for a flow whose machine has no upstream receive capacity left and which has not expanded
    // yet (`expanded` false): takes one, asks the machine to double its buffer, and keeps the slot (setting
    // `expanded`) only when the machine agreed. Never holds the lock while the machine is called.
    bool tryExpand(TCPMachine& machine, bool& expanded);
    // When a flow stops: gives its slot back if it held one.
    void flowStopped(bool& expanded) noexcept;

    std::int64_t used() const noexcept;

private:
    mutable std::mutex lock_;
    std::int64_t used_ = 0;
};

}  // namespace tovek
