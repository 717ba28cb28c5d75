#include "NativeCore/TCPWriteMailbox.hpp"

#include "NativeCore/MailboxWorker.hpp"

#include "GuardDomain/TCP/TCPMachine.hpp"

namespace tovek {

std::shared_ptr<TCPWriteMailbox> TCPWriteMailbox::create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                         rt::any_io_executor executor) {
    return std::shared_ptr<TCPWriteMailbox>(
        new TCPWriteMailbox(std::move(budget), std::move(consume), std::move(executor)));
}

TCPWriteMailbox::TCPWriteMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                 rt::any_io_executor executor)
    : budget_(std::move(budget)), consume_(std::move(consume)), executor_(std::move(executor)) {}

TCPWriteMailbox::~TCPWriteMailbox() { stop(); }

bool TCPWriteMailbox::enqueue(std::optional<Bytes> data, bool end) {
    // An end marker carries no data, so data given with it is neither reserved nor kept.
    const auto size = static_cast<std::int64_t>(data && !end ? data->size() : 0);
    std::lock_guard guard(lock_);
    if (closed_ || count_ >= slots || byteLimit - bytes_ < size || !budget_->reserve(size)) {
        return false;
    }
    Item item;
    item.end = end;
    if (!end && data) {
        item.data = std::move(*data);
    }
    queue_[(head_ + count_) % slots].emplace(std::move(item));
    ++count_;
    bytes_ += size;
    if (!worker_) {
        worker_ = rt::spawn(executor_, detail::drainMailbox(weak_from_this(), consume_));
    }
    return true;
}

std::optional<TCPWriteMailbox::Chunk> TCPWriteMailbox::next() {
    std::lock_guard guard(lock_);
    if (closed_ || count_ == 0) {
        worker_ = {};
        return std::nullopt;
    }
    Chunk chunk;
    std::int64_t taken = 0;
    while (count_ > 0) {
        Item item = std::move(*queue_[head_]);
        queue_[head_].reset();
        head_ = (head_ + 1) % slots;
        --count_;
        if (item.end) {
            chunk.end = true;
            break;
        }
        taken += static_cast<std::int64_t>(item.data.size());
        // The first chunk's buffer is reused: a lone write costs no copy.
        if (chunk.data.empty()) {
            chunk.data = std::move(item.data);
        } else {
            chunk.data.insert(chunk.data.end(), item.data.begin(), item.data.end());
        }
    }
    bytes_ -= taken;
    budget_->giveBack(taken);
    return chunk;
}

void TCPWriteMailbox::workerFailed() {
    std::lock_guard guard(lock_);
    worker_ = {};
}

rt::Awaitable<void> TCPWriteMailbox::deliver(const Consumer& consume, Chunk chunk) {
    return consume(std::move(chunk.data), chunk.end);
}

rt::Task<> TCPWriteMailbox::stop() {
    rt::Task<> worker;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        worker = std::exchange(worker_, {});
        for (auto& slot : queue_) {
            slot.reset();
        }
        head_ = 0;
        count_ = 0;
        budget_->giveBack(bytes_);
        bytes_ = 0;
    }
    worker.cancel();
    return worker;
}

std::int64_t TCPWriteMailbox::count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(count_);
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
