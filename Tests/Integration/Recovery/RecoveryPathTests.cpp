// A physical path change on the road rig: "mac" has two uplinks, the first goes away while an election runs, and
// the test plays the core host's path monitor: networkUnavailable(), the sockets' interface moves to eth1,
// pathChanged(). What the old path measured no longer counts, and the runtime goes on over the new uplink.

#include "Recovery/RecoveryRig.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

class RecoveryPath : public RecoveryRig {
protected:
    void buildNamespaces() override {
        RecoveryRig::buildNamespaces();
        if (HasFatalFailure() || IsSkipped()) return;
        rig->addSecondUplink(*run);
    }

    // The TCP connections "mac" holds established toward `address`, as ss lists them.
    std::size_t establishedFromMac(const std::string& address) const {
        const auto listed = rig->mac.run({"ss", "-Htn", "state", "established", "dst", address}, 5s);
        std::size_t count = 0;
        for (char c : listed.out)
            count += c == '\n';
        return count;
    }

    // As the core host does when its monitor reports a change, in two halves.
    void networkUnavailable() {
        auto body = [this]() -> rt::Awaitable<void> {
            recovery->networkUnavailable();
            co_return;
        };
        rt::blockOn(*runtime, recovery->onRuntime(std::move(body)));
    }
    void selectSecondUplink() {
        rig->useSecondUplink(true);
        netns::NetnsEntry inside(rig->mac);
        const NetworkInterface eth{"eth1", ::if_nametoindex("eth1"), NetworkInterface::Type::wiredEthernet};
        context.physical->select(eth, eth, eth);
    }

    template <class Condition>
    static bool within(std::chrono::milliseconds bound, Condition done) {
        const auto deadline = RigClock::now() + bound;
        while (!done()) {
            if (RigClock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

// Business reads on line "a" fail and its recheck fails: the election measures "b", whose relay holds the
// handshake. Then eth0 goes down: networkUnavailable() cancels the election at once (its measurement's connection
// closes), eth1 is selected, pathChanged(). The old batch's recovery does not come back; the idle clock and the
// outage age start again on the new path, so "a", still dropped, is left only 30 s after a failed probe there;
// the election then moves to "b", which the relay now serves, and a new flow goes through it with "gw" seeing
// eth1's address.
TEST_F(RecoveryPath, APathChangeCancelsTheElectionAndTheOutageStartsAgainOnTheNewUplink) {
    startRecovery({vless("a", relayA), vless("b", relayB)});
    connectedAndProbed("a");
    // A flow through "a" whose next read gets no answer.
    netns::test::Socket flow = openEchoFlow();
    ASSERT_FALSE(HasFailure());

    rig->setFaultRelay(relayA, "drop");
    rig->setFaultRelay(relayB, "drop");
    ASSERT_TRUE(sendHello(flow));
    // The batch, the failed recheck, then the election's measurement of "b", held by its relay.
    const auto unavailable = storedWhen(
        [](const RuntimeStatus& s) {
            return s.phase == RuntimePhase::recovering && s.lastFailure == "PROXY_PATH_UNAVAILABLE";
        },
        60s);
    ASSERT_TRUE(unavailable) << statusesText();
    const std::string relayBAddress = RoadRig::faultRelayAddress(relayB);
    ASSERT_TRUE(within(5s, [&] { return establishedFromMac(relayBAddress) >= 1; }))
        << "no measurement of b in flight\n"
        << statusesText() << rig->mac.run({"ss", "-tnap"}, 5s).out;

    rig->mac.setDown("eth0");
    networkUnavailable();
    // Cancelled and awaited: the measurement's socket is closed well before its 10 s time-out.
    EXPECT_TRUE(within(2s, [&] { return establishedFromMac(relayBAddress) == 0; })) << statusesText();
    selectSecondUplink();
    rig->setFaultRelay(relayB, "pass");
    // A measurement that had lived on would now end on a dead socket; give it time to show.
    std::this_thread::sleep_for(3s);
    const double changed = seconds();
    // What "gw" still holds of the old path: the cancelled measurement's connections, whose close never arrived.
    const auto stale = rig->tcpClientsOf(relayBAddress);
    rt::blockOn(*runtime, recovery->pathChanged());
    const auto snapshot = status();
    ASSERT_FALSE(snapshot.events.empty());
    EXPECT_EQ(snapshot.events.back().code, GuardEvent::pathChanged);
    EXPECT_EQ(snapshot.activeID, "a");

    // The line stays captured, so nothing is checked at once: the first probe waits out the idle time again.
    const auto firstProbe = probeWhen([changed](const Recording::Probe& p) { return p.at >= changed; }, 20s);
    ASSERT_TRUE(firstProbe) << statusesText();
    EXPECT_GE(*firstProbe - changed, 9.0) << statusesText();
    const auto disconnected = storedWhen(
        [](const RuntimeStatus& s) {
            return s.phase == RuntimePhase::recovering && s.lastFailure == "PROXY_PATH_UNVERIFIED";
        },
        90s);
    ASSERT_TRUE(disconnected) << statusesText();
    // The outage began with the first failed probe on the new path, not before the change.
    const auto lastFailedProbe = recording.read([&](const Recording& r) {
        double last = 0;
        for (const auto& p : r.probes) {
            if (!p.failure.empty() && p.at >= changed && p.ended <= *disconnected) last = std::max(last, p.ended);
        }
        return last;
    });
    EXPECT_GE(lastFailedProbe - *firstProbe, 30.0) << statusesText();
    EXPECT_LE(lastFailedProbe - *firstProbe, 34.0) << statusesText();
    // Nothing of the old batch: between the change and the disconnect no recovery, no election's verdict.
    EXPECT_FALSE(recording.read([&](const Recording& r) {
        for (const auto& s : r.stored) {
            if (s.at > *unavailable && s.at < *disconnected && !s.status.events.empty() &&
                (s.status.events.back().code == GuardEvent::noAlternative ||
                 s.status.events.back().code == GuardEvent::switched)) {
                return true;
            }
        }
        return false;
    })) << statusesText();

    const auto switched =
        storedWhen([](const RuntimeStatus& s) { return s.phase == RuntimePhase::connected && s.activeID == "b"; }, 60s);
    ASSERT_TRUE(switched) << statusesText();
    expectFetchThroughTheLine();
    // The relay in front of "b" sees the second uplink's address as the client of every new connection: the
    // line's connection of a flow held open.
    netns::test::Socket held = openEchoFlow();
    auto clients = rig->tcpClientsOf(relayBAddress);
    for (const auto& old : stale) {
        EXPECT_EQ(old, RoadRig::macAddress);
        if (auto at = std::find(clients.begin(), clients.end(), old); at != clients.end()) clients.erase(at);
    }
    ASSERT_FALSE(clients.empty());
    for (const auto& client : clients)
        EXPECT_EQ(client, RoadRig::secondUplinkAddress);
    EXPECT_EQ(recording.read([](const Recording& r) { return r.routes; }), std::vector<std::string>{"routes true"});
}

}  // namespace
}  // namespace tovek

#endif
