// The line-recovery rig: the real recovery runtime with the real packet engine on a TUN in "mac", every
// line of the plan reached through a fault relay in "gw" (so a test can make a line's path fail), the health
// probes asking the rig's probe resolver, `persist` and `routes` recording fakes. Timings run on the real clock
// and are checked within windows.

#pragma once

#include <gtest/gtest.h>

#include <boost/describe/enum_to_string.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
#include "Smoke/Sockets.hpp"

namespace tovek {

using netns::RoadRig;
using namespace std::chrono_literals;
using RigClock = std::chrono::steady_clock;

// What the host saw: every stored status and every periodic probe, stamped in seconds since the test began, the
// calls of `routes`, and the TCP resets written to the TUN.
struct Recording {
    struct Stored {
        double at;
        RuntimeStatus status;
    };
    struct Probe {
        double at;
        std::string host;
        double ended = 0;
        bool passed = false;
        std::string failure;  // the error, once the probe failed
    };
    mutable std::mutex lock;
    std::vector<Stored> stored;
    std::vector<Probe> probes;
    std::vector<std::string> routes;
    std::atomic<int> resets{0};
    std::atomic<int> engines{0};  // built by the factory

    template <class Read>
    auto read(Read reading) const {
        std::lock_guard guard(lock);
        return reading(*this);
    }
};

// The lines chain to the rig's test CA, which this process trusts through the system's CA file: it takes a mount
// namespace of its own while it is still one thread, in which each rig binds its CA over that file.
inline const bool privateMounts = netns::RoadRig::privateMountNamespace();

// A packet written to the TUN that is an IPv4 or IPv6 TCP segment with RST.
inline bool isReset(ByteView packet) {
    if (packet.size() < 20) return false;
    const int version = packet[0] >> 4;
    std::size_t offset = 0;
    if (version == 4 && packet[9] == 6) {
        offset = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    } else if (version == 6 && packet.size() >= 40 && packet[6] == 6) {
        offset = 40;
    } else {
        return false;
    }
    return packet.size() >= offset + 14 && (packet[offset + 13] & 0x04) != 0;
}

class RecoveryRig : public netns::NetnsTest {
protected:
    static constexpr int relayA = 0;  // in front of line "a"
    static constexpr int relayB = 1;  // in front of the other lines

    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run, netns::RoadRigOptions{.reality = false, .doh = false, .faultRelays = 2});
        tun.emplace(rig->tunInMac("utun8"));
        ASSERT_TRUE(privateMounts) << "no mount namespace of its own";
        rig->trustCAInThisProcess();
        netns::NetnsEntry inside(rig->mac);
        const NetworkInterface eth{"eth0", ::if_nametoindex("eth0"), NetworkInterface::Type::wiredEthernet};
        context.physical->select(eth, eth, eth);
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
    }
    void TearDown() override {
        if (recovery) rt::blockOn(*runtime, recovery->stop(true));
        reading = false;
        if (reader.joinable()) reader.join();
        if (HasFailure() && rig) {
            std::cerr << "statuses:\n"
                      << statusesText() << "fault relay b:\n"
                      << rig->processOutput("fault-relay-1") << "\nhysteria:\n"
                      << RoadRig::readFile(rig->folder() / "hysteria.out") << "\n";
        }
        recovery.reset();
        if (runtime) {
            runtime->stop();
            runtime->join();
        }
        runtime.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    // VLESS over TLS (v2ray): a path that drops shows as a TLS handshake that never ends. (Over plain VLESS the
    // request goes out unanswered, which reads the same as a health target that does not answer.)
    static TunnelCandidate vless(std::string id, int relay) {
        TunnelCandidate candidate;
        candidate.id = std::move(id);
        candidate.groupID = "g";
        candidate.profile.mtu = 1500;
        candidate.profile.peer.protocol = "vless";
        candidate.profile.peer.host = RoadRig::faultRelayAddress(relay);
        candidate.profile.peer.port = RoadRig::faultRelayPort(RoadRig::vlessTLSPort);
        candidate.profile.peer.credential = RoadRig::lineUserId;
        candidate.profile.peer.options = {{"security", "tls"}, {"sni", RoadRig::vlessName}};
        candidate.profile.route.mode = "rules";
        return candidate;
    }
    static TunnelCandidate hysteria(std::string id, int relay) {
        TunnelCandidate candidate = vless(std::move(id), relay);
        candidate.profile.peer.protocol = "hysteria2";
        candidate.profile.peer.port = RoadRig::faultRelayPort(RoadRig::hysteriaPort);
        candidate.profile.peer.credential = RoadRig::hysteriaCredential;
        candidate.profile.peer.options = {{"sni", RoadRig::hysteriaName}};
        return candidate;
    }

    // Starts the runtime on `candidates` (the first one selected) with the monitor on, and the TUN's reader.
    void startRecovery(std::vector<TunnelCandidate> candidates) {
        TunnelPlan plan;
        plan.selectedID = candidates.front().id;
        plan.candidates = std::move(candidates);
        if (shapePlan) shapePlan(plan);
        RecoveryRuntime::Options options;
        options.plan = plan;
        options.context.publicResolvers = context.publicResolvers;
        options.context.physical = context.physical;
        options.activity = ProxyReadActivity::create(*runtime);
        // A plan that validates its selected line before admitting it, and the watchdog kept for the test.
        if (validateSelectedFirst) options.plan.validateInitialCandidate = true;
        activity = options.activity;
        const int fd = tun->fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        options.emit = [this, fd](ByteView packet) {
            if (isReset(packet)) ++recording.resets;
            (void)!::write(fd, packet.data(), packet.size());
        };
        options.persist = [this](const RuntimeStatus& status) {
            std::lock_guard guard(recording.lock);
            recording.stored.push_back({seconds(), status});
        };
        options.routes = [this](bool capture) -> rt::Awaitable<void> {
            {
                std::lock_guard guard(recording.lock);
                recording.routes.push_back(capture ? "routes true" : "routes false");
            }
            co_return;
        };
        options.retireProxyFlows = []() -> rt::Awaitable<void> { co_return; };
        const auto executor = runtime->executor();
        options.factory = [this, executor, activity = options.activity](const TunnelProfile& profile, PacketOutput emit,
                                                                        std::function<void()> failure) {
            ++recording.engines;
            EngineRequest request{.profile = profile,
                                  .rules = ChinaRules(RoadRig::geoBundle()),
                                  .emit = std::move(emit),
                                  .failure = std::move(failure),
                                  .processUsage = nullptr,
                                  .proxyActivity = activity,
                                  .witness = nullptr};
            EngineSettings settings;
            settings.domesticResolvers = {RoadRig::domesticResolvers(), RoadRig::domesticResolversIPv6()};
            settings.proxiedResolverAddress = RoadRig::proxiedResolverAddress;
            settings.gateway = TemporaryGatewayHTTP::optionsOf(context);
            settings.publicResolvers = context.publicResolvers;
            settings.physical = context.physical;
            return engineBuilt(std::shared_ptr<RecoveryEngine>(
                NativeTunnelEngine::create(executor, std::move(request), std::move(settings))));
        };
        RecoveryInjections injections;
        // The real periodic probe, timed.
        injections.periodicProbe = [this](TunnelProfile profile, double timeout) -> rt::Awaitable<double> {
            std::size_t index = 0;
            {
                std::lock_guard guard(recording.lock);
                index = recording.probes.size();
                recording.probes.push_back({seconds(), profile.peer.host});
            }
            try {
                const double latency = co_await NativeRecoveryRuntime::defaultPeriodicProbe(
                    std::move(profile), timeout, context.publicResolvers, context.physical);
                std::lock_guard guard(recording.lock);
                recording.probes[index].passed = true;
                recording.probes[index].ended = seconds();
                co_return latency;
            } catch (const std::exception& error) {
                std::lock_guard guard(recording.lock);
                recording.probes[index].failure = error.what();
                recording.probes[index].ended = seconds();
                throw;
            }
        };
        recovery = std::make_shared<NativeRecoveryRuntime>(executor, std::move(options), std::move(injections));
        reader = std::thread([this] { read(); });
        rt::blockOn(*runtime, recovery->start(false, true));
    }

    // As the core host's utun reader: each batch goes to the engine the capture gate names, or nowhere.
    void read() {
        std::vector<Bytes> batch(NativeTunnelEngine::maximumBatch);
        const int fd = tun->fd();
        while (reading) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            if (netns::EngineOnTun::readBatch(fd, batch) == 0) continue;
            auto open = recovery->captureGate()->current();
            if (!open || !open->engine) continue;
            batch = rt::blockOn(*runtime, open->engine->inputBatch(std::move(batch)));
        }
    }

    // Engine wrapping (the sleep and switch-order scenarios): every engine the factory builds passes through
    // here, so a scenario can watch the runtime's calls on it.
    virtual std::shared_ptr<RecoveryEngine> engineBuilt(std::shared_ptr<RecoveryEngine> engine) { return engine; }

    // Open flows and handshakes (shared by the switch and sleep scenarios).
    // A TCP flow from "mac" through the line to the foreign site's echo, open after one echoed "hello" (reads time
    // out after 90 s); a failure is reported and the flow returned as it is.
    netns::test::Socket openEchoFlow() {
        netns::test::Socket flow = [&] {
            netns::NetnsEntry inside(rig->mac);
            return netns::test::openSocket(AF_INET, SOCK_STREAM);
        }();
        timeval timeout{90, 0};
        ::setsockopt(flow.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const auto target = netns::test::endpoint(RoadRig::foreignSite, RoadRig::tcpEchoPort);
        netns::test::check(::connect(flow.fd(), target.address(), target.length), "connect");
        EXPECT_TRUE(sendHello(flow));
        char echoed[5];
        EXPECT_EQ(::recv(flow.fd(), echoed, sizeof echoed, MSG_WAITALL), 5);
        return flow;
    }

    // The handshakes the Hysteria 2 server completed, from its log.
    std::size_t hysteriaHandshakes() const {
        const std::string log = rig->processOutput("hysteria");
        std::size_t count = 0;
        for (auto at = log.find("handshake completed"); at != std::string::npos;
             at = log.find("handshake completed", at + 1))
            ++count;
        return count;
    }

    double seconds() const { return std::chrono::duration<double>(RigClock::now() - began).count(); }

    RuntimeStatus status() { return rt::blockOn(*runtime, recovery->snapshot()); }

    // Waits up to `limit` for a stored status that satisfies `match`; its time, or nullopt.
    std::optional<double> storedWhen(const std::function<bool(const RuntimeStatus&)>& match,
                                     std::chrono::seconds limit) {
        const auto deadline = RigClock::now() + limit;
        while (true) {
            auto found = recording.read([&](const Recording& r) -> std::optional<double> {
                for (const auto& s : r.stored) {
                    if (match(s.status)) return s.at;
                }
                return std::nullopt;
            });
            if (found || RigClock::now() >= deadline) return found;
            std::this_thread::sleep_for(100ms);
        }
    }
    static std::function<bool(const RuntimeStatus&)> lastEvent(GuardEvent event) {
        return [event](const RuntimeStatus& s) { return !s.events.empty() && s.events.back().code == event; };
    }
    // Waits up to `limit` for a recorded probe that satisfies `match`; when it began, or nullopt.
    std::optional<double> probeWhen(const std::function<bool(const Recording::Probe&)>& match,
                                    std::chrono::seconds limit) {
        const auto deadline = RigClock::now() + limit;
        while (true) {
            auto found = recording.read([&](const Recording& r) -> std::optional<double> {
                for (const auto& p : r.probes) {
                    if (match(p)) return p.at;
                }
                return std::nullopt;
            });
            if (found || RigClock::now() >= deadline) return found;
            std::this_thread::sleep_for(100ms);
        }
    }
    // Connected on `id` with its first idle probe passed.
    void connectedAndProbed(const std::string& id) {
        ASSERT_TRUE(storedWhen(lastEvent(GuardEvent::connected), 15s)) << statusesText();
        ASSERT_TRUE(probeWhen([](const Recording::Probe& p) { return p.passed; }, 15s)) << statusesText();
        EXPECT_EQ(status().activeID, id);
    }
    bool everStored(RuntimePhase phase) const {
        return recording.read([phase](const Recording& r) {
            return std::any_of(r.stored.begin(), r.stored.end(),
                               [phase](const Recording::Stored& s) { return s.status.phase == phase; });
        });
    }

    std::string statusesText() const {
        return recording.read([](const Recording& r) {
            std::string text;
            for (const auto& s : r.stored) {
                text += std::to_string(s.at) + " " + std::string(boost::describe::enum_to_string(s.status.phase, "?")) +
                        " active=" + s.status.activeID.value_or("-") + " event=" +
                        (s.status.events.empty() ? std::string("-")
                                                 : boost::describe::enum_to_string(s.status.events.back().code, "?")) +
                        " failure=" + s.status.lastFailure.value_or("-") + "\n";
            }
            for (const auto& p : r.probes) {
                text += "probe " + std::to_string(p.at) + " " + p.host +
                        (p.failure.empty() ? " ok\n" : " failed: " + p.failure + "\n");
            }
            return text;
        });
    }

    // A new flow from "mac" through the TUN fetches the foreign site, and the origin logs "gw" (a line server) as
    // the one who asked.
    void expectFetchThroughTheLine() {
        const std::size_t before = rig->originRequests().size();
        const auto fetched = rig->mac.run(
            {"curl", "-sS", "--max-time", "15", "-o", "/dev/null", std::string("http://") + RoadRig::foreignSite + "/"},
            20s);
        EXPECT_TRUE(fetched.ok()) << fetched.describe();
        const auto requests = rig->originRequests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().client, RoadRig::gatewayUplink);
    }

    // Sends "hello" on a flow; whether all of it went.
    static bool sendHello(const netns::test::Socket& flow) {
        const std::string hello = "hello";
        return ::send(flow.fd(), hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    }

    RigClock::time_point began = RigClock::now();
    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<NativeRecoveryRuntime> recovery;
    Recording recording;
    std::atomic<bool> reading{true};
    std::thread reader;
    // The rig's settings: the probes' targets, the engines' exit families and gateway resolvers, and the
    // interface everything it builds binds to.
    const HostContext context = RoadRig::installationSettings().context();
    // Set before startRecovery: the plan validates its selected line first.
    bool validateSelectedFirst = false;
    // The business-read watchdog startRecovery made.
    std::shared_ptr<ProxyReadActivity> activity;

    // ---- plans shaped by a scenario, and late returns ----
    // Changes the plan startRecovery builds (its policy, validateInitialCandidate) before the runtime sees it.
    std::function<void(TunnelPlan&)> shapePlan;
    struct LineBack {
        double outageBegan;  // the first probe after the drop began
        double back;         // the relay passed again
    };
    // Line "a" of "a" and "b", connected and probed; its relay drops until `after` seconds into the outage, then
    // passes again, and a probe passes within 12 s: the probe in flight (the relay passes what it held) or a later
    // one. Nullopt, with the failure added, when the outage or the passing probe does not come.
    std::optional<LineBack> lineBackInItsOutage(double after) {
        startRecovery({vless("a", relayA), vless("b", relayB)});
        connectedAndProbed("a");
        const double dropped = seconds();
        rig->setFaultRelay(relayA, "drop");
        const auto outageBegan = probeWhen([dropped](const Recording::Probe& p) { return p.at > dropped; }, 15s);
        if (!outageBegan) {
            ADD_FAILURE() << "no probe after the drop";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(*outageBegan + after - seconds()));
        rig->setFaultRelay(relayA, "pass");
        const double back = seconds();
        const auto passedAgain =
            probeWhen([outageBegan](const Recording::Probe& p) { return p.passed && p.at >= *outageBegan; }, 30s);
        if (!passedAgain) {
            ADD_FAILURE() << "no probe passed after the relay did";
            return std::nullopt;
        }
        EXPECT_LE(*passedAgain, back + 12) << statusesText();
        return LineBack{*outageBegan, back};
    }
    // At `when` (seconds since the test began): never recovering, one engine, connected on "a".
    void expectStillOnTheLineAt(double when) {
        std::this_thread::sleep_for(std::chrono::duration<double>(when - seconds()));
        EXPECT_FALSE(everStored(RuntimePhase::recovering)) << statusesText();
        EXPECT_EQ(recording.engines.load(), 1);
        const auto now = status();
        EXPECT_EQ(now.phase, RuntimePhase::connected);
        EXPECT_EQ(now.activeID, "a");
    }
    // Waits up to 90 s for the line in use to be given up: recovering with "PROXY_PATH_UNVERIFIED"; when, or nullopt.
    std::optional<double> outageGivenUp() {
        return storedWhen(
            [](const RuntimeStatus& s) {
                return s.phase == RuntimePhase::recovering && s.lastFailure == "PROXY_PATH_UNVERIFIED";
            },
            90s);
    }
    // A status whose events (the newest 48) hold `event`.
    static std::function<bool(const RuntimeStatus&)> holdsEvent(GuardEvent event) {
        return [event](const RuntimeStatus& s) {
            return std::any_of(s.events.begin(), s.events.end(),
                               [event](const DiagnosticEvent& e) { return e.code == event; });
        };
    }
    bool everEvent(GuardEvent event) const {
        return recording.read([match = holdsEvent(event)](const Recording& r) {
            return std::any_of(r.stored.begin(), r.stored.end(),
                               [&match](const Recording::Stored& s) { return match(s.status); });
        });
    }
    // Waits up to `limit` for a status stored after `after` (seconds since the test began) that satisfies `match`;
    // its time, or nullopt.
    std::optional<double> storedAfter(double after, const std::function<bool(const RuntimeStatus&)>& match,
                                      std::chrono::seconds limit) {
        const auto deadline = RigClock::now() + limit;
        while (true) {
            auto found = recording.read([&](const Recording& r) -> std::optional<double> {
                for (const auto& s : r.stored) {
                    if (s.at > after && match(s.status)) return s.at;
                }
                return std::nullopt;
            });
            if (found || RigClock::now() >= deadline) return found;
            std::this_thread::sleep_for(100ms);
        }
    }
};

}  // namespace tovek
