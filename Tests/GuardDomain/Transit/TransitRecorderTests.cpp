#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

TEST(TransitRecorder, AddClampsEachCountAndSaturatesTheTotal) {
    TransitRecorder recorder(RoutingMode::rules, "hysteria2");
    recorder.add(TransitMetric::bytesIn, 1500);
    recorder.add(TransitMetric::bytesIn, -20);  // a negative count adds nothing
    EXPECT_EQ(recorder.count(TransitMetric::bytesIn), 1500);

    recorder.add(TransitMetric::bytesOut, INT64_MAX);  // one addition adds at most the limit
    EXPECT_EQ(recorder.count(TransitMetric::bytesOut), TransitRecorder::limit);
    // Totals go on past the per-call bound: a long session moves more than 1 GB.
    recorder.add(TransitMetric::bytesOut, 1);
    EXPECT_EQ(recorder.count(TransitMetric::bytesOut), TransitRecorder::limit + 1);
    for (int i = 0; i < 5; ++i) {
        recorder.add(TransitMetric::bytesOut, TransitRecorder::limit);
    }
    EXPECT_EQ(recorder.count(TransitMetric::bytesOut), 6 * TransitRecorder::limit + 1);

    recorder.add(TransitMetric::packetsIn, TransitRecorder::limit - 1);
    recorder.add(TransitMetric::packetsIn, 5);
    EXPECT_EQ(recorder.count(TransitMetric::packetsIn), TransitRecorder::limit + 4);
    // Other counters are untouched.
    EXPECT_EQ(recorder.count(TransitMetric::packetsOut), 0);
}

TEST(TransitRecorder, SeveralCountsAddUnderOneCallEachClampedAlone) {
    TransitRecorder recorder(RoutingMode::rules, "vless");
    recorder.add({{TransitMetric::packetsIn, 1},
                  {TransitMetric::bytesIn, 1400},
                  {TransitMetric::bytesIn, -3},
                  {TransitMetric::bytesOut, INT64_MAX}});
    EXPECT_EQ(recorder.count(TransitMetric::packetsIn), 1);
    EXPECT_EQ(recorder.count(TransitMetric::bytesIn), 1400);
    EXPECT_EQ(recorder.count(TransitMetric::bytesOut), TransitRecorder::limit);
}

TEST(TransitRecorder, FlowsSetTheGaugesAndOnlyRaiseThePeak) {
    TransitRecorder recorder(RoutingMode::global, "vless");
    recorder.flows(3, 2, 1);
    recorder.flows(1, 0, 1);
    EXPECT_EQ(recorder.count(TransitMetric::activeTCP), 1);
    EXPECT_EQ(recorder.count(TransitMetric::activeUDP), 0);
    EXPECT_EQ(recorder.count(TransitMetric::activeDNS), 1);
    EXPECT_EQ(recorder.count(TransitMetric::peakFlows), 6);
    recorder.flows(4, 4, 0);
    EXPECT_EQ(recorder.count(TransitMetric::peakFlows), 8);
    recorder.flows(-5, 0, 0);  // a gauge never goes negative
    EXPECT_EQ(recorder.count(TransitMetric::activeTCP), 0);
    EXPECT_EQ(recorder.count(TransitMetric::peakFlows), 8);
}

