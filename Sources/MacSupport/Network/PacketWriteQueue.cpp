/*
 * Passes a frame straight to the send function while the ring is empty; the first `retry` answer
 * starts a backlog, and later frames line up behind it until the ring is empty again. Queuing a
 * frame and finishing a drain both go through schedule(), which sets the flag and due time that
 * the worker sleeps on. One mutex covers ring, counters and worker state, so the caller's thread
 * and the worker never send at the same time.
 */
#include "MacSupport/Network/PacketWriteQueue.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>

namespace tovek {

namespace {

constexpr auto drainDelay = std::chrono::milliseconds(2);
constexpr int framesPerDrain = 64;

}  // namespace

double PacketWriteQueue::systemUptimeSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

PacketWriteQueue::PacketWriteQueue(int packetLimit, int byteLimit, double maximumAge, Send send, Clock now)
    : send_(std::move(send)),
      now_(now ? std::move(now) : Clock(&PacketWriteQueue::systemUptimeSeconds)),
      byteLimit_(std::max(1, byteLimit)),
      maximumAge_(maximumAge >= 0 ? maximumAge : 0),
      entries_(static_cast<std::size_t>(std::max(1, packetLimit))) {
    worker_ = std::thread([this] { work(); });
}

PacketWriteQueue::~PacketWriteQueue() {
    {
        // Set under the lock, so the worker cannot miss the notification between testing the flag
        // and starting to wait.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void PacketWriteQueue::work() {
    ::pthread_setname_np(::pthread_self(), "tovek.utun.wr");
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (!scheduled_) {
            wake_.wait(guard);
            continue;
        }
        if (std::chrono::steady_clock::now() < due_) {
            wake_.wait_until(guard, due_);
            continue;
        }
        // drain() takes this non-recursive mutex itself, so holding it here would deadlock.
        guard.unlock();
        drain();
        guard.lock();
    }
}

void PacketWriteQueue::write(Bytes frame) {
    std::lock_guard guard(lock_);
    if (closed_) return;
    discardExpired();
    // Only an empty ring allows a direct send; otherwise this frame would overtake older ones.
    if (count_ == 0) {
        switch (send_(frame)) {
            case Result::sent:
                return;
            case Result::failed:
                ++statistics_.errors;
                return;
            case Result::retry:
                ++statistics_.retries;
                break;
        }
    }
    const auto size = static_cast<std::int64_t>(frame.size());
    // The newest frame is the one refused. With a limit of 3000 and 1500 bytes held, 1500 more
    // still fit, 1501 do not.
    if (count_ == entries_.size() || byteLimit_ - bytes_ < size) {
        ++statistics_.dropped;
        return;
    }
    // The tail wraps: with 4 slots, head 3 and 2 held, the frame goes to slot 1.
    entries_[(head_ + count_) % entries_.size()] = Entry{std::move(frame), now_() + maximumAge_};
    ++count_;
    bytes_ += size;
    statistics_.peakBytes = std::max(statistics_.peakBytes, bytes_);
    schedule();
}

void PacketWriteQueue::drain() {
    std::lock_guard guard(lock_);
    // Cleared first, or the schedule() call at the end would do nothing and leftover frames would
    // stay unsent.
    scheduled_ = false;
    if (closed_) return;
    discardExpired();
    for (int sent = 0; sent < framesPerDrain && count_ > 0; ++sent) {
        auto result = send_(entries_[head_]->frame);
        if (result == Result::retry) {
            ++statistics_.retries;
            break;
        }
        // A refused frame is removed as well, so it cannot hold up those behind it.
        if (result == Result::failed) ++statistics_.errors;
        pop();
    }
    schedule();
}

PacketWriteQueue::Statistics PacketWriteQueue::snapshot() const {
    std::lock_guard guard(lock_);
    Statistics copy = statistics_;
    copy.queued = static_cast<std::int64_t>(count_);
    copy.queuedBytes = bytes_;
    return copy;
}

void PacketWriteQueue::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    while (count_ > 0)
        pop();
}

void PacketWriteQueue::discardExpired() {
    const double now = now_();
    // Every entry gets the same age allowance, so deadlines follow queue order and the scan can
    // stop at the first live one.
    while (count_ > 0 && now >= entries_[head_]->deadline) {
        pop();
        ++statistics_.expired;
    }
}

void PacketWriteQueue::schedule() {
    // A due time already set is kept, so steady writes cannot postpone the drain.
    if (scheduled_ || closed_ || count_ < 1) return;
    scheduled_ = true;
    due_ = std::chrono::steady_clock::now() + drainDelay;
    wake_.notify_all();
}

void PacketWriteQueue::pop() {
    bytes_ -= static_cast<std::int64_t>(entries_[head_]->frame.size());
    entries_[head_].reset();
    head_ = (head_ + 1) % entries_.size();
    --count_;
}

}  // namespace tovek
