// The road's --recovery: the real core's line recovery over a fault relay (R1) and its path changes when a second
// uplink takes the default routes of "mac" (R2, R3), read from the core's status and events.

#include "Road/Road.hpp"

namespace tovek::road {

// The order counts: callers take the first line as the one behind the relay and the second as the
// one the core may move to. Only the address and port of the first point at the relay; its sni
// stays the VLESS server's own name. The second is picked from the catalogue by position, so a
// reordered catalogue changes what R1 falls back to.
std::vector<RoadLine> Road::recoveryLines() {
    const std::string relay = RoadRig::faultRelayAddress(0);
    return {
        {"vless-tls", "VLESS over TLS through the fault relay",
         "vless://" + std::string(RoadRig::lineUserId) + "@" + relay + ":" +
             std::to_string(RoadRig::faultRelayPort(RoadRig::vlessTLSPort)) +
             "?encryption=none&security=tls&type=tcp&sni=" + RoadRig::vlessName + "#VLESS-RELAY"},
        catalogue(nullptr)[2],
    };
}

// Carries both lines with the relayed one selected, so the core has somewhere to go when the relay
// drops it. The controller's C4 passes the relayed line alone.
TunnelPlan Road::recoveryPlan() {
    const auto lines = recoveryLines();
    return plan(lines, lines.front(), RoutingMode::global, "rig");
}

void Road::fetchThrough(const RoadLine& line, const std::string& what) {
    // The request count and the log watch are both taken before the fetch, so the checks after it
    // can tell this request from earlier ones.
    const std::size_t seen = rig_->originRequests().size();
    const LogWatch record(lineLog(line));
    // Without a fetched page there is no request to trace, so the two checks below are skipped.
    if (!report_.check(what + ": fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName)))) {
        return;
    }
    report_.check(
        what + ": the origin's client was gw",
        clientsCheck(originClients(seen, RoadRig::foreignName), {RoadRig::gatewayUplink, RoadRig::gatewayUplinkIPv6}));
    report_.check(what + ": " + line.title + " recorded the connection", lineRecord(line, record));
}

// Empty both when no reply came and when the reply carries an error. The polling callers go on
// asking after that, though R2 and R3 also count it as having left the connected phase.
std::optional<RuntimeStatus> Road::coreStatus(Session& session) {
    const auto answer = session.client->send(CoreRequest(CoreRequest::Command::status));
    if (!answer.reply || answer.reply->error) return std::nullopt;
    return answer.reply->status;
}

// The same status command as above, but with the session's attempt ID set, which brings the
// start's trace along. Empty without a reply or without an attempt in it.
std::optional<AttemptSnapshot> Road::attemptOf(Session& session) {
    CoreRequest request(CoreRequest::Command::status);
    request.attemptID = session.attempt;
    const auto answer = session.client->send(request);
    if (!answer.reply) return std::nullopt;
    return answer.reply->attempt;
}

// Counts over the whole event list, whatever the time of the events; a caller that wants only new
// ones subtracts a count taken earlier.
std::size_t Road::eventsOf(const RuntimeStatus& status, GuardEvent code) {
    return static_cast<std::size_t>(std::count_if(status.events.begin(), status.events.end(),
                                                  [code](const DiagnosticEvent& e) { return e.code == code; }));
}

std::string Road::describe(const std::optional<RuntimeStatus>& status) {
    if (!status) return "no status";
    std::string events;
    for (const auto& event : status->events)
        events += " " + json::encode(event.code);
    return "phase " + json::encode(status->phase) + ", active " + status->activeID.value_or("none") +
           ", last failure " + status->lastFailure.value_or("none") + ", events" + events;
}

// The first event in list order with this code at or after `since`, as seconds from it; empty if
// there is none. Older events of the same code are passed over.
std::optional<double> Road::eventAfter(const RuntimeStatus& status, GuardEvent code, Date since) {
    for (const auto& event : status.events) {
        if (event.code == code && event.time >= since) return event.time.secondsSince(since);
    }
    return std::nullopt;
}

void Road::relayDropStep() {
    checkInterrupt();
    const auto lines = recoveryLines();
    report_.step("R1 " + lines[0].title + ", " + lines[1].title + " beside it: the relay drops the line");
    Session& session = current_;
    if (connect(session) && start(session, recoveryPlan(), true, false)) {
        // Shows that the line carries traffic before the drop, so a later failure can be put down
        // to the relay.
        fetchThrough(lines[0], "before");
        // Idle from here: the core's own probe has to find the failure.
        const Date dropped = Date::now();
        rig_->setFaultRelay(0, "drop");
        std::optional<RuntimeStatus> last;
        const bool moved = waitFor(
            [&] {
                // Overwritten on every poll, so after a timeout it holds the latest answer for the
                // failure text, or nothing if that poll got none.
                last = coreStatus(session);
                return last && last->phase == RuntimePhase::connected && last->activeID == idOf(lines[1]);
            },
            120s);
        std::string failure;
        const auto failedAt = last ? eventAfter(*last, GuardEvent::healthFailed, dropped) : std::nullopt;
        const auto switchedAt = last ? eventAfter(*last, GuardEvent::switched, dropped) : std::nullopt;
        // The -1 stands for a missing event and never reaches a comparison: the first two branches
        // below catch a missing switch or failed check.
        const double disconnected = failedAt.value_or(-1);
        const double switched = switchedAt.value_or(-1);
        if (!moved || !switchedAt) {
            failure = "not on " + lines[1].title + " within 120 s of the drop; " + describe(last);
        } else if (!failedAt) {
            failure = "switched " + std::to_string(switched) + " s after the drop without a failed health check; " +
                      describe(last);
        } else if (disconnected < 30.0 || disconnected > 57.5) {
            // Both times count from the drop, but the switch is judged from the failed check. With
            // healthFailed at 41 s, a switch at 52 s passes (11 s) and one at 58 s fails (17 s).
            failure = "the health check failed the line " + std::to_string(disconnected) + " s after the drop";
        } else if (switched - disconnected > 15.0) {
            failure = "switched " + std::to_string(switched - disconnected) + " s after the failed check";
        } else if (eventsOf(*last, GuardEvent::switched) != 1) {
            // A core that went back and forth between the lines would have recorded more than one
            // switch.
            failure = std::to_string(eventsOf(*last, GuardEvent::switched)) + " switched events";
        }
        if (failedAt && switchedAt) {
            report_.note("healthFailed " + std::to_string(disconnected) + " s, switched " + std::to_string(switched) +
                         " s after the drop");
        }
        if (report_.check("the line failed 30 to 57.5 s after the drop, " + lines[1].title + " within 15 s of it",
                          failure)) {
            fetchThrough(lines[1], "after");
        }
    }
    stop(session);
    // R2 and R3 use the same relay, so it has to pass traffic again before they start.
    rig_->setFaultRelay(0, "pass");
    compareMac("mac as in its snapshot");
}

// Returns each match as "device gateway", such as "eth0 " and the gateway's address, with "-" for
// a missing part. It looks in all routing tables and takes the destination with or without "/32".
// Callers compare the whole list, so an extra route left on the old uplink fails as well.
std::vector<std::string> Road::routesTo(const std::string& destination) const {
    std::vector<std::string> found;
    const auto routes = json::parse(rig_->mac.ip({"-j", "route", "show", "table", "all"}));
    for (const auto& route : routes.as_array()) {
        const auto& object = route.as_object();
        const auto* dst = object.if_contains("dst");
        if (!dst || (dst->as_string() != destination && dst->as_string() != destination + "/32")) continue;
        const auto* dev = object.if_contains("dev");
        const auto* gateway = object.if_contains("gateway");
        found.push_back(std::string(dev ? dev->as_string().c_str() : "-") + " " +
                        (gateway ? gateway->as_string().c_str() : "-"));
    }
    return found;
}

void Road::uplinkSwitchStep(bool firstDown) {
    checkInterrupt();
    const auto lines = recoveryLines();
    const std::string relay = RoadRig::faultRelayAddress(0);
    report_.step(firstDown ? "R3 " + lines[0].title + ": eth0 goes down, a second uplink takes the default routes"
                           : "R2 " + lines[0].title + ": the default routes move to a second uplink");
    Session& session = current_;
    if (connect(session) && start(session, recoveryPlan(), true, false)) {
        fetchThrough(lines[0], "before");
        const std::vector<std::string> viaFirst = {"eth0 " + std::string(netns::MacGatewayLayout::gatewayAddress)};
        const std::vector<std::string> viaSecond = {"eth1 " + std::string(RoadRig::secondUplinkGateway)};
        const auto before = routesTo(relay);
        report_.check("the peer route to " + relay + " is via eth0",
                      before == viaFirst ? "" : "routes: " + json::encode(before));
        const auto initial = coreStatus(session);
        // Only growth over this count is judged, since the start itself may already have recorded
        // path changes.
        const std::size_t changesBefore = initial ? eventsOf(*initial, GuardEvent::pathChanged) : 0;
        // What the relay holds from eth0 as the uplink changes (the core's connection to the line's resolver
        // is long-lived): with eth0's cable pulled the relay never hears that those ended, so it keeps them.
        const auto heldBefore = rig_->tcpClientsOf(relay);
        const auto heldFromFirst = std::count_if(heldBefore.begin(), heldBefore.end(), [](const std::string& client) {
            return client != RoadRig::secondUplinkAddress;
        });
        rig_->useSecondUplink(firstDown);
        std::optional<RuntimeStatus> last;
        bool leftConnected = false;
        const bool changed = waitFor(
            [&] {
                last = coreStatus(session);
                // Stays set once a poll saw another phase or got no status, so a line that dropped
                // and came back still fails the check below.
                leftConnected = leftConnected || !last || last->phase != RuntimePhase::connected;
                // The event and the new route need not show at the same moment, so both must hold
                // in one poll.
                return last && eventsOf(*last, GuardEvent::pathChanged) > changesBefore && routesTo(relay) == viaSecond;
            },
            30s);
        // Whatever a second recovery would record has time to show.
        waitFor([] { return false; }, 3s);
        // Read again after the pause so that a late second change is counted: from 1 before, 2 now
        // passes and 3 is reported as "2 path changes".
        last = coreStatus(session);
        std::string failure;
        if (!changed || !last) {
            failure = "within 30 s: " + describe(last) + ", routes to the peer " + json::encode(routesTo(relay));
        } else if (eventsOf(*last, GuardEvent::pathChanged) != changesBefore + 1) {
            failure = std::to_string(eventsOf(*last, GuardEvent::pathChanged) - changesBefore) + " path changes";
        } else if (leftConnected || last->phase != RuntimePhase::connected || last->activeID != idOf(lines[0])) {
            failure = "the line did not stay: " + describe(last);
        }
        report_.check("one path change, the line stays, the peer route is via eth1", failure);
        // The host's physical recovery ran to its end once: one step in the start's trace.
        const auto trace = attemptOf(session);
        std::size_t recoveries = 0;
        if (trace) {
            for (const auto& event : trace->recent) {
                // Adds 1 for each recovery step that ended ok; steps with another outcome add
                // nothing.
                recoveries += event.step == TraceStep::physicalRecovery && event.outcome == TraceOutcome::ok;
            }
        }
        report_.check("one physical recovery in the core's trace",
                      !trace            ? "no trace in the status reply"
                      : recoveries == 1 ? ""
                                        : std::to_string(recoveries) + " recoveries:\n" + trace->report());
        fetchThrough(lines[0], "after");
        // A flow held open through the line (TUN mode takes every process of "mac"): its line connection is
        // one the relay holds, from eth1's address.
        rig_->mac.spawn({"sh", "-c",
                         "sleep 6 | socat - TCP:" + std::string(RoadRig::foreignSite) + ":" +
                             std::to_string(RoadRig::tcpEchoPort)});
        // The sleep keeps socat's input open for 6 s, longer than this wait of 5 s, so the flow
        // can still be there when the relay is asked.
        std::vector<std::string> clients;
        waitFor(
            [&] {
                clients = rig_->tcpClientsOf(relay);
                return !clients.empty();
            },
            5s);
        std::string others;
        std::ptrdiff_t fromFirst = 0;
        for (const auto& client : clients) {
            if (client == RoadRig::secondUplinkAddress) continue;
            others += " " + client;
            ++fromFirst;
        }
        // With eth0 down, as many other clients are allowed as the relay held before the switch:
        // if it held 2, then 2 pass and 3 fail. With eth0 still up, a single one fails.
        const bool onlyHeldOnes = firstDown && fromFirst <= heldFromFirst;
        report_.check("the relay's new clients are eth1's address", clients.empty() ? "the relay holds no connection"
                                                                    : others.empty() || onlyHeldOnes
                                                                        ? ""
                                                                        : "also:" + others);
    }
    stop(session);
    // The snapshot has the default routes on eth0, so they must be back before the comparison.
    rig_->useFirstUplink();
    compareMac("mac as in its snapshot (the default routes back on eth0)");
}

}  // namespace tovek::road
