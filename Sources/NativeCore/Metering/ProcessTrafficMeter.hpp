#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The bytes of one owning program, in its four newest five-minute buckets. Thread-safe.
class ProcessTrafficCell {
    // Locked: every member under lock_.
public:
    static constexpr std::size_t bucketLimit = 4;

    explicit ProcessTrafficCell(ProcessOwner owner) : owner_(std::move(owner)) {}

    const ProcessOwner& owner() const noexcept { return owner_; }
    // Adds to one bucket (saturating); a fifth bucket drops the oldest, and a bucket older than the four kept
    // ones is dropped at once. No allocation.
    void add(std::int64_t upload, std::int64_t download, std::int64_t bucket) noexcept;
    std::vector<ProcessTrafficTotal> snapshot() const;

private:
    struct Bucket {
        std::int64_t number = 0;
        std::int64_t upload = 0;
        std::int64_t download = 0;
    };
    const ProcessOwner owner_;
    mutable std::mutex lock_;
    std::array<Bucket, bucketLimit> buckets_{};
    std::size_t count_ = 0;
};

// The byte counter of one flow or proxy client. Bytes counted before the owner is known wait in the counter
// and move into the owner's cell when the meter attaches it. Thread-safe; the lock order is counter, then cell.
class ProcessTrafficCounter {
    // Locked: every member under lock_.
public:
    explicit ProcessTrafficCounter(std::shared_ptr<const rt::TimeSource> time) : time_(std::move(time)) {}

    // Counts bytes the local program sent (upload) and received (download) now. A negative count counts
    // nothing, in either direction.
    void add(std::int64_t upload, std::int64_t download) noexcept;
    // Attaches the owner's cell once (later calls do nothing) and moves the waiting bytes into it.
    void resolve(std::shared_ptr<ProcessTrafficCell> cell);
    // The attached cell's owner, or none while it waits.
    std::optional<ProcessOwner> owner() const;

    // The bucket number of a date: whole seconds since 1970 divided by 300, remainder dropped.
    static std::int64_t bucketOf(rt::WallTime date) noexcept;

private:
    struct Pending {
        std::int64_t bucket = 0;
        std::int64_t upload = 0;
        std::int64_t download = 0;
    };
    const std::shared_ptr<const rt::TimeSource> time_;
    mutable std::mutex lock_;
    std::shared_ptr<ProcessTrafficCell> cell_;
    std::vector<Pending> pending_;
};

// Counts the traffic of one started tunnel per local program, in five-minute buckets. Flows and proxy clients
// get a counter at once; their owners are found later, in batches: the counters opened within 10 ms share one
// snapshot of the user's sockets, taken on the worker pool (never on the data path) and matched packet by packet.
// At most 1,024 counters wait (the next goes to the unknown owner at once) and 512 programs get cells of their
// own (new ones beyond share "other"), so a burst of short-lived programs cannot grow the meter without bound.
// Thread-safe; its lock is never held while another is taken.
class ProcessTrafficMeter : public std::enable_shared_from_this<ProcessTrafficMeter> {
    // Locked: its state under lock_; batches_ keeps look-up batches in turn.
public:
    // One owner per packet, in order; a shorter answer leaves the rest unknown.
    using Resolver = std::function<std::vector<ProcessOwner>(const std::vector<IPPacket>&)>;

    static constexpr std::size_t cellLimit = 512;
    static constexpr std::size_t pendingLimit = 1'024;
    static constexpr rt::Duration batchDelay = std::chrono::milliseconds(10);
    // New programs beyond the cell limit.
    static const ProcessOwner overflow;

    // Without a resolver, the owners come from ProcessSocketOwners for user `uid`. Batches run as tasks on
    // `executor` (their lookups on its runtime's worker pool); dates come from `time`.
    static std::shared_ptr<ProcessTrafficMeter> create(std::uint32_t uid, rt::any_io_executor executor,
                                                       std::shared_ptr<const rt::TimeSource> time,
                                                       Resolver resolver = {});

    // A counter for the flow whose first packet (source: the local program's socket) this is. Never fails.
    std::shared_ptr<ProcessTrafficCounter> open(const IPPacket& packet);
    // A counter for a client of the local proxy: the socket 127.0.0.1:clientPort connected to
    // 127.0.0.1:proxyPort.
    std::shared_ptr<ProcessTrafficCounter> openProxyClient(std::uint16_t clientPort, std::uint16_t proxyPort);
    // Looks up everything waiting now, on the calling thread, after any batch already running. Blocks for a
    // socket snapshot: the core host calls it at stop, off the data path.
    void flush();
    // Every cell's rows under a fresh id and this meter's session; rows in no particular order.
    ProcessUsageSnapshot snapshot() const;

    const Uuid& session() const noexcept { return session_; }
    std::size_t cellCount() const;
    std::size_t pendingCount() const;

    // The synthetic packet openProxyClient looks up: IPv4 TCP SYN 127.0.0.1:clientPort -> 127.0.0.1:proxyPort.
    static IPPacket proxyClientPacket(std::uint16_t clientPort, std::uint16_t proxyPort);

private:
    struct Waiting {
        std::shared_ptr<ProcessTrafficCounter> counter;
        IPPacket packet;
    };

    ProcessTrafficMeter(std::uint32_t uid, rt::any_io_executor executor, std::shared_ptr<const rt::TimeSource> time,
                        Resolver resolver);
    static rt::Awaitable<void> scheduledBatch(std::weak_ptr<ProcessTrafficMeter> weak);
    void resolveBatch();
    std::shared_ptr<ProcessTrafficCell> cellFor(const ProcessOwner& owner, bool limited);

    const Uuid session_;
    const rt::any_io_executor executor_;
    const std::shared_ptr<const rt::TimeSource> time_;
    const Resolver resolve_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<ProcessTrafficCell>> cells_;
    std::vector<Waiting> pending_;
    bool scheduled_ = false;
    // One batch at a time, as on a serial queue.
    std::mutex batches_;
};

}  // namespace tovek
