/*
 * Takes over routes, name servers and proxy settings for a tunnel and puts them back. Routes,
 * source guards, DNS and proxy changes are entered in record_ and passed to save_ before the host
 * is touched, so restore can undo a step whose outcome is unknown. capture and captureProxy undo
 * through rollback, which runs restore, when a step fails; rebindPhysicalRoutes moves the physical
 * routes of a live capture to another path. Methods that hold lock_ call others that take it again
 * on the same thread, so the lock has to be a recursive one.
 */
#include "MacSupport/Network/NetworkLease.hpp"

#include <algorithm>
#include <set>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/DesktopProxyMirror.hpp"

namespace tovek {

namespace {

// Entries 1 and 2 of tunnelSources are IPv6, so capture assigns them only when the device can
// carry IPv6. A prefix of 126 leaves two host bits, four addresses; 128 covers the one address
// alone.
constexpr std::string_view tunIPv6Address = LeaseRecord::tunnelSources[1];
constexpr int tunIPv6Prefix = 126;
constexpr std::string_view tunNAT64Address = LeaseRecord::tunnelSources[2];
constexpr int tunNAT64Prefix = 128;

TraceCause exitCause(Status status) { return TraceCause{.domain = TraceDomain::exit, .number = status}; }

// Runs one change of the host as a trace step: a throw (outcome unknown) is traced and passed on; a failed
// status is traced and returned.
template <class Change>
Status traced(TraceStep step, Change&& change) {
    // Taken before the change, so the traced step covers the whole run of the tool, failures
    // included.
    const std::int64_t start = systemUptimeMilliseconds();
    Status status = 0;
    try {
        status = change();
    } catch (...) {
        // There may be no current attempt, in which case nothing is traced; the exception still
        // reaches the caller unchanged.
        if (auto trace = AttemptTrace::current()) trace->failure(step, std::current_exception(), start);
        throw;
    }
    if (status != 0) {
        if (auto trace = AttemptTrace::current()) trace->record(step, TraceOutcome::failed, start, exitCause(status));
    }
    return status;
}

// A change that must succeed: a failed status becomes "NETWORK_CONFIGURATION_<tool>_EXIT_<status>".
template <class Change>
void checked(TraceStep step, std::string_view tool, Change&& change) {
    // A throw from the change passes through untouched; only a nonzero status is converted. For
    // example, tool "ROUTE" with status 2 gives NETWORK_CONFIGURATION_ROUTE_EXIT_2.
    if (const Status status = traced(step, std::forward<Change>(change)); status != 0) {
        throw MacError::system(configurationFailure(tool, status));
    }
}

bool ipv6Prefix(std::string_view prefix) { return prefix.find(':') != std::string_view::npos; }

}  // namespace

// Built once on first use. The order matters: restore compares the servers it reads with the
// assigned list as a whole, element by element.
const std::vector<std::string>& NetworkLease::dns() {
    static const std::vector<std::string> servers{std::string(LeaseRecord::splitDNSv4),
                                                  std::string(LeaseRecord::splitDNSv6)};
    return servers;
}

// save_ is the journal writer: it gets the full record before each recorded change, and an empty
// optional once everything has been undone.
NetworkLease::NetworkLease(HostNetwork& host, ProxyPreferences& proxyPreferences, Save save, PublicResolvers resolvers)
    : host_(host), proxyPreferences_(proxyPreferences), save_(std::move(save)), resolvers_(std::move(resolvers)) {}

// Returns a copy made under the lock, so the caller's view doesn't change while the lease goes on.
std::optional<LeaseRecord> NetworkLease::record() const {
    std::lock_guard guard(lock_);
    return record_;
}

// Takes the whole tunnel lease. Everything up to the first save_ only checks, reads, or prepares
// the tunnel device, so a throw there needs no rollback; from the try block on, a failure undoes
// what was recorded.
void NetworkLease::capture(const std::string& interface, const PhysicalPath& physical, int mtu, bool splitDNS,
                           const std::vector<std::string>& peers) {
    std::lock_guard guard(lock_);
    // One lease at a time: an existing record, even one a failed restore left behind, refuses a
    // new capture. Both MTU limits are themselves allowed.
    if (record_ || mtu < minimumMTU || mtu > maximumMTU) throw MacError::invalid(code::LEASE_STATE);
    // Duplicates are folded before the limit is applied, so the same peer given twice counts once.
    const std::set<std::string> distinct(peers.begin(), peers.end());
    if (distinct.size() > LeaseRecord::peerLimit ||
        !std::all_of(distinct.begin(), distinct.end(), [](const auto& peer) { return validNumericAddress(peer); })) {
        throw MacError::invalid(code::PEER_ROUTES);
    }
    const std::int64_t start = systemUptimeMilliseconds();

    const auto reading = host_.readDNS(physical.service());
    if (reading.failure) {
        if (auto trace = AttemptTrace::current()) {
            trace->record(TraceStep::dnsSnapshot, TraceOutcome::failed, start, exitCause(*reading.failure));
        }
        throw MacError::system(code::DNS_SNAPSHOT);
    }
    std::vector<std::string> previous;
    // One line that isn't a numeric address discards the whole reading, since a partial list could
    // not restore the old state. An empty reading passes this test and is judged by the next
    // check.
    if (std::all_of(reading.lines.begin(), reading.lines.end(),
                    [](const auto& line) { return validNumericAddress(line); })) {
        previous = reading.lines;
    }
    // An empty list is accepted only when the host says no servers are set; otherwise the old
    // servers would be lost on restore.
    if (previous.empty() && !reading.noneSet) throw MacError::system(code::DNS_SNAPSHOT_FORMAT);

    // The tunnel device is ours alone and goes with the core, so making IPv6 usable on it needs no journal.
    const auto ipv6 = host_.enableIPv6(interface);
    // An empty optional is not a failure: it means no IPv6 on the device, and the IPv6 addresses,
    // guards and prefixes below are then skipped.
    if (ipv6 && *ipv6 != 0) throw MacError::system(configurationFailure("IFCONFIG", *ipv6));
    std::vector<std::string> assigned;
    if (!splitDNS) {
        // Without split DNS a single public resolver is assigned; with it, the IPv6 server joins
        // the list only if the device carries IPv6.
        assigned = {LeaseRecord::publicResolver(resolvers_)};
    } else if (ipv6) {
        assigned = dns();
    } else {
        assigned = {std::string(LeaseRecord::splitDNSv4)};
    }
    // Created before the first journaled change. It starts without routes, and each later step
    // adds its own entry before it acts.
    record_ = LeaseRecord(interface, physical, std::move(previous), {}, false, std::move(assigned));
    save_(record_);

    try {
        // Runs while the record still has no split routes, so addPeers plans with an unscoped
        // lookup; once those routes exist, lookups have to be scoped to the physical interface.
        addPeers(peers, std::nullopt);
        for (const auto& route : ScopedPhysicalRoute::planned(physical, host_))
            addPhysicalScopeRoute(route);
        checked(TraceStep::addressV4, "IFCONFIG", [&] { return host_.addressIPv4(interface, mtu); });
        if (ipv6) {
            checked(TraceStep::addressV6, "IFCONFIG",
                    [&] { return host_.addressIPv6(interface, std::string(tunIPv6Address), tunIPv6Prefix); });
            checked(TraceStep::addressV6, "IFCONFIG",
                    [&] { return host_.addressIPv6(interface, std::string(tunNAT64Address), tunNAT64Prefix); });
        }
        // Before the first route into the tunnel, so no socket ever holds a tunnel address without its guard.
        for (const auto source : LeaseRecord::tunnelSources) {
            if (ipv6Prefix(source) && !ipv6) continue;
            if (!record_->sourceGuards) record_->sourceGuards.emplace();
            // Recorded and saved before the rules are added, so a guard that was only half made is
            // still found and removed by restore.
            record_->sourceGuards->emplace_back(source);
            save_(record_);
            checked(TraceStep::routeAdd, "ROUTE",
                    [&] { return host_.addTunnelSourceGuard(std::string(source), interface); });
        }
        // The split routes pull traffic into the tunnel, so they come after the peer bypasses and
        // scoped routes that keep physical traffic reachable.
        for (const auto prefix : captureRoutes) {
            if (ipv6Prefix(prefix) && !ipv6) continue;
            record_->routes.emplace_back(prefix);
            save_(record_);
            checked(TraceStep::routeAdd, "ROUTE", [&] { return host_.addSplitRoute(std::string(prefix), interface); });
        }
        advertisement_ = host_.advertise(interface, record_->assignedDNS);
        // Set before the write: if the write fails midway, restore still reads the servers and
        // puts the old ones back if ours are in place.
        record_->dnsPending = true;
        save_(record_);
        checked(TraceStep::dnsApply, "NETWORKSETUP",
                [&] { return host_.writeDNS(physical.service(), record_->assignedDNS); });
    } catch (...) {
        // Held before rollback runs, so the caller gets the error that stopped the capture and not
        // one from the cleanup.
        const auto error = std::current_exception();
        if (auto trace = AttemptTrace::current()) trace->failure(TraceStep::captureTUN, error, start);
        rollback();
        std::rethrow_exception(error);
    }
}

// Can join a running tunnel lease or start a record of its own. A failure rolls back the entire
// record, not just the proxy part.
void NetworkLease::captureProxy(const std::string& interface, const PhysicalPath& physical, int port) {
    std::lock_guard guard(lock_);
    if (record_ && record_->proxy) throw MacError::invalid(code::PROXY_LEASE_ACTIVE);
    const auto previous = proxyPreferences_.snapshot(physical);
    ProxyLeaseRecord takeover(previous, port);
    // Prepared before the record is saved, so the journal already holds the desktop's state when
    // apply changes it.
    if (desktopOwner_) takeover.desktop = DesktopProxyMirror::prepare(host_, *desktopOwner_, takeover);
    // A lease of the proxy alone gets a record without routes, which is what makes
    // rebindPhysicalRoutes return early for it.
    if (!record_) record_ = LeaseRecord(interface, physical, {}, {}, false, dns());
    record_->proxy = takeover;
    save_(record_);
    const std::int64_t start = systemUptimeMilliseconds();
    try {
        proxyPreferences_.write(previous.serviceID, takeover.assigned);
        // The mirror's status is published only after apply has returned, so a throw from apply
        // doesn't report a mirror.
        if (takeover.desktop) {
            DesktopProxyMirror::apply(host_, *takeover.desktop);
            proxyPreferences_.mirrorStatus(previous.serviceID, takeover.desktop);
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (auto trace = AttemptTrace::current()) trace->failure(TraceStep::captureProxy, error, start);
        rollback();
        std::rethrow_exception(error);
    }
}

// Only a later captureProxy reads this owner; a proxy lease already taken keeps the desktop state
// in its record. An empty value turns mirroring off for later captures.
void NetworkLease::mirrorDesktopOf(std::optional<std::uint32_t> uid) {
    std::lock_guard guard(lock_);
    desktopOwner_ = uid;
}

std::size_t NetworkLease::peerRoomLeft() const {
    std::lock_guard guard(lock_);
    // Counts recorded routes, not requested peers: a peer that needed no route takes no room. The
    // subtraction is guarded because an unsigned difference would wrap.
    const std::size_t held = record_ && record_->peerRoutes ? record_->peerRoutes->size() : 0;
    return held >= LeaseRecord::peerLimit ? 0 : LeaseRecord::peerLimit - held;
}

// Replaces scoped routes first and peer routes second, each as delete, save, add. It does not roll
// back: on a throw the record still lists what may remain on the host, for restore to handle.
void NetworkLease::rebindPhysicalRoutes(const PhysicalPath& physical, const std::vector<std::string>& peers) {
    std::lock_guard guard(lock_);
    // Nothing to move without a record or without split routes.
    if (!record_ || record_->routes.empty()) return;
    const std::set<std::string> given(peers.begin(), peers.end());
    if (given.size() > LeaseRecord::peerLimit ||
        !std::all_of(given.begin(), given.end(), [](const auto& peer) { return validNumericAddress(peer); })) {
        throw MacError::invalid(code::PEER_ROUTES);
    }
    // The peers the caller needs now come first; earlier ones fill the room left.
    std::vector<std::string> order(given.begin(), given.end());
    std::set<std::string> earlier;
    if (record_->peerRoutes) {
        for (const auto& route : *record_->peerRoutes) {
            if (!given.count(route.address)) earlier.insert(route.address);
        }
    }
    // If the limit were 4, three given peers and two earlier ones would give the three plus the
    // first earlier address in text order; the other would lose its bypass.
    for (const auto& peer : earlier) {
        if (order.size() >= LeaseRecord::peerLimit) break;
        order.push_back(peer);
    }
    // Planned before any deletion, so a failed lookup leaves the old routes working.
    const auto planned = ScopedPhysicalRoute::planned(physical, host_);

    const auto oldScoped = record_->physicalScopeRoutes.value_or(std::vector<ScopedPhysicalRoute>{});
    for (auto route = oldScoped.rbegin(); route != oldScoped.rend(); ++route) {
        // A route that has vanished or belongs to someone else is skipped and simply drops out of
        // the record below.
        if (host_.scopedRouteState(*route) != RouteState::ours) continue;
        checked(TraceStep::restoreRoute, "ROUTE", [&] { return host_.deleteScopedRoute(*route); });
    }
    // The copy is saved first and moved into record_ afterwards, so if save_ throws, memory still
    // lists the old routes. The deletions come before this, so no route of ours goes unrecorded.
    auto next = *record_;
    next.physicalScopeRoutes.emplace();
    save_(next);
    record_ = std::move(next);
    for (const auto& route : planned)
        addPhysicalScopeRoute(route);

    const auto oldPeers = record_->peerRoutes.value_or(std::vector<PeerBypassRoute>{});
    for (const auto& route : oldPeers) {
        if (host_.peerRouteState(route) != RouteState::ours) continue;
        checked(TraceStep::restoreRoute, "ROUTE", [&] { return host_.deletePeerRoute(route); });
    }
    // Emptying the list also makes addPeers treat each peer below as new; otherwise it would skip
    // them as already known.
    next = *record_;
    next.peerRoutes.emplace();
    save_(next);
    record_ = std::move(next);

    const bool ipv6Scope = std::any_of(planned.begin(), planned.end(), [](const auto& route) { return route.ipv6(); });
    for (const auto& peer : order) {
        try {
            // One peer per call, so an IPv6 peer that the new path can't reach is skipped without
            // dropping the rest.
            addPeers({peer}, physical);
        } catch (const MacError& error) {
            // Skipped only when the planned scoped routes hold no IPv6 at all. If they do, a
            // missing IPv6 peer route is a real failure and passes on.
            if (error.code() == "PEER_PHYSICAL_ROUTE" && peer.find(':') != std::string::npos && !ipv6Scope) continue;
            throw;
        }
    }
}

// Swallows what restore throws so that its callers can rethrow the error that started the
// rollback.
void NetworkLease::rollback() {
    try {
        AttemptTrace::measure(TraceStep::cleanup, [&] { restore(std::nullopt, true); });
    } catch (...) {
        // What the rollback could not undo stays in the record and the journal for the next restore.
    }
}

// Adds bypass routes for peers not yet recorded. A failure partway leaves the earlier peers of the
// same call in place and recorded.
void NetworkLease::addPeers(const std::vector<std::string>& peers, const std::optional<PhysicalPath>& physical) {
    std::lock_guard guard(lock_);
    if (!record_) throw MacError::invalid(code::LEASE_STATE);
    std::set<std::string> known;
    if (record_->peerRoutes) {
        for (const auto& route : *record_->peerRoutes)
            known.insert(route.address);
    }
    std::set<std::string> fresh;
    for (const auto& peer : peers) {
        if (!known.count(peer)) fresh.insert(peer);
    }
    // The limit covers recorded and new peers together, and all new ones are checked before the
    // first is added.
    if (known.size() + fresh.size() > LeaseRecord::peerLimit ||
        !std::all_of(fresh.begin(), fresh.end(), [](const auto& peer) { return validNumericAddress(peer); })) {
        throw MacError::invalid(code::PEER_ROUTES);
    }
    const PhysicalPath path = physical ? *physical : record_->physical;
    // With split routes in place a plain lookup would lead into the tunnel, so planning must then
    // be bound to the physical interface.
    const bool scoped = !record_->routes.empty();
    for (const auto& peer : fresh) {  // a std::set walks in ascending text order
        std::optional<PeerBypassRoute> route;
        try {
            route = PeerBypassRoute::planned(peer, path, host_, scoped);
        } catch (const MacError& error) {
            const bool v6 = peer.find(':') != std::string::npos;
            // True only when the path's defaults are known and the peer's family has none: such a
            // peer can't be reached physically and is left out. With unknown defaults the error
            // passes on.
            const bool noDefault = path.defaults() && !(v6 ? path.defaults()->ipv6 : path.defaults()->ipv4);
            if (error.code() == "PEER_PHYSICAL_ROUTE" && noDefault) continue;
            throw;
        }
        // No route was planned for this peer, so nothing is recorded or added.
        if (!route) continue;
        auto next = *record_;
        if (!next.peerRoutes) next.peerRoutes.emplace();
        next.peerRoutes->push_back(*route);
        save_(next);
        record_ = std::move(next);
        // A nonzero status means the route was not added, so its entry is taken back. A throw
        // leaves the outcome open, and the entry stays so that restore looks for the route.
        if (host_.addPeerRoute(*route) != 0) {
            next = *record_;
            std::erase_if(*next.peerRoutes, [&](const auto& held) { return held.address == route->address; });
            save_(next);
            record_ = std::move(next);
            throw MacError::system(code::PEER_ROUTE_ADD);
        }
    }
}

// Same save-then-add order as addPeers: a failed status withdraws the entry, a throw keeps it.
void NetworkLease::addPhysicalScopeRoute(const ScopedPhysicalRoute& route) {
    const auto state = host_.scopedRouteState(route);
    // The kernel's connected route already serves this prefix, so none is added and none is
    // recorded for deletion.
    if (state == RouteState::onLink) return;
    // A marked route is already there before this lease added it; recording it again would confuse
    // whose it is. rebindPhysicalRoutes therefore deletes the old ones first.
    if (state == RouteState::ours) throw MacError::system(code::PHYSICAL_SCOPE_ALREADY_OWNED);
    auto next = *record_;
    if (!next.physicalScopeRoutes) next.physicalScopeRoutes.emplace();
    next.physicalScopeRoutes->push_back(route);
    save_(next);
    record_ = std::move(next);
    if (host_.addScopedRoute(route) != 0) {
        next = *record_;
        std::erase_if(*next.physicalScopeRoutes, [&](const auto& held) { return held.prefix == route.prefix; });
        save_(next);
        record_ = std::move(next);
        throw MacError::system(code::PHYSICAL_SCOPE_ADD_FAILED);
    }
}

void NetworkLease::closeTunnelSockets() {
    std::lock_guard guard(lock_);
    if (record_ && record_->sourceGuards) closeTunnelSockets(*record_->sourceGuards);
}

// Best effort: a failed status is traced but ignored, and a throw for one address doesn't keep the
// next from being tried.
void NetworkLease::closeTunnelSockets(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        try {
            traced(TraceStep::cleanup, [&] { return host_.closeTunnelSockets(address); });
        } catch (...) {
            // The sockets are the applications'; the guard cannot stay for them.
        }
    }
}

// Undoes a given record or, without one, the lease's own. Most failures only set pending and let
// later steps run. Each step first checks that the host still shows our change, so it can be
// repeated after a partial restore.
void NetworkLease::restore(const std::optional<LeaseRecord>& given, bool removeRoutes) {
    std::lock_guard guard(lock_);
    if (!given && !record_) return;
    const LeaseRecord record = given ? *given : *record_;
    // Checked before anything is changed: a record that fails validation throws here and the host
    // stays as it is.
    record.validate(resolvers_, host_.physicalPattern());
    bool pending = false;

    if (record.proxy) {
        const std::int64_t start = systemUptimeMilliseconds();
        try {
            const auto& service = record.proxy->previous.serviceID;
            const auto current = proxyPreferences_.read(service);
            // Computed from the current settings and not just copied from the old ones; the write
            // is skipped when the result equals what is already there.
            const auto restored = record.proxy->restoredConfiguration(current);
            if (!ProxyPreferencesRecord::equal(current, restored)) proxyPreferences_.write(service, restored);
            if (record.proxy->desktop && !DesktopProxyMirror::restore(host_, *record.proxy->desktop)) {
                throw MacError::system(code::PROXY_DESKTOP_MIRROR);
            }
            // Reached only when both the service and the desktop are restored; on a failure the
            // published status stays, like the record.
            proxyPreferences_.mirrorStatus(service, std::nullopt);
        } catch (...) {
            if (auto trace = AttemptTrace::current()) {
                trace->failure(TraceStep::restoreProxy, std::current_exception(), start);
            }
            pending = true;
        }
    }

    advertisement_.reset();

    if (record.dnsPending) {
        const std::int64_t start = systemUptimeMilliseconds();
        DNSReading reading;
        try {
            reading = host_.readDNS(record.physical.service());
        } catch (...) {
            if (auto trace = AttemptTrace::current()) {
                trace->failure(TraceStep::restoreDNS, std::current_exception(), start);
            }
            // A throw ends the restore here, with the routes untouched and the record kept; a
            // reported failure status only marks it pending and goes on.
            throw;
        }
        if (reading.failure) {
            if (auto trace = AttemptTrace::current()) {
                trace->record(TraceStep::restoreDNS, TraceOutcome::failed, start, exitCause(*reading.failure));
            }
            pending = true;
        } else if (reading.lines == record.assignedDNS) {
            // Written only when the servers read are exactly the assigned ones, in the same order.
            // With two assigned, finding just one of them counts as changed.
            if (traced(TraceStep::restoreDNS,
                       [&] { return host_.writeDNS(record.physical.service(), record.previousDNS); }) != 0) {
                pending = true;
            }
        }
        // Servers someone changed since are theirs now: left, and nothing is pending for them.
    }

    // With removeRoutes false the split routes are neither checked nor counted as pending, so the
    // record can still be cleared at the end.
    if (removeRoutes) {
        // Newest first, the reverse of capture, so the tunnel routes go before the physical ones
        // they were laid over.
        for (auto prefix = record.routes.rbegin(); prefix != record.routes.rend(); ++prefix) {
            if (host_.splitRouteState(*prefix, record.interface) != RouteState::ours) continue;
            if (traced(TraceStep::restoreRoute, [&] { return host_.deleteSplitRoute(*prefix, record.interface); }) !=
                0) {
                pending = true;
            }
        }
    }

    // Scoped and peer routes: a lookup or a delete that fails leaves that route pending and goes on.
    const auto undo = [&](auto&& state, auto&& remove) {
        // The lookup has its own try block: without knowing whose route it is, nothing is deleted
        // and the entry waits for the next restore.
        try {
            if (state() != RouteState::ours) return;
        } catch (...) {
            pending = true;
            return;
        }
        try {
            if (traced(TraceStep::restoreRoute, remove) != 0) pending = true;
        } catch (...) {
            pending = true;
        }
    };
    if (record.physicalScopeRoutes) {
        for (auto route = record.physicalScopeRoutes->rbegin(); route != record.physicalScopeRoutes->rend(); ++route) {
            undo([&] { return host_.scopedRouteState(*route); }, [&] { return host_.deleteScopedRoute(*route); });
        }
    }
    if (record.peerRoutes) {
        for (auto route = record.peerRoutes->rbegin(); route != record.peerRoutes->rend(); ++route) {
            undo([&] { return host_.peerRouteState(*route); }, [&] { return host_.deletePeerRoute(*route); });
        }
    }
    // Last, once nothing routes into the tunnel any more (the device may be gone already): a socket that still
    // holds a tunnel address is refused up to here. A dead core's tunnel ended with it: the sockets it carried are
    // closed first.
    if (given && record.sourceGuards) closeTunnelSockets(*record.sourceGuards);
    if (record.sourceGuards) {
        for (auto address = record.sourceGuards->rbegin(); address != record.sourceGuards->rend(); ++address) {
            undo([&] { return host_.tunnelSourceGuardState(*address); },
                 [&] { return host_.deleteTunnelSourceGuard(*address); });
        }
    }

    // Thrown only after the remaining steps have run. Record and journal stay complete, so the
    // next restore starts from the same list and skips what is no longer ours.
    if (pending) throw MacError::system(code::NETWORK_RESTORE_PENDING);
    // The journal is cleared before memory: if save_ throws, record_ is still there to retry with.
    save_(std::nullopt);
    record_.reset();
}

}  // namespace tovek