TEST(TransitRecorder, SnapshotHasEveryCounterUnderItsWireName) {
    TransitRecorder recorder(RoutingMode::rules, "hysteria2");
    recorder.add(TransitMetric::dnsTCPFallback, 2);
    recorder.add(TransitMetric::utunWritePeakBytes, 9);
    recorder.flows(1, 2, 3);
    const TransitSnapshot snapshot = recorder.snapshot();
    EXPECT_EQ(snapshot.mode, RoutingMode::rules);
    EXPECT_EQ(snapshot.transport, "hysteria2");
    ASSERT_EQ(snapshot.counts.size(), transitMetricCount);
    EXPECT_EQ(snapshot.counts.at("dnsTCPFallback"), 2);
    EXPECT_EQ(snapshot.counts.at("utunWritePeakBytes"), 9);
    EXPECT_EQ(snapshot.counts.at("peakFlows"), 6);
    EXPECT_EQ(snapshot.counts.at("packetsIn"), 0);
    const std::set<std::string> someNames{"packetsIn", "hysteriaProxyShared", "peerAuthenticationFailed", "activeDNS",
                                          "utunWriteQueuedBytes"};
    for (const auto& key : someNames)
        EXPECT_TRUE(snapshot.counts.count(key)) << key;

    // The snapshot is a copy: later counting does not change it, and its holder may change it.
    recorder.add(TransitMetric::dnsTCPFallback, 1);
    EXPECT_EQ(snapshot.count(TransitMetric::dnsTCPFallback), 2);
    TransitSnapshot held = snapshot;
    held.counts.erase("udpBlocked");
    EXPECT_EQ(held.count(TransitMetric::udpBlocked), 0);  // a missing key counts as 0
    held.set(TransitMetric::utunWriteDrop, 4);
    EXPECT_EQ(held.counts.at("utunWriteDrop"), 4);
}

TEST(TransitRecorder, EnginesLabelOnlyTheRulesRouteAsRules) {
    EXPECT_EQ(TransitRecorder::modeOfRoute("rules"), RoutingMode::rules);
    for (const char* other : {"global", "", "Rules", "direct"}) {
        EXPECT_EQ(TransitRecorder::modeOfRoute(other), RoutingMode::global) << other;
    }
}

// Many writers at once, with a reader taking snapshots: every addition lands exactly once and the gauges keep
// one writer's complete triple.
TEST(TransitRecorder, ConcurrentWritersLoseNoCount) {
    TransitRecorder recorder(RoutingMode::global, "vless");
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                recorder.add(TransitMetric::packetsIn, 1);
                recorder.add(TransitMetric::bytesIn, t + 1);
                recorder.flows(t, t, t);
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            auto snapshot = recorder.snapshot();
            const auto tcp = snapshot.count(TransitMetric::activeTCP);
            EXPECT_EQ(snapshot.count(TransitMetric::activeUDP), tcp);
            EXPECT_EQ(snapshot.count(TransitMetric::activeDNS), tcp);
            EXPECT_LE(snapshot.count(TransitMetric::packetsIn), threads * rounds);
        }
    });
    for (auto& writer : writers)
        writer.join();
    reader.join();
    EXPECT_EQ(recorder.count(TransitMetric::packetsIn), threads * rounds);
    EXPECT_EQ(recorder.count(TransitMetric::bytesIn), rounds * (threads * (threads + 1) / 2));
    EXPECT_EQ(recorder.count(TransitMetric::peakFlows), 3 * (threads - 1));
}

TEST(TransitSnapshot, JsonKeysAndRoundTrip) {
    TransitRecorder recorder(RoutingMode::global, "vless");
    recorder.add(TransitMetric::proxyDNS, 3);
    auto snapshot = recorder.snapshot();
    const std::string text = json::encode(snapshot);
    EXPECT_EQ(text.substr(0, 48), R"({"mode":"global","transport":"vless","counts":{")");
    EXPECT_NE(text.find(R"("proxyDNS":3)"), std::string::npos);
    EXPECT_EQ(json::decode<TransitSnapshot>(text), snapshot);
    EXPECT_EQ(json::decode<TransitSnapshot>(R"({"mode":"rules","transport":"hysteria2","counts":{"bytesIn":-1}})"),
              (TransitSnapshot{RoutingMode::rules, "hysteria2", {{"bytesIn", -1}}}));
    EXPECT_THROW(json::decode<TransitSnapshot>(R"({"mode":"direct","transport":"x","counts":{}})"), json::DecodeError);
}
