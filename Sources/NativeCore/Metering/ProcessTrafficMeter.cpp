/*
 * Attributes traffic bytes to the processes that own the connections, as totals per owner and time
 * bucket. Opening a connection hands out a counter at once and queues its packet; a delayed batch,
 * or flush, looks up the owners and gives each counter a cell shared by that owner. Until then the
 * counter keeps its bytes itself, and snapshot does not see them. Locks nest in one direction,
 * batches_ before lock_ and a counter's lock before its cell's, and the owner lookup runs without
 * lock_.
 */
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"

#include <algorithm>

#include "MacSupport/Usage/ProcessSocketOwners.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Saturating.hpp"

namespace tovek {

const ProcessOwner ProcessTrafficMeter::overflow = {"other", "其他进程（数量上限）"};

// ---- cell ----

void ProcessTrafficCell::add(std::int64_t upload, std::int64_t download, std::int64_t bucket) noexcept {
    std::lock_guard guard(lock_);
    auto end = buckets_.begin() + static_cast<std::ptrdiff_t>(count_);
    auto found = std::find_if(buckets_.begin(), end, [&](const Bucket& b) { return b.number == bucket; });
    if (found == end) {
        // end points just past the last used slot, so raising the count is enough to claim it.
        if (count_ < bucketLimit) {
            found = end;
            ++count_;
        } else {
            // With no slot free, the lowest bucket number gives way. If the slots held 5, 6 and 7,
            // bytes for 8 would replace 5 and its totals, while bytes for 4 would change nothing.
            found = std::min_element(buckets_.begin(), end,
                                     [](const Bucket& a, const Bucket& b) { return a.number < b.number; });
            if (found->number > bucket) {
                return;  // older than every bucket kept: made and dropped at once
            }
        }
        *found = Bucket{bucket, 0, 0};
    }
    found->upload = addSaturating(found->upload, upload);
    found->download = addSaturating(found->download, download);
}

std::vector<ProcessTrafficTotal> ProcessTrafficCell::snapshot() const {
    std::vector<ProcessTrafficTotal> rows;
    std::lock_guard guard(lock_);
    rows.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        const Bucket& b = buckets_[i];
        rows.push_back({owner_.key, owner_.name, b.upload, b.download, b.number});
    }
    return rows;
}

// ---- counter ----

std::int64_t ProcessTrafficCounter::bucketOf(rt::WallTime date) noexcept {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
    const auto width = ProcessTrafficTotal::kBucketSeconds;
    // Rounds down below zero too, because plain division would put the seconds on both sides of
    // the epoch into bucket 0. With width w, second -1 gives -((1 + w - 1) / w) = -1, and second
    // -w also gives -1.
    return seconds >= 0 ? seconds / width : -((-seconds + width - 1) / width);
}

void ProcessTrafficCounter::add(std::int64_t upload, std::int64_t download) noexcept {
    // One negative amount refuses the whole call, so neither direction is counted.
    if (upload < 0 || download < 0) {
        return;
    }
    // The bucket is fixed when the bytes are counted, so bytes that wait for their owner still
    // land in the period they belong to.
    const std::int64_t bucket = bucketOf(time_->wallNow());
    std::shared_ptr<ProcessTrafficCell> cell;
    {
        std::lock_guard guard(lock_);
        if (!cell_) {
            auto found =
                std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.bucket == bucket; });
            if (found == pending_.end()) {
                pending_.push_back({bucket, 0, 0});
                found = pending_.end() - 1;
            }
            found->upload = addSaturating(found->upload, upload);
            found->download = addSaturating(found->download, download);
            return;
        }
        // Once set, cell_ is never replaced, so this copy stays right after the lock is released.
        cell = cell_;
    }
    cell->add(upload, download, bucket);
}

