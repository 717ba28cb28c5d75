#pragma once

// The bounded queue between the packet engine's output and the tunnel device. A write never blocks and never
// fails: with nothing queued it sends at once on the caller's thread; when the device asks to be retried, frames
// wait in a fixed ring (slots, bytes and age bounded) and a worker thread of the queue retries them 2 ms later,
// oldest first, at most 64 per round. What does not fit, waits too long or is refused for good is counted.
//
// The send function is called under the queue's lock, so it must not block and must not call back into the
// queue; the device's send takes its own descriptor lock inside (queue lock, then descriptor lock).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek {

class PacketWriteQueue {
    // Locked: every member but the constants under lock_.
public:
    enum class Result { sent, retry, failed };

    struct Statistics {
        std::int64_t retries = 0;      // `retry` answers of the send function
        std::int64_t dropped = 0;      // frames refused for want of a slot or of bytes
        std::int64_t expired = 0;      // frames discarded after their deadline
        std::int64_t errors = 0;       // `failed` answers
        std::int64_t queued = 0;       // entries held at the snapshot
        std::int64_t queuedBytes = 0;  // bytes held at the snapshot
        std::int64_t peakBytes = 0;    // most bytes ever held
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    using Send = std::function<Result(ByteView frame)>;
    // Seconds on a clock that only moves forward.
    using Clock = std::function<double()>;

    // packetLimit and byteLimit below 1 count as 1, a negative maximumAge as 0. `now` defaults to the system's
    // uptime.
    PacketWriteQueue(int packetLimit, int byteLimit, double maximumAge, Send send, Clock now = {});
    // Stops the worker; a pending drain never runs.
    ~PacketWriteQueue();
    PacketWriteQueue(const PacketWriteQueue&) = delete;
    PacketWriteQueue& operator=(const PacketWriteQueue&) = delete;

    void write(Bytes frame);
    // Sends queued frames; normally run by the worker only.
    void drain();
    Statistics snapshot() const;
    // Marks the queue closed and discards what it holds; later writes are dropped uncounted.
    void close();

    static double systemUptimeSeconds();

private:
    struct Entry {
        Bytes frame;
        double deadline = 0;
    };

    void discardExpired();  // lock held
    void schedule();        // lock held
    void pop();             // lock held
    void work();

    const Send send_;
    const Clock now_;
    const std::int64_t byteLimit_;
    const double maximumAge_;

    mutable std::mutex lock_;
    std::vector<std::optional<Entry>> entries_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::int64_t bytes_ = 0;
    bool closed_ = false;
    bool scheduled_ = false;
    Statistics statistics_;

    // The worker: a drain is due at `due_` while `scheduled_`.
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tovek
