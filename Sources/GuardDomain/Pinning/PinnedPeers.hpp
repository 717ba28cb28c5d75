#pragma once

// Line addresses pinned for a session. Once the tunnel captures the machine's traffic, a line's host
// name can no longer be resolved through the system resolver (the answer could come through the
// tunnel, and a later answer could differ from the address the core routed around the tunnel). So
// the core host resolves each line host once, over the physical interface, and runs a plan in which
// every candidate's peer host is that numeric address, with the host name kept as the TLS server
// name. A candidate whose host has no pinned address cannot be used in the running session: it
// needs a reconnect.
//
// Nothing here keeps state about lines: the host-to-address map ("known") belongs to the core host,
// which passes it in and merges what comes back. Keys are peer hosts exactly as the plan writes them
// (no case folding); values are numeric addresses in their usual text form.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Pinning/PeerResolvers.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

using KnownAddresses = std::map<std::string, std::string>;

// Says, from any thread, whether the caller's operation was abandoned.
using AbandonedCheck = std::function<bool()>;

// How one line host becomes one address: normally a DNS lookup over the physical interface; tests
// put their own in front.
class PeerHostLookup {
public:
    virtual ~PeerHostLookup() = default;
    // The address text of a host name that passed the name check, or the lookup's GuardError.
    virtual rt::Awaitable<std::string> address(std::string host) = 0;
};

// The lookup of line hosts: PhysicalDNS asking the resolvers of its source (the system's
// resolv.conf when none is given) for the families the host's selection says the physical network
// carries, taking the first address.
class PhysicalPeerLookup final : public PeerHostLookup {
public:
    explicit PhysicalPeerLookup(PhysicalSelectionPtr selection,
                                std::shared_ptr<PeerResolverSource> resolvers = nullptr);
    rt::Awaitable<std::string> address(std::string host) override;

private:
    PhysicalSelectionPtr selection_;
    std::shared_ptr<PeerResolverSource> resolvers_;
};

struct PinnedPlan {
    TunnelPlan plan;
    KnownAddresses known;
};

struct PinnedCatalogue {
    std::vector<TunnelCandidate> candidates;
    KnownAddresses known;
};

class PinnedPeers {
public:
    PinnedPeers() = delete;

    static constexpr auto resolutionLimit = std::chrono::seconds(5);
    static constexpr auto catalogueLimit = std::chrono::seconds(18);
    static constexpr std::size_t catalogueBatch = 6;

    // An IPv4 literal (dotted quad) or an IPv6 literal.
    static bool numeric(std::string_view host) noexcept;

    // The address of one host. A numeric host is its own answer and nothing else happens. A host that
    // is not a valid domain name (ChinaRules::domain) fails with GuardError invalid profile before
    // anything is sent; otherwise the host, as written, is looked up within 5 s on the monotonic
    // clock: "PEER_DNS_TIMEOUT" when that passes, "PEER_DNS" when the lookup fails (recorded as a
    // failed peerDNS step on the current attempt trace, with its cause), rt::CancellationError when
    // the task is cancelled.
    static rt::Awaitable<std::string> resolve(std::string host, std::shared_ptr<PeerHostLookup> lookup);

    // The plan for a session: the selected line's host is resolved afresh (the map is not consulted
    // for it) and entered into a copy of `known`; then every candidate is pinned against that map in
    // plan order, those that cannot be pinned left out, and the plan (version 1, same selection,
    // policy and validateInitialCandidate) validated. Cancellation (the task's, or `cancelled`
    // answering true) is checked before and after the resolution. Fails with invalid profile when
    // the selected id names no candidate, and passes on the resolution's and validation's errors.
    static rt::Awaitable<PinnedPlan> resolve(TunnelPlan plan, KnownAddresses known, AbandonedCheck cancelled,
                                             std::shared_ptr<PeerHostLookup> lookup);

    // The candidates of a catalogue, pinned: the distinct peer hosts missing from `known` are
    // resolved in ascending text order, 6 at a time, batch after batch; no batch starts once 18 s
    // (monotonic) have passed since the call began. A host that fails stays unresolved and its
    // candidates are left out. Fails only with a cancellation, checked before each batch and after
    // the last.
    static rt::Awaitable<PinnedCatalogue> resolveCatalogue(TunnelPlan plan, KnownAddresses known,
                                                           AbandonedCheck cancelled,
                                                           std::shared_ptr<PeerHostLookup> lookup);

    // The plan pinned against `addresses` without resolving: the first candidate that cannot be
    // pinned ends it with GuardError server "NEW_PEER_RECONNECT_REQUIRED"; validateInitialCandidate
    // is dropped; the plan's validation error is passed on.
    static TunnelPlan applying(const TunnelPlan& plan, const KnownAddresses& addresses);

    // The lookup of a host context: its pinnedLookup, else a PhysicalPeerLookup asking its
    // peerResolvers.
    static std::shared_ptr<PeerHostLookup> lookupOf(const HostContext& context);

private:
    // The candidate with the peer host replaced by its address (the known value, or the host itself
    // when numeric), "sni" set to the host unless already present, and no local gateway port.
    // GuardError server "NEW_PEER_RECONNECT_REQUIRED" when there is no numeric address for it.
    static TunnelCandidate pin(const TunnelCandidate& candidate, const KnownAddresses& addresses);
    static std::vector<TunnelCandidate> pinAll(const std::vector<TunnelCandidate>& candidates,
                                               const KnownAddresses& addresses);
};

}  // namespace tovek
