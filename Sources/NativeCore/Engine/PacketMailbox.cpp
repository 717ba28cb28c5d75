/*
 * Moves UDP data from producers to a consumer through bounded queues. PacketMailbox charges each
 * packet to its own counter and to the shared budget, then starts a worker if none is recorded;
 * the worker takes packets back through next, which releases the charge and forgets the worker
 * once the queue is empty. DatagramInbox has no worker task: push posts a drain to the strand and
 * drain empties the ring there. In both, the empty check and the record of a running drainer
 * change under one lock, so an arrival is either seen by that drainer or starts another.
 */
#include "NativeCore/Engine/PacketMailbox.hpp"

#include "NativeCore/Engine/MailboxWorker.hpp"

#include <boost/asio/post.hpp>

namespace tovek {

bool PacketQueueBudget::reserve(std::int64_t n) noexcept {
    std::lock_guard guard(lock_);
    // Comparing the remaining room avoids the overflow that adding n to bytes_ could cause. With a
    // limit of 100 and 90 taken, 10 still fits and 11 is refused.
    if (limit_ - bytes_ < n) {
        return false;
    }
    bytes_ += n;
    return true;
}

void PacketQueueBudget::giveBack(std::int64_t n) noexcept {
    std::lock_guard guard(lock_);
    bytes_ = std::max<std::int64_t>(bytes_ - n, 0);
}

std::int64_t PacketQueueBudget::available() const noexcept {
    std::lock_guard guard(lock_);
    return std::max<std::int64_t>(limit_ - bytes_, 0);
}

std::int64_t PacketQueueBudget::bytes() const noexcept {
    std::lock_guard guard(lock_);
    return bytes_;
}

std::shared_ptr<PacketMailbox> PacketMailbox::create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                     rt::any_io_executor executor) {
    return std::shared_ptr<PacketMailbox>(
        new PacketMailbox(std::move(budget), std::move(consume), std::move(executor)));
}

PacketMailbox::PacketMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume, rt::any_io_executor executor)
    : budget_(std::move(budget)), consume_(std::move(consume)), executor_(std::move(executor)) {}

PacketMailbox::~PacketMailbox() { stop(); }

bool PacketMailbox::enqueue(IPPacket packet) {
    const auto size = static_cast<std::int64_t>(packet.payload().size());
    std::lock_guard guard(lock_);
    // The reservation comes last because it is the only check that changes anything: a packet
    // refused by an earlier one takes nothing from the shared budget.
    if (closed_ || queue_.full() || byteLimit - bytes_ < size || !budget_->reserve(size)) {
        return false;
    }
    queue_.push(std::move(packet));
    bytes_ += size;
    if (!worker_) {
        worker_ = rt::spawn(executor_, detail::drainMailbox(weak_from_this(), consume_));
    }
    return true;
}

std::optional<IPPacket> PacketMailbox::next() {
    std::lock_guard guard(lock_);
    if (closed_ || queue_.empty()) {
        // Cleared under the lock enqueue takes, so a packet arriving after this finds no worker
        // and spawns one.
        worker_ = {};
        return std::nullopt;
    }
    IPPacket packet = queue_.pop();
    const auto size = static_cast<std::int64_t>(packet.payload().size());
    bytes_ -= size;
    // The charge ends when the packet leaves the queue, so one being delivered counts in neither
    // total.
    budget_->giveBack(size);
    return packet;
}

void PacketMailbox::workerFailed() {
    std::lock_guard guard(lock_);
    worker_ = {};
}

rt::Awaitable<void> PacketMailbox::deliver(const Consumer& consume, IPPacket packet) {
    return consume(std::move(packet));
}

void PacketMailbox::stop() {
    rt::Task<> worker;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        // The handle is moved out so that cancel runs after the lock is released.
        worker = std::exchange(worker_, {});
        queue_.clear();
        budget_->giveBack(bytes_);
        // Zeroed so that the destructor's stop after an explicit one does not give the same bytes
        // back twice.
        bytes_ = 0;
    }
    worker.cancel();
}

std::int64_t PacketMailbox::count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(queue_.size());
}

std::int64_t PacketMailbox::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

bool PacketMailbox::hasWorker() const {
    std::lock_guard guard(lock_);
    return static_cast<bool>(worker_);
}

// ---- DatagramInbox ----

std::shared_ptr<DatagramInbox> DatagramInbox::create(rt::any_io_executor strand, Deliver deliver) {
    return std::shared_ptr<DatagramInbox>(new DatagramInbox(std::move(strand), std::move(deliver)));
}

bool DatagramInbox::push(Bytes payload) {
    const auto size = static_cast<std::int64_t>(payload.size());
    bool post = false;
    {
        std::lock_guard guard(lock_);
        if (closed_ || ring_.full() || byteLimit - bytes_ < size) {
            ++dropped_;
            return false;
        }
        ring_.push(std::move(payload));
        bytes_ += size;
        // Only the push that turns the flag from false to true posts. Of three pushes before the
        // drain runs, the first posts and the other two just queue.
        post = !std::exchange(posted_, true);
    }
    if (post) {
        boost::asio::post(strand_, [weak = weak_from_this()] {
            if (auto inbox = weak.lock()) inbox->drain();
        });
    }
    return true;
}

void DatagramInbox::drain() {
    for (;;) {
        Bytes payload;
        {
            std::lock_guard guard(lock_);
            if (closed_ || ring_.empty()) {
                posted_ = false;
                return;
            }
            payload = ring_.pop();
            bytes_ -= static_cast<std::int64_t>(payload.size());
        }
        // Called without the lock, so the callback may itself push or close; a close takes effect
        // before the next datagram.
        deliver_(std::move(payload));
    }
}

void DatagramInbox::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    ring_.clear();
    bytes_ = 0;
}

std::size_t DatagramInbox::count() const {
    std::lock_guard guard(lock_);
    return ring_.size();
}

std::uint64_t DatagramInbox::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

}  // namespace tovek
