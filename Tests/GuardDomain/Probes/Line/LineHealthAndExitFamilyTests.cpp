#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "ScriptedLine.hpp"

using namespace std::chrono_literals;
using tovek::ExitAddressFamily;
using tovek::GuardError;
using tovek::NodeHealthProbe;
using tovek::PhysicalSelection;
using tovek::PlatformCause;
using tovek::TunnelProfile;
using tovek::testing::outcomeOf;
namespace rt = tovek::rt;
using Reply = ExitAddressFamily::Reply;

namespace {

std::exception_ptr server(const char* code) { return std::make_exception_ptr(GuardError::server(code)); }

std::string codeOf(const std::exception_ptr& error) {
    return outcomeOf([&]() -> double { std::rethrow_exception(error); });
}

TEST(LineHealthFailureChoice, PicksTheErrorThatSaysMostAboutTheLine) {
    struct Case {
        std::vector<const char*> errors;
        const char* expected;
    };
    for (const Case& c :
         {Case{{"PROBE_TIMEOUT", "HY2_AUTH_REJECTED"}, "HY2_AUTH_REJECTED"},
          Case{{"HEALTH_TARGET_TIMEOUT", "HEALTH_TARGET_TIMEOUT"}, "HEALTH_TARGET_TIMEOUT"},
          Case{{"HEALTH_TARGET_TIMEOUT", "HEALTH_TARGET"}, "HEALTH_TARGET"},
          Case{{"HEALTH_TARGET", "PROBE_TIMEOUT"}, "PROBE_TIMEOUT"},
          Case{{"HEALTH_TARGET", "SOMETHING_NEW"}, "SOMETHING_NEW"},
          Case{{"LOCAL_NETWORK_PERMISSION_REQUIRED", "STREAM_READ"}, "LOCAL_NETWORK_PERMISSION_REQUIRED"},
          Case{{}, "PROBE_RESPONSE"}}) {
        std::vector<std::exception_ptr> errors;
        for (const char* code : c.errors)
            errors.push_back(server(code));
        EXPECT_EQ(codeOf(NodeHealthProbe::preferredFailure(errors)), c.expected);
    }
}

class LineHealth : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 1, .timeSource = clock}};
    std::atomic<int> ended{0};

    // Target 0 and 1 end after their delay with a time or the given failure.
    NodeHealthProbe::TargetAttempt scripted(rt::Duration delay0, const char* failure0, rt::Duration delay1,
                                            const char* failure1) {
        return [this, delay0, failure0, delay1, failure1](
                   const TunnelProfile&, int target, double,
                   std::shared_ptr<tovek::HysteriaSession>) -> rt::Awaitable<double> {
            struct Ended {
                std::atomic<int>& count;
                ~Ended() { ++count; }
            } mark{ended};
            const rt::Instant start = rt::now();
            co_await rt::sleepFor(target == 0 ? delay0 : delay1);
            const char* failure = target == 0 ? failure0 : failure1;
            if (failure) throw GuardError::server(failure);
            co_return NodeHealthProbe::milliseconds(rt::now() - start);
        };
    }
    std::string run(NodeHealthProbe::TargetAttempt attempt, std::vector<rt::Duration> steps, double timeout = 10) {
        auto task = rt::spawn(runtime.executor(), NodeHealthProbe::measure(TunnelProfile{}, timeout, nullptr, attempt));
        std::size_t sleeping = 2;  // both attempts sleep before the clock first moves
        for (rt::Duration step : steps) {
            EXPECT_TRUE(clock->waitForSleepers(std::exchange(sleeping, 1)));
            clock->advance(step);
        }
        return outcomeOf([&] { return rt::blockOn(runtime, task.value()); });
    }
};

TEST_F(LineHealth, TimeOutsOutsideTheRangeAreRefused) {
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 24.001}) {
        EXPECT_EQ(run(scripted(1ms, nullptr, 1ms, nullptr), {}, timeout), "invalidProfile") << timeout;
    }
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(run(scripted(1ms, nullptr, 5ms, nullptr), {1ms}, 24), "1");
}

TEST_F(LineHealth, FirstAnswerWinsAndTheOtherAttemptHasEndedBeforeTheResult) {
    EXPECT_EQ(run(scripted(30ms, "HEALTH_TARGET", 80ms, nullptr), {30ms, 50ms}), "80");
    EXPECT_EQ(ended, 2);
    ended = 0;
    EXPECT_EQ(run(scripted(40ms, nullptr, 10s, nullptr), {40ms}), "40");
    EXPECT_EQ(ended, 2) << "the slower attempt was cancelled and awaited";
}

