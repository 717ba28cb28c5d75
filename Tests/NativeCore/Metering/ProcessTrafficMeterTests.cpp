#include "NativeCore/Metering/ProcessTrafficMeter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "EngineTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using enginetest::udp;

// A meter on a manual clock whose resolver names each packet's owner after its source port ("p<port>"), or
// answers only the first `answered` packets.
struct MeterRig {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 1, .timeSource = clock}};
    std::optional<std::size_t> answered;
    std::atomic<int> lookups{0};
    std::shared_ptr<ProcessTrafficMeter> meter =
        ProcessTrafficMeter::create(1000, runtime.executor(), clock, [this](const std::vector<IPPacket>& packets) {
            ++lookups;
            std::vector<ProcessOwner> owners;
            for (const IPPacket& packet : packets) {
                if (answered && owners.size() == *answered) break;
                const std::string name = "p" + std::to_string(*packet.sourcePort());
                owners.push_back({name, name});
            }
            return owners;
        });

    // Rows by (owner, bucket).
    std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::int64_t>> rows() const {
        std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::int64_t>> result;
        for (const auto& row : meter->snapshot().totals) {
            result[{row.owner, row.bucket}] = {row.upload, row.download};
        }
        return result;
    }
    std::int64_t bucket() const { return ProcessTrafficCounter::bucketOf(clock->wallNow()); }
};

TEST(ProcessTrafficMeter, BytesCountedBeforeTheOwnerIsKnownLandInTheirBucketsOnceTheBatchRuns) {
    MeterRig rig;
    auto counter = rig.meter->open(udp(8, 5000));
    const std::int64_t first = rig.bucket();
    counter->add(100, 0);
    counter->add(-1, 50);  // a negative count counts nothing, not even the other direction
    rig.clock->stepWall(300s);
    counter->add(0, 7);
    EXPECT_FALSE(counter->owner());
    EXPECT_TRUE(rig.rows().empty());

    // The batch is due 10 ms after the first open; its lookup runs on the worker pool.
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    rig.clock->advance(10ms);
    ASSERT_TRUE(tovek::eventually([&] { return counter->owner().has_value(); }));
    EXPECT_EQ(counter->owner()->key, "p5000");
    EXPECT_EQ(rig.lookups, 1);
    counter->add(1, 1);
    const auto rows = rig.rows();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at({"p5000", first}), (std::pair<std::int64_t, std::int64_t>{100, 0}));
    EXPECT_EQ(rows.at({"p5000", first + 1}), (std::pair<std::int64_t, std::int64_t>{1, 8}));
    EXPECT_EQ(rig.meter->snapshot().session, rig.meter->session());
    EXPECT_NE(rig.meter->snapshot().id, rig.meter->snapshot().id);
}

TEST(ProcessTrafficMeter, OneSnapshotServesEveryCounterOpenedWhileABatchWaits) {
    MeterRig rig;
    std::vector<std::shared_ptr<ProcessTrafficCounter>> counters;
    for (std::uint16_t port = 1; port <= 20; ++port) {
        counters.push_back(rig.meter->open(udp(8, port)));
    }
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    EXPECT_EQ(rig.clock->sleeperCount(), 1u);
    rig.clock->advance(10ms);
    ASSERT_TRUE(tovek::eventually([&] { return counters.back()->owner().has_value(); }));
    EXPECT_EQ(rig.lookups, 1);
    EXPECT_EQ(rig.meter->cellCount(), 20u);
}

TEST(ProcessTrafficMeter, BoundsWaitingCountersCellsAndBuckets) {
    MeterRig rig;
    // 1,024 wait; the next goes to the unknown owner at once.
    std::vector<std::shared_ptr<ProcessTrafficCounter>> counters;
    for (std::size_t i = 0; i < ProcessTrafficMeter::pendingLimit; ++i) {
        counters.push_back(rig.meter->open(udp(8, static_cast<std::uint16_t>(i + 1))));
    }
    auto late = rig.meter->open(udp(8, 60000));
    ASSERT_TRUE(late->owner());
    EXPECT_EQ(*late->owner(), ProcessOwner::unknown);
    EXPECT_EQ(rig.meter->pendingCount(), ProcessTrafficMeter::pendingLimit);

    // The batch: 1,024 owners, one cell already taken by the unknown owner: 511 get cells of their own, the
    // rest share "other"; a program seen before keeps its cell.
    rig.meter->flush();
    EXPECT_EQ(rig.meter->cellCount(), ProcessTrafficMeter::cellLimit + 1);
    EXPECT_EQ(counters[0]->owner()->key, "p1");
    EXPECT_EQ(counters[510]->owner()->key, "p511");
    EXPECT_EQ(*counters[511]->owner(), ProcessTrafficMeter::overflow);
    EXPECT_EQ(counters[511]->owner()->name, "其他进程（数量上限）");
    auto again = rig.meter->open(udp(8, 1));
    rig.meter->flush();
    EXPECT_EQ(again->owner()->key, "p1");

    // Four buckets per cell: a fifth drops the oldest; a bucket older than the four kept changes nothing.
    const std::int64_t start = rig.bucket();
    for (int i = 0; i < 5; ++i) {
        again->add(10, 0);
        rig.clock->stepWall(300s);
    }
    auto rows = rig.rows();
    EXPECT_FALSE(rows.contains({"p1", start}));
    for (int i = 1; i < 5; ++i) {
        EXPECT_TRUE(rows.contains({"p1", start + i})) << i;
    }
    rig.clock->stepWall(-6 * 300s);
    again->add(99, 99);
    EXPECT_EQ(rig.rows(), rows);
}

TEST(ProcessTrafficMeter, AShortAnswerLeavesTheRestUnknownAndCountsSaturate) {
    MeterRig rig;
    rig.answered = 1;
    auto a = rig.meter->open(udp(8, 1));
    auto b = rig.meter->open(udp(8, 2));
    rig.meter->flush();
    EXPECT_EQ(a->owner()->key, "p1");
    EXPECT_EQ(*b->owner(), ProcessOwner::unknown);

    a->add(INT64_MAX - 1, 0);
    a->add(5, INT64_MAX);
    a->add(0, 1);
    const auto rows = rig.rows();
    EXPECT_EQ(rows.at({"p1", rig.bucket()}), (std::pair<std::int64_t, std::int64_t>{INT64_MAX, INT64_MAX}));
}

TEST(ProcessTrafficMeter, TheProxyClientPacketIsAWellFormedLoopbackSyn) {
    const IPPacket packet = ProcessTrafficMeter::proxyClientPacket(50000, 8080);
    EXPECT_EQ(packet.bytes().size(), 40u);
    EXPECT_EQ(packet.protocolNumber(), IPPacket::tcp);
    EXPECT_TRUE(packet.transportChecksumIsValid());
    EXPECT_EQ(packet.sourcePort(), 50000);
    EXPECT_EQ(packet.destinationPort(), 8080);
    EXPECT_EQ(packet.destinationSocketAddress(), "127.0.0.1:8080");
    EXPECT_EQ(packet.payload()[13], 0x02);
}

}  // namespace
}  // namespace tovek
