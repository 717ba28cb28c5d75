/*
 * Queues the writes of a TCP flow and hands them, merged, to a consumer on one long-lived worker.
 * Enqueue charges the bytes to the mailbox and the shared budget, then spawns the worker or wakes
 * it if it is parked; the worker loops through next, delivers the chunk, and parks when the queue
 * is empty. The parked completion handler is shared state under the lock, but it is always taken
 * out first and posted after the lock is released. Stop closes the queue, cancels the worker and
 * wakes it. DownloadExpansionBudget separately limits how many flows hold an enlarged download
 * buffer at once.
 */
#include "NativeCore/Engine/TCPWriteMailbox.hpp"

#include <boost/asio/post.hpp>

#include "NativeCore/Engine/MailboxWorker.hpp"

#include "GuardDomain/TCP/TCPMachine.hpp"

namespace tovek {

std::shared_ptr<TCPWriteMailbox> TCPWriteMailbox::create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                         rt::any_io_executor executor, Recycle recycle,
                                                         std::int64_t limit) {
    return std::shared_ptr<TCPWriteMailbox>(
        new TCPWriteMailbox(std::move(budget), std::move(consume), std::move(executor), std::move(recycle), limit));
}

TCPWriteMailbox::TCPWriteMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                 rt::any_io_executor executor, Recycle recycle, std::int64_t limit)
    : budget_(std::move(budget)),
      consume_(std::move(consume)),
      executor_(std::move(executor)),
      recycle_(std::move(recycle)),
      limit_(limit) {}

TCPWriteMailbox::~TCPWriteMailbox() { stop(); }

bool TCPWriteMailbox::enqueue(std::optional<Bytes> data, bool end) {
    // An end marker carries no data, so data given with it is neither reserved nor kept.
    const auto size = static_cast<std::int64_t>(data && !end ? data->size() : 0);
    std::optional<Parked> parked;
    {
        std::lock_guard guard(lock_);
        // An end marker has size 0, which the byte limits do not hold back, but it still needs a
        // free slot. The budget is asked last, so a refusal by an earlier check leaves it
        // untouched.
        if (closed_ || queue_.full() || limit_ - bytes_ < size || !budget_->reserve(size)) {
            return false;
        }
        Item item;
        item.end = end;
        if (!end && data) {
            item.data = std::move(*data);
        }
        queue_.push(std::move(item));
        bytes_ += size;
        // An idle worker stays recorded while it is parked, so this spawns only for the first item
        // or after a failure cleared the handle.
        if (!worker_) {
            worker_ = rt::spawn(executor_, work(weak_from_this(), consume_));
        }
        take(parked_, parked);
    }
    // Reading wakeExecutor_ without the lock is sound because it is set once, before the first
    // handler is parked, and wake returns before looking at it when nothing was taken.
    wake(std::move(parked), wakeExecutor_);
    return true;
}

void TCPWriteMailbox::take(std::optional<Parked>& from, std::optional<Parked>& into) {
    if (from) {
        into.emplace(std::move(*from));
        // Moving out of an optional leaves it engaged, so it must be reset or the same handler
        // would be taken twice.
        from.reset();
    }
}

void TCPWriteMailbox::wake(std::optional<Parked> parked, const std::optional<rt::any_io_executor>& executor) {
    // Queued, never run here: on the executor's own thread the worker would otherwise run inside enqueue.
    if (!parked) return;
    if (executor) {
        executor->execute(std::move(*parked));
    } else {
        boost::asio::post(std::move(*parked));
    }
}

rt::Awaitable<void> TCPWriteMailbox::park(const std::weak_ptr<TCPWriteMailbox>& weak) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [weak](Parked handler) {
            std::optional<Parked> ready(std::move(handler));
            if (auto mailbox = weak.lock()) {
                std::lock_guard guard(mailbox->lock_);
                // Checked again under the lock because an item or a stop may have arrived since
                // next found the queue empty, when there was no handler to wake. In that case the
                // handler stays in ready and is posted at once.
                if (!mailbox->closed_ && mailbox->queue_.empty()) {
                    // The worker's own executor (its task's), made never-blocking once: converting it on every
                    // wake would cost an allocation each time.
                    if (!mailbox->wakeExecutor_) {
                        mailbox->wakeExecutor_.emplace(boost::asio::require(
                            boost::asio::get_associated_executor(*ready), boost::asio::execution::blocking.never));
                    }
                    take(ready, mailbox->parked_);
                }
            }
            // Does nothing when the handler was parked, since take emptied ready. Otherwise, also
            // when the mailbox is gone, the worker resumes and looks again.
            wake(std::move(ready), {});
        },
        boost::asio::use_awaitable);
}

