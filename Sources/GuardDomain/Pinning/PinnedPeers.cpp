/*
 * Replaces the host names in a tunnel plan by numeric addresses. Single hosts go through
 * `resolve`, which wraps a replaceable lookup with a time limit and checks its answer; the plan
 * and catalogue calls build on it, add the answers to the caller's map and then pin candidates
 * from that map. Pinning itself does no network work, so a host must be in the map, or be numeric
 * already, before it is pinned. The map is passed in and returned by value, so no state is shared
 * between calls.
 */
#include "GuardDomain/Pinning/PinnedPeers.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"

namespace tovek {
namespace {

// The predicate may be empty, in which case only the task's own cancellation counts. Both end in
// the same exception, so callers cannot tell them apart.
void checkAbandoned(const AbandonedCheck& cancelled) {
    rt::throwIfCancelled();
    if (cancelled && cancelled()) {
        throw rt::CancellationError{};
    }
}

GuardError timedOut() { return GuardError::server(code::PEER_DNS_TIMEOUT); }

TraceCause traceCause(const std::optional<PlatformCause>& cause) {
    if (!cause) {
        return TraceCause{};
    }
    switch (cause->domain) {
        case PlatformCause::Domain::posix:
            return TraceCause{TraceDomain::posix, cause->number, std::nullopt};
        case PlatformCause::Domain::dns:
            return TraceCause{TraceDomain::dns, cause->number, std::nullopt};
        case PlatformCause::Domain::tls:
            return TraceCause{TraceDomain::tls, cause->number, std::nullopt};
        default:
            return TraceCause{};
    }
}

// One host of a catalogue batch: any failure but the task's cancellation simply leaves it out.
rt::Awaitable<std::optional<std::string>> addressOrNothing(std::string host, std::shared_ptr<PeerHostLookup> lookup) {
    try {
        co_return co_await PinnedPeers::resolve(std::move(host), std::move(lookup));
    } catch (...) {
        co_return std::nullopt;  // a cancellation is caught again after the batch
    }
}

}  // namespace

PhysicalPeerLookup::PhysicalPeerLookup(PhysicalSelectionPtr selection, std::shared_ptr<PeerResolverSource> resolvers)
    : selection_(std::move(selection)),
      resolvers_(resolvers ? std::move(resolvers) : std::make_shared<ResolvConfResolvers>()) {}

// Needs a selection, which is dereferenced here. The resolver list is read anew for each host, so
// a replaced list counts from the next host on.
rt::Awaitable<std::string> PhysicalPeerLookup::address(std::string host) {
    PhysicalDNSRequest request;
    request.host = std::move(host);
    request.resolvers = resolvers_->resolvers();
    request.families = selection_->defaultFamilies();
    request.physical = selection_;
    request.limit = PinnedPeers::resolutionLimit;
    auto addresses = co_await PhysicalDNS::lookup(std::move(request));
    // `front()` relies on the lookup throwing rather than returning an empty list.
    co_return addresses.front().to_string();
}

bool PinnedPeers::numeric(std::string_view host) noexcept { return isNumericAddress(host); }

std::shared_ptr<PeerHostLookup> PinnedPeers::lookupOf(const HostContext& context) {
    if (context.pinnedLookup) return context.pinnedLookup;
    return std::make_shared<PhysicalPeerLookup>(context.physical, context.peerResolvers);
}

rt::Awaitable<std::string> PinnedPeers::resolve(std::string host, std::shared_ptr<PeerHostLookup> lookup) {
    if (numeric(host)) {
        co_return host;
    }
    if (!ChinaRules::domain(host)) {
        throw GuardError::invalidProfile();
    }
    auto trace = AttemptTrace::current();
    const std::int64_t start = trace ? trace->uptimeMs() : 0;
    auto asked = lookup->address(std::move(host));
    std::string address;
    try {
        // This limit also holds for a lookup that sets none of its own. Passing `timedOut` makes
        // expiry a GuardError, which the handler below sees but does not record, since its code is
        // not "PEER_DNS".
        address = co_await rt::withTimeout(resolutionLimit, std::move(asked), timedOut);
    } catch (const GuardError& error) {
        if (trace && error.serverCode() == "PEER_DNS") {
            trace->record(TraceStep::peerDNS, TraceOutcome::failed, start, traceCause(error.cause()));
        }
        throw;
    }
    // Checks the answer of whichever lookup was used: text that is not an address would otherwise
    // reach the map and the pinned plan.
    if (!numeric(address)) {
        throw GuardError::invalidProfile();
    }
    co_return address;
}

TunnelCandidate PinnedPeers::pin(const TunnelCandidate& candidate, const KnownAddresses& addresses) {
    const std::string& host = candidate.profile.peer.host;
    std::string address;
    // A map entry comes before the host's own text, so even a numeric host takes the mapped value
    // if there is one.
    if (auto known = addresses.find(host); known != addresses.end()) {
        address = known->second;
    } else if (numeric(host)) {
        address = host;
    } else {
        throw GuardError::server(code::NEW_PEER_RECONNECT_REQUIRED);
    }
    if (!numeric(address)) {
        throw GuardError::server(code::NEW_PEER_RECONNECT_REQUIRED);
    }
    TunnelCandidate pinned = candidate;
    TunnelProfile::Peer& peer = pinned.profile.peer;
    // An "sni" option that the plan already has is kept. `host` refers to the original candidate,
    // not the copy, so it still holds the name after the copy's host is replaced.
    peer.options.try_emplace("sni", host);  // the line's TLS server name stays its host name
    peer.host = std::move(address);
    peer.localGatewayPort.reset();
    return pinned;
}

std::vector<TunnelCandidate> PinnedPeers::pinAll(const std::vector<TunnelCandidate>& candidates,
                                                 const KnownAddresses& addresses) {
    std::vector<TunnelCandidate> pinned;
    for (const auto& candidate : candidates) {
        try {
            pinned.push_back(pin(candidate, addresses));
        } catch (const GuardError&) {
            // not pinnable within this session: left out
        }
    }
    return pinned;
}

rt::Awaitable<PinnedPlan> PinnedPeers::resolve(TunnelPlan plan, KnownAddresses known, AbandonedCheck cancelled,
                                               std::shared_ptr<PeerHostLookup> lookup) {
    checkAbandoned(cancelled);
    const TunnelCandidate* selected = plan.candidate(plan.selectedID);
    if (!selected) {
        throw GuardError::invalidProfile();
    }
    // Copied, because the string is later moved into the map as its key while the plan is still
    // needed.
    std::string host = selected->profile.peer.host;
    std::string address = co_await resolve(host, std::move(lookup));
    // Overwrites an older entry, so the fresh address wins for every candidate with this host. As
    // `resolve` returns only numeric text, the selected candidate can always be pinned below.
    known.insert_or_assign(std::move(host), std::move(address));
    checkAbandoned(cancelled);
    TunnelPlan pinned;
    pinned.version = 1;
    pinned.selectedID = plan.selectedID;
    pinned.candidates = pinAll(plan.candidates, known);
    pinned.policy = plan.policy;
    pinned.validateInitialCandidate = plan.validateInitialCandidate;
    pinned.validate();
    co_return PinnedPlan{std::move(pinned), std::move(known)};
}

rt::Awaitable<PinnedCatalogue> PinnedPeers::resolveCatalogue(TunnelPlan plan, KnownAddresses known,
                                                             AbandonedCheck cancelled,
                                                             std::shared_ptr<PeerHostLookup> lookup) {
    std::set<std::string> missing;  // distinct, in ascending text order
    for (const auto& candidate : plan.candidates) {
        // Known hosts keep their address and are not asked again. A numeric host missing from the
        // map goes through as well and comes back as itself without a query.
        if (!known.contains(candidate.profile.peer.host)) {
            missing.insert(candidate.profile.peer.host);
        }
    }
    const std::vector<std::string> hosts(missing.begin(), missing.end());
    // Monotonic: a change of the wall clock must neither cut the catalogue short nor stretch it.
    const rt::Instant deadline = rt::now() + catalogueLimit;
    for (std::size_t first = 0; first < hosts.size(); first += catalogueBatch) {
        checkAbandoned(cancelled);
        // Checked only between batches, so a running batch finishes: one started just before 18 s
        // can take another 5 s, about 23 s in all. With 14 hosts the batches hold 6, 6 and 2.
        if (rt::now() >= deadline) {
            break;
        }
        std::size_t end = std::min(hosts.size(), first + catalogueBatch);
        std::vector<rt::Awaitable<std::optional<std::string>>> batch;
        for (std::size_t i = first; i < end; ++i) {
            batch.push_back(addressOrNothing(hosts[i], lookup));
        }
        auto answers = co_await rt::all(std::move(batch));
        for (std::size_t i = first; i < end; ++i) {
            // Answers are matched to hosts by position: with `first` at 6, host 8 takes answer 2.
            // An empty answer leaves the map as it was.
            if (auto& answer = answers[i - first]) {
                known.insert_or_assign(hosts[i], std::move(*answer));
            }
        }
    }
    // A cancellation during the last batch was turned into empty answers; without this check it
    // would pass as a short catalogue.
    checkAbandoned(cancelled);
    // Braces evaluate from left to right, so pinning reads `known` before it is moved away.
    co_return PinnedCatalogue{pinAll(plan.candidates, known), std::move(known)};
}

TunnelPlan PinnedPeers::applying(const TunnelPlan& plan, const KnownAddresses& addresses) {
    TunnelPlan pinned;
    pinned.version = 1;
    pinned.selectedID = plan.selectedID;
    for (const auto& candidate : plan.candidates) {
        // Calls `pin` directly, not `pinAll`: here a candidate without an address must stop the
        // call instead of silently dropping out of the plan.
        pinned.candidates.push_back(pin(candidate, addresses));
    }
    pinned.policy = plan.policy;
    pinned.validateInitialCandidate.reset();
    pinned.validate();
    return pinned;
}

}  // namespace tovek
