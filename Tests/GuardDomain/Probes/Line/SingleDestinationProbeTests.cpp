#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GuardDomain/Hysteria/HysteriaTCPStream.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Probes/SingleDestinationProbe.hpp"
#include "GuardDomain/Proxy/ProxyTestSupport.hpp"
#include "ScriptedLine.hpp"

using namespace std::chrono_literals;
using tovek::Bytes;
using tovek::Destination;
using tovek::GuardError;
using tovek::NodeHealthProbe;
using tovek::ProbeLease;
using tovek::ProbeStream;
using tovek::TunnelProfile;
using tovek::testing::ascii;
using tovek::testing::framedRootAnswer;
using tovek::testing::outcomeOf;
using tovek::testing::ScriptedConnector;
namespace rt = tovek::rt;

namespace {

TunnelProfile vlessLine() {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "192.0.2.1";
    profile.peer.port = 443;
    return profile;
}

class SingleDestinationProbe : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 1, .timeSource = clock}};
    ScriptedConnector line;

    rt::Task<double> start(std::optional<std::string> authority = std::nullopt, bool exitCheck = false,
                           double timeout = 2, TunnelProfile profile = vlessLine()) {
        Destination destination = Destination::ipv4({192, 0, 2, 53}, 53);
        return rt::spawn(runtime.executor(),
                         NodeHealthProbe::measure(std::move(profile), destination, "192.0.2.53:53", std::nullopt,
                                                  std::move(authority), exitCheck, timeout, nullptr, line.connector()));
    }
    std::string finish(const rt::Task<double>& task) {
        return outcomeOf([&] { return rt::blockOn(runtime, task.value()); });
    }
    // Lets the probe run until it sleeps only on its timer, then moves the clock.
    void advance(rt::Duration d) {
        ASSERT_TRUE(clock->waitForSleepers(1));
        clock->advance(d);
    }
    void answerWith(std::function<std::deque<ProbeStream::Chunk>(const Bytes&)> answer) {
        line.stream->answer = std::move(answer);
    }
};

TEST_F(SingleDestinationProbe, TimeOutsOutsideTheRangeAreRefusedBeforeAnythingOpens) {
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 24.001}) {
        EXPECT_EQ(finish(start(std::nullopt, false, timeout)), "invalidProfile") << timeout;
    }
    EXPECT_EQ(*line.opened, 0);
    answerWith([](const Bytes& sent) { return std::deque<ProbeStream::Chunk>{{framedRootAnswer(sent), false}}; });
    EXPECT_EQ(finish(start(std::nullopt, false, 24)), "0");
}

TEST_F(SingleDestinationProbe, LineThatNeedsAMissingFeatureIsRefusedBeforeAnythingOpens) {
    TunnelProfile profile = vlessLine();
    profile.peer.options["security"] = "quantum";
    EXPECT_EQ(finish(start(std::nullopt, false, 2, profile)), "unsupported");
    EXPECT_EQ(*line.opened, 0);
}

TEST_F(SingleDestinationProbe, DNSAnswerSplitOverThreeReadsIsJudgedWhenCompleteAndTimedFromTheStart) {
    line.gate = std::make_shared<rt::OneShot<>>();
    answerWith([](const Bytes& sent) {
        // 19 bytes: the TCP length, then the 17-byte query with its random id.
        EXPECT_EQ(sent.size(), 19u);
        EXPECT_EQ(sent[0], 0);
        EXPECT_EQ(sent[1], 17);
        EXPECT_NE((sent[2] << 8) | sent[3], 0);
        Bytes framed = framedRootAnswer(sent);
        return std::deque<ProbeStream::Chunk>{{Bytes(framed.begin(), framed.begin() + 1), false},
                                              {Bytes(framed.begin() + 1, framed.begin() + 2), false},
                                              {Bytes(framed.begin() + 2, framed.end()), false}};
    });
    auto task = start();
    advance(25ms);  // connection set-up counts
    line.gate->resume();
    EXPECT_EQ(finish(task), "25");
    EXPECT_GE(line.stream->cancels, 1) << "the stream is torn down after the answer";
}

TEST_F(SingleDestinationProbe, TimerSaysWhetherThePathOrTheDestinationWasSlow) {
    {
        line.gate = std::make_shared<rt::OneShot<>>();  // never opens: still connecting
        auto task = start();
        advance(2s);
        EXPECT_EQ(finish(task), "PROBE_TIMEOUT");
        EXPECT_EQ(*line.teardowns, 1) << "what the connection set-up opened is torn down";
    }
    line = ScriptedConnector{};  // written, never answered
    auto task = start();
    advance(2s);
    EXPECT_EQ(finish(task), "HEALTH_TARGET_TIMEOUT");
    EXPECT_GE(line.stream->cancels, 1);
}