TEST_F(LineHealth, BothFailedReportsThePreferredFailure) {
    EXPECT_EQ(run(scripted(10ms, "TLS_CERTIFICATE_REJECTED", 20ms, "PROBE_TIMEOUT"), {10ms, 10ms}),
              "TLS_CERTIFICATE_REJECTED");
    EXPECT_EQ(run(scripted(10ms, "HEALTH_TARGET_TIMEOUT", 20ms, "HEALTH_TARGET"), {10ms, 10ms}), "HEALTH_TARGET");
}

TEST_F(LineHealth, CancellingTheCallerCancelsBothAttempts) {
    auto task = rt::spawn(runtime.executor(),
                          NodeHealthProbe::measure(TunnelProfile{}, 10, nullptr, scripted(1s, nullptr, 1s, nullptr)));
    ASSERT_TRUE(clock->waitForSleepers(2));
    task.cancel();
    EXPECT_EQ(outcomeOf([&] { return rt::blockOn(runtime, task.value()); }), "cancelled");
    EXPECT_EQ(ended, 2);
}

// ---- Exit address family ----

TEST(ExitReplies, RefusalsByTheLineOrItsExitAreClosedEverythingElseUnknown) {
    struct Case {
        std::exception_ptr error;
        Reply expected;
    };
    auto posix = [](std::int64_t number) {
        return std::make_exception_ptr(
            GuardError::server("CONNECT_POSIX_" + std::to_string(number), {PlatformCause::Domain::posix, number}));
    };
    for (const Case& c :
         {Case{server("EXIT_EOF"), Reply::closed}, Case{server("HY2_DESTINATION_REJECTED"), Reply::closed},
          Case{server("HTTP_PROXY_CONNECT_REJECTED"), Reply::closed}, Case{posix(51), Reply::closed},
          Case{posix(65), Reply::closed}, Case{posix(54), Reply::closed}, Case{posix(60), Reply::unknown},
          Case{server("PROBE_TIMEOUT"), Reply::unknown}, Case{server("HEALTH_TARGET_TIMEOUT"), Reply::unknown},
          Case{server("HEALTH_TARGET"), Reply::unknown},
          Case{std::make_exception_ptr(GuardError::server("STREAM_READ", {PlatformCause::Domain::tls, 54})),
               Reply::unknown},
          Case{std::make_exception_ptr(rt::CancellationError()), Reply::unknown},
          Case{std::make_exception_ptr(GuardError::unsupportedProtocol("VLESS security")), Reply::unknown}}) {
        EXPECT_EQ(ExitAddressFamily::reply(c.error), c.expected) << codeOf(c.error);
    }
}

