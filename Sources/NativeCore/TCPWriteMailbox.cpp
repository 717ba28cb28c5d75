#include "NativeCore/TCPWriteMailbox.hpp"

#include "NativeCore/MailboxWorker.hpp"

#include "GuardDomain/TCP/TCPMachine.hpp"

namespace tovek {

std::shared_ptr<TCPWriteMailbox> TCPWriteMailbox::create(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                                         rt::any_io_executor executor, Recycle recycle) {
    return std::shared_ptr<TCPWriteMailbox>(
        new TCPWriteMailbox(std::move(budget), std::move(consume), std::move(executor), std::move(recycle)));
}

TCPWriteMailbox::TCPWriteMailbox(std::shared_ptr<PacketQueueBudget> budget, Consumer consume,
                                 rt::any_io_executor executor, Recycle recycle)
    : budget_(std::move(budget)),
      consume_(std::move(consume)),
      executor_(std::move(executor)),
      recycle_(std::move(recycle)) {}

TCPWriteMailbox::~TCPWriteMailbox() { stop(); }

bool TCPWriteMailbox::enqueue(std::optional<Bytes> data, bool end) {
    // An end marker carries no data, so data given with it is neither reserved nor kept.
    const auto size = static_cast<std::int64_t>(data && !end ? data->size() : 0);
    std::lock_guard guard(lock_);
    if (closed_ || queue_.full() || byteLimit - bytes_ < size || !budget_->reserve(size)) {
        return false;
    }
    Item item;
    item.end = end;
    if (!end && data) {
        item.data = std::move(*data);
    }
    queue_.push(std::move(item));
    bytes_ += size;
    if (!worker_) {
        worker_ = rt::spawn(executor_, detail::drainMailbox(weak_from_this(), consume_));
    }
    return true;
}

std::optional<TCPWriteMailbox::Chunk> TCPWriteMailbox::next() {
    std::lock_guard guard(lock_);
    if (closed_ || queue_.empty()) {
        worker_ = {};
        return std::nullopt;
    }
    Chunk chunk;
    std::int64_t taken = 0;
    if (recycle_) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < queue_.size() && !queue_.at(i).end; ++i) total += queue_.at(i).data.size();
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
        queue_.clear();
        budget_->giveBack(bytes_);
        bytes_ = 0;
    }
    worker.cancel();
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
