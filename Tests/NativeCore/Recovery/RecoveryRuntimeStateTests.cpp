// The recovery runtime's construction, its default probes, measurements and factory, and its error classes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "Recovery/RecoveryTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::recoverytest {
namespace {

using namespace std::chrono_literals;
using testsupport::thrownCode;

// The plan is checked while the runtime is being constructed, so a selectedID that names no
// candidate already throws out of rig.make() and no start is needed to see the refusal.
TEST(RecoveryRuntimeConstruction, RefusesAPlanThatDoesNotValidate) {
    RecoveryRig rig;
    rig.plan.selectedID = "missing";
    EXPECT_EQ(thrownCode([&] { rig.make(); }), "invalidProfile");
}

// A continued runtime takes over the history of the one before it (events, attempt count, last
// failure) but begins a new run: the phase goes back to starting and a pending manual resume is
// dropped.
TEST(RecoveryRuntimeConstruction, StartsFromAFreshOrThePreviousStatusWithoutPublishing) {
    RecoveryRig rig;
    auto fresh = rig.make();
    EXPECT_EQ(fresh->status().phase, RuntimePhase::starting);
    EXPECT_TRUE(fresh->status().events.empty());
    EXPECT_FALSE(fresh->status().latencyMs.has_value());
    EXPECT_EQ(fresh->status().requiresManualResume, false);

    // The previous status holds values that must survive and values that must not, each different
    // from a fresh one, so the assertions can tell a copied field from a reset one. For example, 4
    // attempts are kept while requiresManualResume goes from true to false.
    RuntimeStatus previous(RuntimePhase::recovering, "a", 80.0, {});
    previous.record(GuardEvent::healthFailed);
    previous.recoveryAttempts = 4;
    previous.lastFailure = "PROXY_PATH_UNVERIFIED";
    previous.requiresManualResume = true;
    RecoveryRuntime::Options options = rig.options();
    options.previous = previous;
    // The options get their own copy of the previous status before they are moved in, so the local
    // one is still intact for the comparisons below.
    RuntimeUnderTest continued(rig.runtime.executor(), std::move(options), {});
    EXPECT_EQ(continued.status().phase, RuntimePhase::starting);
    EXPECT_EQ(continued.status().requiresManualResume, false);
    EXPECT_EQ(continued.status().events, previous.events);
    EXPECT_EQ(continued.status().recoveryAttempts, 4);
    EXPECT_EQ(continued.status().lastFailure, "PROXY_PATH_UNVERIFIED");
    EXPECT_TRUE(rig.persisted.empty());
}

// The two classifications are independent, and the table has a row for each combination: busy is
// only retryable, an invalid profile only needs local action, the local network permission is
// both, and a refused authentication is neither.
TEST(RecoveryRuntimeErrors, RetryAndLocalActionClasses) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
        bool localAction;
    };
    // The argument is taken by value with its own type, so the runtime_error row reaches the
    // classifiers as a foreign exception and not as a GuardError.
    auto of = [](auto e) { return std::make_exception_ptr(e); };
    const Case cases[] = {
        {"busy", of(GuardError::busy()), true, false},
        {"a server code", of(GuardError::server("PROXY_PATH_UNVERIFIED")), true, false},
        {"local network permission", of(GuardError::server("LOCAL_NETWORK_PERMISSION_REQUIRED")), true, true},
        {"authentication refused", of(GuardError::server("HY2_AUTH_REJECTED")), false, false},
        {"unsupported protocol", of(GuardError::unsupportedProtocol("xhttp")), false, true},
        {"invalid profile", of(GuardError::invalidProfile()), false, true},
        {"invalid credentials", of(GuardError::invalidCredentials()), false, true},
        {"session expired", of(GuardError::sessionExpired()), false, true},
        {"missing rules", of(GuardError::missingRules()), false, true},
        {"untrusted origin", of(GuardError::untrustedOrigin()), true, false},
        {"another error type", of(std::runtime_error("boom")), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeRecoveryRuntime::isRetryableStartupError(c.error), c.retryable);
        EXPECT_EQ(NativeRecoveryRuntime::requiresLocalAction(c.error), c.localAction);
    }
}