void ProcessTrafficCounter::resolve(std::shared_ptr<ProcessTrafficCell> cell) {
    std::lock_guard guard(lock_);
    // The first cell wins and a null one is ignored, so the pending bytes are handed over once.
    if (cell_ || !cell) {
        return;
    }
    cell_ = std::move(cell);
    // The lock stays held during the handover: a concurrent add either reached pending_ before it
    // or finds cell_ after it, and no bytes fall between.
    for (const Pending& p : pending_) {
        cell_->add(p.upload, p.download, p.bucket);
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

std::optional<ProcessOwner> ProcessTrafficCounter::owner() const {
    std::lock_guard guard(lock_);
    if (!cell_) {
        return std::nullopt;
    }
    return cell_->owner();
}

// ---- meter ----

std::shared_ptr<ProcessTrafficMeter> ProcessTrafficMeter::create(std::uint32_t uid, rt::any_io_executor executor,
                                                                 std::shared_ptr<const rt::TimeSource> time,
                                                                 Resolver resolver) {
    return std::shared_ptr<ProcessTrafficMeter>(
        new ProcessTrafficMeter(uid, std::move(executor), std::move(time), std::move(resolver)));
}

ProcessTrafficMeter::ProcessTrafficMeter(std::uint32_t uid, rt::any_io_executor executor,
                                         std::shared_ptr<const rt::TimeSource> time, Resolver resolver)
    : session_(Uuid::random()),
      executor_(std::move(executor)),
      time_(std::move(time)),
      resolve_(resolver ? std::move(resolver) : Resolver([uid](const std::vector<IPPacket>& packets) {
          // One socket table serves the whole batch. Owners are returned in packet order, because
          // resolveBatch pairs them with the counters by index.
          const auto table = ProcessSocketOwners::snapshot(uid);
          std::vector<ProcessOwner> owners;
          owners.reserve(packets.size());
          for (const IPPacket& packet : packets) {
              owners.push_back(ProcessSocketOwners::lookup(packet, table));
          }
          return owners;
      })) {}

// Needs lock_ held by the caller. An owner that already has a cell keeps it even at the limit;
// with limited set, a new one arriving at cellLimit shares the overflow cell, which may itself be
// added beyond the limit.
std::shared_ptr<ProcessTrafficCell> ProcessTrafficMeter::cellFor(const ProcessOwner& owner, bool limited) {
    auto found = cells_.find(owner.key);
    if (found != cells_.end()) {
        return found->second;
    }
    const ProcessOwner& chosen = limited && cells_.size() >= cellLimit ? overflow : owner;
    auto& cell = cells_[chosen.key];
    if (!cell) {
        cell = std::make_shared<ProcessTrafficCell>(chosen);
    }
    return cell;
}

std::shared_ptr<ProcessTrafficCounter> ProcessTrafficMeter::open(const IPPacket& packet) {
    auto counter = std::make_shared<ProcessTrafficCounter>(time_);
    bool schedule = false;
    std::shared_ptr<ProcessTrafficCell> unknown;
    {
        std::lock_guard guard(lock_);
        if (pending_.size() < pendingLimit) {
            pending_.push_back({counter, packet});
            // The exchange returns the old flag, so only the first waiting connection starts a
            // batch and those after it join that one.
            schedule = !std::exchange(scheduled_, true);
        } else {
            // Too many wait already: no lookup for this one, and no cell limit for the unknown owner.
            unknown = cellFor(ProcessOwner::unknown, false);
        }
    }
    if (unknown) {
        counter->resolve(std::move(unknown));
    } else if (schedule) {
        rt::detach(executor_, scheduledBatch(weak_from_this()));
    }
    return counter;
}

std::shared_ptr<ProcessTrafficCounter> ProcessTrafficMeter::openProxyClient(std::uint16_t clientPort,
                                                                            std::uint16_t proxyPort) {
    return open(proxyClientPacket(clientPort, proxyPort));
}

// Builds the packet the client's side of a loopback connection would open with, so a proxy client
// goes through the same owner lookup as a captured packet. The client's port is the source, which
// makes the client the process looked up.
IPPacket ProcessTrafficMeter::proxyClientPacket(std::uint16_t clientPort, std::uint16_t proxyPort) {
    Bytes packet(40, 0);
    packet[0] = 0x45;
    wire::store16(packet.data() + 2, 40);
    packet[8] = 64;
    packet[9] = IPPacket::tcp;
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy(loopback, loopback + 4, packet.begin() + 12);
    std::copy(loopback, loopback + 4, packet.begin() + 16);
    // Both checksums are computed while their own field is still zero, and this one after the
    // other IPv4 fields are filled in.
    wire::store16(packet.data() + 10, IPPacket::checksum(ByteView(packet).first(20)));
    std::uint8_t* tcp = packet.data() + 20;
    wire::store16(tcp, clientPort);
    wire::store16(tcp + 2, proxyPort);
    wire::store32(tcp + 4, 1);
    // The header length in 32-bit words sits in the high four bits: 5 << 4 = 0x50, meaning 20
    // bytes without options.
    tcp[12] = 5 << 4;
    tcp[13] = 0x02;  // SYN
    wire::store16(tcp + 14, 65535);
    // The checksum over the pseudo-header (addresses, zero, protocol, TCP length) and the header.
    Bytes sum(12 + 20, 0);
    std::copy(packet.begin() + 12, packet.begin() + 20, sum.begin());
    sum[9] = IPPacket::tcp;
    wire::store16(sum.data() + 10, 20);
    std::copy(tcp, tcp + 20, sum.begin() + 12);
    wire::store16(tcp + 16, IPPacket::checksum(sum));
    return IPPacket(std::move(packet));
}

rt::Awaitable<void> ProcessTrafficMeter::scheduledBatch(std::weak_ptr<ProcessTrafficMeter> weak) {
    // The delay lets connections opened close together share one socket snapshot. Only a weak
    // pointer is held meanwhile, so a waiting batch does not keep the meter alive.
    co_await rt::sleepFor(batchDelay);
    if (weak.expired()) {
        co_return;
    }
    // The socket snapshot blocks for up to ~150 ms: on the worker pool, never on the data path. The lambda is
    // named: GCC 12 destroys a temporary with captures twice when it stands beside co_await (see Runtime.hpp).
    auto resolve = [weak](const rt::CancelFlag&) {
        if (auto meter = weak.lock()) {
            meter->resolveBatch();
        }
    };
    co_await rt::runBlocking(std::move(resolve));
}

void ProcessTrafficMeter::flush() { resolveBatch(); }

void ProcessTrafficMeter::resolveBatch() {
    // Batches run one at a time, so a flush also waits for a batch already under way before it
    // returns.
    std::lock_guard batch(batches_);
    std::vector<Waiting> waiting;
    {
        std::lock_guard guard(lock_);
        waiting.swap(pending_);
        // Cleared under the same lock as the swap: a connection queued later finds the flag down
        // and starts a new batch.
        scheduled_ = false;
    }
    if (waiting.empty()) {
        return;
    }
    std::vector<IPPacket> packets;
    packets.reserve(waiting.size());
    for (const Waiting& w : waiting) {
        packets.push_back(w.packet);
    }
    const std::vector<ProcessOwner> owners = resolve_(packets);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        // A resolver that returns too few owners leaves the rest unknown, so their counters still
        // get a cell.
        const ProcessOwner& owner = i < owners.size() ? owners[i] : ProcessOwner::unknown;
        std::shared_ptr<ProcessTrafficCell> cell;
        {
            std::lock_guard guard(lock_);
            cell = cellFor(owner, true);
        }
        waiting[i].counter->resolve(std::move(cell));
    }
}

// Copies the cell pointers under lock_ and reads the cells after releasing it, so opening
// connections is not held up. Each cell is consistent in itself, but the rows do not all come from
// one instant.
ProcessUsageSnapshot ProcessTrafficMeter::snapshot() const {
    std::vector<std::shared_ptr<ProcessTrafficCell>> cells;
    {
        std::lock_guard guard(lock_);
        cells.reserve(cells_.size());
        for (const auto& [key, cell] : cells_) {
            cells.push_back(cell);
        }
    }
    // Each snapshot gets an id of its own, while session_ stays the same for the meter's lifetime.
    ProcessUsageSnapshot result{Uuid::random(), session_, {}};
    for (const auto& cell : cells) {
        auto rows = cell->snapshot();
        result.totals.insert(result.totals.end(), std::make_move_iterator(rows.begin()),
                             std::make_move_iterator(rows.end()));
    }
    return result;
}

std::size_t ProcessTrafficMeter::cellCount() const {
    std::lock_guard guard(lock_);
    return cells_.size();
}

std::size_t ProcessTrafficMeter::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace tovek