TEST_F(SingleDestinationProbe, EndOfStreamBeforeAnAnswer) {
    struct Case {
        bool http;
        bool exitCheck;
        bool partial;
        const char* expected;
    };
    for (Case c : {Case{false, true, false, "EXIT_EOF"}, Case{false, false, false, "HEALTH_TARGET"},
                   Case{false, true, true, "HEALTH_TARGET"}, Case{false, false, true, "HEALTH_TARGET"},
                   Case{true, true, false, "EXIT_EOF"}, Case{true, false, false, "HEALTH_TARGET"},
                   Case{true, true, true, "HEALTH_TARGET"}}) {
        line = ScriptedConnector{};
        answerWith([c](const Bytes& sent) {
            std::deque<ProbeStream::Chunk> reads;
            const Bytes answer = framedRootAnswer(sent);
            if (c.partial)
                reads.push_back({c.http ? ascii("HTTP/1.1") : Bytes(answer.begin(), answer.begin() + 7), false});
            reads.push_back({{}, true});
            return reads;
        });
        std::optional<std::string> authority;
        if (c.http) authority = "192.0.2.80";
        EXPECT_EQ(finish(start(authority, c.exitCheck)), c.expected)
            << "http " << c.http << " exit check " << c.exitCheck << " partial " << c.partial;
    }
}

TEST_F(SingleDestinationProbe, HTTPProbeAcceptsOnlyHTTP1StatusLines) {
    struct Case {
        std::vector<std::string> reads;
        const char* expected;
    };
    for (const Case& c :
         {Case{{"HTTP/1.1 404 Not Found\r\n"}, "1"}, Case{{"HTTP/1.0 3", "01 Moved\r\n"}, "1"},
          Case{{"HTTP/1.1 100 Continue"}, "1"}, Case{{"HTTP/2 200 OK\r\n\r\n"}, "HEALTH_TARGET"},
          Case{{"HTTP/1.1 600 Odd\r\n"}, "HEALTH_TARGET"}, Case{{"HTTP/1.1 099 Odd\r\n"}, "HEALTH_TARGET"},
          Case{{"SSH-2.0-OpenSSH_9"}, "HEALTH_TARGET"}}) {
        line = ScriptedConnector{};
        answerWith([&c](const Bytes&) {
            std::deque<ProbeStream::Chunk> reads;
            for (const auto& r : c.reads)
                reads.push_back({ascii(r), false});
            return reads;
        });
        EXPECT_EQ(finish(start("[2001:db8::1]")), c.expected) << c.reads.front();
        EXPECT_EQ(line.stream->written, ascii("HEAD / HTTP/1.0\r\nHost: [2001:db8::1]\r\n\r\n"));
    }
}

TEST_F(SingleDestinationProbe, CancellingTheCallerEndsTheProbeAndTearsDownTheStream) {
    auto task = start();
    ASSERT_TRUE(clock->waitForSleepers(1));
    task.cancel();
    EXPECT_EQ(finish(task), "cancelled");
    EXPECT_GE(line.stream->cancels, 1);
}

TEST_F(SingleDestinationProbe, CancellingWhileTheStreamIsOpenedLeavesNothingOpen) {
    line.gate = std::make_shared<rt::OneShot<>>();
    auto task = start();
    ASSERT_TRUE(clock->waitForSleepers(1));
    task.cancel();
    EXPECT_EQ(finish(task), "cancelled");
    EXPECT_EQ(*line.teardowns, 1);
}

TEST(ProbeLeaseTest, HoldsOneActionRunsItOnceAndRunsLateActionsAtOnce) {
    ProbeLease lease;
    int first = 0, second = 0, late = 0;
    lease.install([&] { ++first; });
    lease.install([&] { ++second; });  // replaces the first without running it
    lease.cancel();
    lease.cancel();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    lease.install([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(lease.cancelled());
    EXPECT_FALSE(lease.awaiting());
}

TEST(ProbeLeaseTest, DroppingTheLeaseDoesNotRunItsAction) {
    int runs = 0;
    {
        ProbeLease lease;
        lease.install([&] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
}

// A Hysteria 2 stream the server ends inside its TCP response reads, to a probe, as a stream that ended before any
// byte: the exit check names it a refusal ("EXIT_EOF"), without the check it is a bad target.
TEST(AppleProbeStreamTest, AHysteriaStreamCutInsideItsResponseIsAnEndBeforeAnyByte) {
    rt::Runtime runtime;
    for (bool exitCheck : {true, false}) {
        auto quic = std::make_shared<tovek::proxytest::ScriptedStream>();
        quic->script(Bytes{0x00, 0x05, 'h'}, false);  // status 0, then the server leaves in its message
        quic->script(Bytes{}, true);
        tovek::AppleProbeStream probe(std::make_shared<tovek::HysteriaTCPStream>(quic));
        tovek::DNSExchangeOptions options;
        options.exitCheck = exitCheck;
        const std::string code = outcomeOf([&] {
            rt::blockOn(runtime, tovek::exchangeHealthQuery(probe, options));
            return 0.0;
        });
        EXPECT_EQ(code, exitCheck ? "EXIT_EOF" : "HEALTH_TARGET") << "exit check " << exitCheck;
    }
}

}  // namespace