// Both ways of probing, the candidate measurement and the periodic probe, must end in the injected
// function. Its 42 comes back as the latency, and no session is attached although the line is a
// Hysteria 2 one.
TEST(RecoveryRuntimeProbes, AnInjectedProbeMeasuresEveryLineAndIgnoresThePeriodicTimeOut) {
    RecoveryRig rig;
    std::vector<std::string> probed;
    // The profile is a by-value parameter, so the coroutine frame owns it for as long as the probe
    // runs.
    rig.injections.probe = [&](TunnelProfile profile) -> rt::Awaitable<double> {
        probed.push_back(profile.peer.protocol);
        co_return 42.0;
    };
    auto runtime = rig.make();
    auto hysteria = rig.plan.candidate("b")->profile;
    auto measured = rig.block(runtime->measureCandidate()(hysteria));
    EXPECT_EQ(measured->latency, 42.0);
    EXPECT_FALSE(measured->hasSession());
    EXPECT_EQ(rig.block(runtime->periodicProbe()(hysteria, 0.001)), 42.0);
    // Two entries mean that each of the two calls above reached the injected probe exactly once.
    EXPECT_EQ(probed, (std::vector<std::string>{"hysteria2", "hysteria2"}));
}

// The profile keeps its port as a wider integer, so the range has to be checked before it is
// narrowed. Cut to sixteen bits, -1 would become 65535, 65536 would become 0 and 70000 would
// become 4464, and the measurement would go to a wrong port instead of failing.
TEST(RecoveryRuntimeProbes, AWarmMeasurementRefusesAPortOutsideSixteenBits) {
    RecoveryRig rig;
    auto runtime = rig.make();
    for (int port : {-1, 65536, 70000}) {
        SCOPED_TRACE(port);
        TunnelProfile profile = rig.plan.candidate("b")->profile;
        profile.peer.port = port;
        EXPECT_EQ(thrownCode(rig.runtime, runtime->measureCandidate()(profile)), "invalidProfile");
    }
}

// A UDP port on loopback that reads and never answers: a Hysteria 2 server that does not respond.
struct SilentUDP {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentUDP() {
        // The zeroed address leaves the port at 0, which makes bind choose a free one, so tests
        // running side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
        // getsockname reads the buffer size from here and overwrites the address with the bound
        // one, which is the only way to learn the chosen port.
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~SilentUDP() { ::close(fd); }
};

// The limit is checked from both sides on the manual clock: still running at 9.9 s, ended at 9.9 +
// 0.1 = 10 s. No real time is spent waiting.
TEST(RecoveryRuntimeProbes, AWarmMeasurementOfASilentServerTimesOutAfterTenSeconds) {
    auto clock = std::make_shared<rt::ManualClock>();
    // Driven from this thread only: after poll() every started task is waiting, on the socket or the clock.
    rt::Runtime runtime({.ioThreads = 0, .timeSource = clock});
    SilentUDP server;
    TunnelProfile profile = line("b", "hysteria2").profile;
    profile.peer.host = "127.0.0.1";
    profile.peer.port = server.port;
    auto measure = NativeRecoveryRuntime::measurement(nullptr, NativeRecoveryRuntime::defaultProbe(HostContext()),
                                                      runtime.executor(), nullptr, PublicResolvers(),
                                                      std::make_shared<PhysicalSelection>());
    auto measuring = rt::spawn(runtime.executor(), measure(profile));

    // With no I/O threads the spawned task moves only when this thread polls. It has to reach its
    // wait before the clock advances, or the 9.9 s could pass before the limit is set.
    runtime.ioContext().poll();
    clock->advance(9900ms);
    runtime.ioContext().poll();
    EXPECT_FALSE(measuring.isFinished());
    clock->advance(100ms);
    EXPECT_EQ(thrownCode(runtime, measuring.value()), "PROBE_TIMEOUT");
}

// The test keeps its own reference to the session, so releasing the measurement does not destroy
// it. The refusal to connect therefore shows an explicit close and not just a dropped pointer.
TEST(RecoveryRuntimeProbes, AReleasedMeasurementClosesTheSessionItStillHolds) {
    rt::Runtime runtime({.ioThreads = 0});
    auto session = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1", 443,
                                           "line.example", "secret");
    auto measured = std::make_shared<CandidateMeasurement>(12.0, session, runtime.executor());
    measured.reset();
    // A closed session refuses to connect at once.
    EXPECT_EQ(thrownCode(runtime, session->connect()), "HY2_SESSION_STATE");
}

TEST(RecoveryRuntimeFactory, TheDefaultFactoryNeedsRulesOnlyForARulesLine) {
    RecoveryRig rig;
    auto factory = NativeRecoveryRuntime::defaultFactory(rig.runtime.executor(), nullptr, HostContext());
    // Yields "none" only if the engine could be built and also stopped without ever being started;
    // an exception from the factory skips the stop.
    auto build = [&](const std::string& mode) {
        return thrownCode([&] {
            auto engine = factory(
                line("a", "vless", mode).profile, [](ByteView) {}, [] {});
            rig.block(engine->stop());
        });
    };
    EXPECT_EQ(build("rules"), "missingRules");
    EXPECT_EQ(build("global"), "none");
}

}  // namespace
}  // namespace tovek::recoverytest