rt::Awaitable<void> TCPWriteMailbox::work(std::weak_ptr<TCPWriteMailbox> weak, Consumer consume) {
    // Spawning dispatches: on the executor's own thread the worker would run inline, inside enqueue's lock.
    co_await rt::yield();
    for (;;) {
        if (rt::isCancelled()) {
            co_return;
        }
        // Starts as true so that a mailbox that no longer exists ends the loop just as a closed
        // one does.
        bool closed = true;
        // The strong reference lives only inside this lambda, so a worker that is parked or
        // delivering does not keep the mailbox alive.
        auto chunk = [&] {
            auto mailbox = weak.lock();
            return mailbox ? mailbox->next(closed) : std::optional<Chunk>{};
        }();
        if (!chunk) {
            if (closed) co_return;
            co_await park(weak);
            continue;
        }
        if (!co_await detail::deliverOnce(weak, consume, std::move(*chunk))) {
            co_return;
        }
    }
}

// Merges the queued items up to and including the first end marker. Items of 100 and 50 bytes
// followed by an end marker become one chunk of 150 bytes with end set, and 150 bytes are given
// back; anything behind the marker waits for the next call.
std::optional<TCPWriteMailbox::Chunk> TCPWriteMailbox::next(bool& closed) {
    std::lock_guard guard(lock_);
    closed = closed_;
    if (closed_ || queue_.empty()) {
        return std::nullopt;
    }
    Chunk chunk;
    std::int64_t taken = 0;
    // With recycling every item is copied, so the full size is reserved up front and the appends
    // need no reallocation.
    if (recycle_) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < queue_.size() && !queue_.at(i).end; ++i)
            total += queue_.at(i).data.size();
        chunk.data.reserve(total);
    }
    while (!queue_.empty()) {
        Item item = queue_.pop();
        if (item.end) {
            chunk.end = true;
            break;
        }
        taken += static_cast<std::int64_t>(item.data.size());
        if (recycle_) {
            chunk.data.insert(chunk.data.end(), item.data.begin(), item.data.end());
            // Handed over only after its bytes are copied. This runs with lock_ held, so the
            // callback must not call back into the mailbox.
            recycle_(std::move(item.data));
        } else if (chunk.data.empty()) {
            // The first chunk's buffer is reused: a lone write costs no copy.
            chunk.data = std::move(item.data);
        } else {
            chunk.data.insert(chunk.data.end(), item.data.begin(), item.data.end());
        }
    }
    bytes_ -= taken;
    budget_->giveBack(taken);
    return chunk;
}

// Forgets the ended worker so that the next enqueue spawns another; queued items stay, still
// charged, until then.
void TCPWriteMailbox::workerFailed() {
    std::lock_guard guard(lock_);
    worker_ = {};
}

rt::Awaitable<void> TCPWriteMailbox::deliver(const Consumer& consume, Chunk chunk) {
    return consume(std::move(chunk.data), chunk.end);
}

rt::Task<> TCPWriteMailbox::stop() {
    rt::Task<> worker;
    std::optional<Parked> parked;
    {
        std::lock_guard guard(lock_);
        // Set before the parked handler is woken, so the worker's next call reports closed instead
        // of parking again.
        closed_ = true;
        worker = std::exchange(worker_, {});
        take(parked_, parked);
        queue_.clear();
        budget_->giveBack(bytes_);
        bytes_ = 0;
    }
    worker.cancel();
    // A parked worker wakes to find the mailbox closed and ends.
    wake(std::move(parked), wakeExecutor_);
    // Returned so that the caller can await the worker's end.
    return worker;
}

std::int64_t TCPWriteMailbox::count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(queue_.size());
}

std::int64_t TCPWriteMailbox::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

bool DownloadExpansionBudget::tryExpand(TCPMachine& machine, bool& expanded) {
    if (expanded || machine.upstreamReceiveCapacity() != 0) {
        return false;
    }
    {
        std::lock_guard guard(lock_);
        if (used_ >= engineLimit) {
            return false;
        }
        // The slot is taken before the buffer grows, so flows racing for the last one cannot both
        // get it. The lock is not held during the expansion, and a refused expansion returns the
        // slot below.
        ++used_;
    }
    if (machine.expandDownloadBuffer()) {
        expanded = true;
        return true;
    }
    std::lock_guard guard(lock_);
    --used_;
    return false;
}

// The flow's own flag makes this repeatable: the first call returns the slot and clears the flag,
// and later calls change nothing.
void DownloadExpansionBudget::flowStopped(bool& expanded) noexcept {
    if (!expanded) {
        return;
    }
    std::lock_guard guard(lock_);
    used_ = std::max<std::int64_t>(used_ - 1, 0);
    expanded = false;
}

std::int64_t DownloadExpansionBudget::used() const noexcept {
    std::lock_guard guard(lock_);
    return used_;
}

}  // namespace tovek