TEST(ExitReplies, InternetIPv6IsTheGlobalUnicastBlock) {
    using B = tovek::Bytes;
    EXPECT_TRUE(ExitAddressFamily::internetIPv6(B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(ExitAddressFamily::internetIPv6(B{0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(ExitAddressFamily::internetIPv6(B{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(ExitAddressFamily::internetIPv6(B{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(ExitAddressFamily::internetIPv6(B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(ExitAddressFamily::internetIPv6(B{0x20, 1, 2, 3}));
}

class ExitFamily : public ::testing::Test {
protected:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 2, .timeSource = clock}};
    std::shared_ptr<ExitAddressFamily> exit = std::make_shared<ExitAddressFamily>(
        runtime.executor(), ExitAddressFamily::Destinations(), std::make_shared<PhysicalSelection>());
    std::atomic<int> calls{0};
    std::atomic<int> controlCalls{0};
    std::atomic<int> cancelled{0};

    struct Script {
        Reply first, second, control;
        rt::Duration firstDelay{0}, secondDelay{0}, controlDelay{0};
    };
    // The probes answer after their delays on the manual clock; a cancelled probe counts itself.
    ExitAddressFamily::ProbeFunction probes(Script s) {
        return [this, s](std::string destination, bool http) -> rt::Awaitable<Reply> {
            ++calls;
            const bool control = destination == ExitAddressFamily::Destinations{}.controlIPv4;
            const bool first = destination == ExitAddressFamily::Destinations{}.firstIPv6;
            if (control) ++controlCalls;
            EXPECT_EQ(http, control || first);
            try {
                co_await rt::sleepFor(control ? s.controlDelay : first ? s.firstDelay : s.secondDelay);
            } catch (const rt::CancellationError&) {
                ++cancelled;
                co_return Reply::unknown;
            }
            co_return control ? s.control : first ? s.first : s.second;
        };
    }
    bool ask(ExitAddressFamily::ProbeFunction probe, std::vector<rt::Duration> steps = {}) {
        auto task = rt::spawn(runtime.executor(), exit->ipv4Only(probe));
        std::size_t sleeping = 2;  // both IPv6 probes sleep before the clock first moves
        for (rt::Duration step : steps) {
            EXPECT_TRUE(clock->waitForSleepers(std::exchange(sleeping, 1)));
            clock->advance(step);
        }
        return rt::blockOn(runtime, task.value());
    }
};

TEST_F(ExitFamily, ReachableIPv6AnswersFalseFor120SecondsAndCancelsTheOtherProbe) {
    auto probe = probes({Reply::reachable, Reply::unknown, Reply::unknown, 10ms, 1s, 0ms});
    EXPECT_FALSE(ask(probe, {10ms}));
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(controlCalls, 0);
    clock->advance(10s);
    EXPECT_FALSE(ask(probe));
    EXPECT_EQ(calls, 2) << "answered from the cache";
    clock->advance(111s);
    EXPECT_FALSE(ask(probe, {10ms}));
    EXPECT_EQ(calls, 4);
}

TEST_F(ExitFamily, BothIPv6RefusedAndIPv4WorkingIsIPv4OnlyFor30Seconds) {
    auto probe = probes({Reply::closed, Reply::closed, Reply::reachable});
    EXPECT_TRUE(ask(probe));
    EXPECT_EQ(controlCalls, 1);
    clock->advance(29s);
    EXPECT_TRUE(ask(probe));
    EXPECT_EQ(calls, 3);
    clock->advance(2s);
    EXPECT_TRUE(ask(probe));
    EXPECT_EQ(calls, 6) << "measured again after 30 s";
}

TEST_F(ExitFamily, UndecidedOutcomesAnswerFalseFor5Seconds) {
    struct Case {
        Script script;
        int controls;
    };
    for (const Case& c : {Case{{Reply::closed, Reply::closed, Reply::unknown}, 1},
                          Case{{Reply::closed, Reply::closed, Reply::closed}, 1},
                          Case{{Reply::closed, Reply::unknown, Reply::reachable}, 0},
                          Case{{Reply::unknown, Reply::unknown, Reply::reachable}, 0}}) {
        exit = std::make_shared<ExitAddressFamily>(runtime.executor(), ExitAddressFamily::Destinations(),
                                                   std::make_shared<PhysicalSelection>());
        calls = 0;
        controlCalls = 0;
        auto probe = probes(c.script);
        EXPECT_FALSE(ask(probe));
        EXPECT_EQ(controlCalls, c.controls);
        clock->advance(4s);
        EXPECT_FALSE(ask(probe));
        const int measured = calls;
        clock->advance(2s);
        EXPECT_FALSE(ask(probe));
        EXPECT_EQ(calls, measured * 2) << "measured again after 5 s";
    }
}

TEST_F(ExitFamily, ConcurrentQuestionsShareOneMeasurement) {
    auto probe = probes({Reply::closed, Reply::closed, Reply::reachable, 50ms, 50ms, 50ms});
    std::vector<rt::Task<bool>> askers;
    for (int i = 0; i < 5; ++i)
        askers.push_back(rt::spawn(runtime.executor(), exit->ipv4Only(probe)));
    clock->waitForSleepers(2);
    clock->advance(50ms);
    clock->waitForSleepers(1);
    clock->advance(50ms);
    for (auto& asker : askers)
        EXPECT_TRUE(rt::blockOn(runtime, asker.value()));
    EXPECT_EQ(calls, 3);
}

TEST_F(ExitFamily, CancelWhileMeasuringStillAnswersAndCachesTheShortLifetime) {
    auto probe = probes({Reply::closed, Reply::closed, Reply::reachable, 1s, 1s, 1s});
    auto first = rt::spawn(runtime.executor(), exit->ipv4Only(probe));
    auto second = rt::spawn(runtime.executor(), exit->ipv4Only(probe));
    ASSERT_TRUE(clock->waitForSleepers(2));
    rt::blockOn(runtime, exit->cancel());
    EXPECT_FALSE(rt::blockOn(runtime, first.value()));
    EXPECT_FALSE(rt::blockOn(runtime, second.value()));
    EXPECT_EQ(controlCalls, 0);
    clock->advance(4s);
    EXPECT_FALSE(ask(probe));
    EXPECT_EQ(calls, 2) << "cached for 5 s";
}

TEST_F(ExitFamily, DestinationThatIsNotAnAddressIsUnknownWithoutAConnection) {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "192.0.2.1";
    profile.peer.port = 443;
    EXPECT_EQ(rt::blockOn(runtime, ExitAddressFamily::probe(std::make_shared<PhysicalSelection>(), profile,
                                                            "dns.example", true)),
              Reply::unknown);
}

}  // namespace
