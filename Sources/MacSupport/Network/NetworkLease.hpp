#pragma once

// The one object through which a core session changes the host network. Journal first: every change is added to
// the session's record and saved (to the lease journal, in the core) before the host network layer makes it, so
// a crash at any point leaves a journal that covers every change that may have been made. Restore works from a
// record alone (the watchdog's and the next core's too) and undoes only what the host still shows as the lease's.
//
// Every operation holds the lease's recursive lock from start to end, tool runs included; a failed capture's
// rollback re-enters it on the same thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"
#include "MacSupport/Network/ProxyLease.hpp"

namespace tovek {

class NetworkLease {
public:
    // Persists the record; given none, deletes it. May throw; called from any thread.
    using Save = std::function<void(const std::optional<LeaseRecord>&)>;

    static constexpr int minimumMTU = 1280;
    static constexpr int maximumMTU = 9000;

    // `resolvers`: the host context's public resolvers, the first of which a capture without split DNS assigns.
    NetworkLease(HostNetwork& host, ProxyPreferences& proxyPreferences, Save save, PublicResolvers resolvers = {});

    // Takes the host network over for TUN mode: the tunnel's addresses, the split routes through it, bypass
    // routes for the peers, the scoped physical routes, the tunnel's advertisement and the physical service's DNS
    // servers (the split-DNS pair, or the public resolver without split DNS), and a guard for each tunnel address
    // that keeps its packets to the tunnel while the routes come and go. MacError invalid "LEASE_STATE" (a
    // record already held, an MTU outside 1280...9000), "PEER_ROUTES" (over 256 distinct peers, or one not
    // numeric), "LEASE"; system "DNS_SNAPSHOT", "DNS_SNAPSHOT_FORMAT", "NETWORK_CONFIGURATION_<TOOL>_EXIT_<n>",
    // "PEER_ROUTE_ADD", "PHYSICAL_SCOPE_ALREADY_OWNED", "PHYSICAL_SCOPE_ADD_FAILED"; the layer's and the save's
    // errors. A failure once the record was first saved is rolled back before it is thrown.
    //
    // Without IPv6 in the kernel the IPv6 addresses and split halves are left out, and split DNS assigns
    // 198.18.0.53 alone.
    void capture(const std::string& interface, const PhysicalPath& physical, int mtu, bool splitDNS,
                 const std::vector<std::string>& peers);

    // Bypass routes for the peers not yet in the lease, planned on `physical` or the record's path (scoped once the
    // split routes are in). A peer of a family the path has no default route for is skipped. Not rolled back.
    void addPeers(const std::vector<std::string>& peers, const std::optional<PhysicalPath>& physical);

    // Undoes `given`, or the lease's own record: the proxy groups still ours, the DNS servers while the service
    // still has ours, the split routes (with removeRoutes), the peer and scoped routes and then the source guards
    // still ours (for a `given` record, a dead core's, after closing the sockets its tunnel carried). Then deletes
    // the journal. MacError system "NETWORK_RESTORE_PENDING" when something could not be undone or checked (the
    // record and journal stay); validation errors and errors that stopped it early pass on.
    void restore(const std::optional<LeaseRecord>& given, bool removeRoutes);

    // At the end of the session, while the tunnel is still captured: closes the sockets that hold a tunnel
    // address (the applications' connections it carries). A failure is traced and passed over.
    void closeTunnelSockets();

    // Points the HTTP and HTTPS proxies of the path's service at 127.0.0.1:port, journaled first; alone it makes a
    // record that claims no DNS change. MacError invalid "PROXY_LEASE_ACTIVE", "LEASE", the takeover's own
    // ("AUTHENTICATED_PROXY_ALREADY_CONFIGURED", "PROXY_PORT"); a failed write rolls the whole lease back.
    void captureProxy(const std::string& interface, const PhysicalPath& physical, int port);

    // Moves the scoped and peer routes to a new physical path once the split routes are in place: old routes are
    // deleted while still recorded, new ones recorded before they are added. The given peers are re-added first,
    // then the lease's earlier ones, up to 256 in all (MacError invalid "PEER_ROUTES" when the given ones alone
    // pass it or one is not numeric). An IPv6 peer on a path without IPv6 is left without a route. Nothing is
    // rolled back; the record lists every route that may exist.
    void rebindPhysicalRoutes(const PhysicalPath& physical, const std::vector<std::string>& peers);

    // The desktop user whose proxy settings follow a system proxy takeover (the serve session's owner, Linux).
    void mirrorDesktopOf(std::optional<std::uint32_t> uid);

    // How many more peers the lease takes.
    std::size_t peerRoomLeft() const;

    std::optional<LeaseRecord> record() const;

    // The split-DNS servers capture assigns, the ones the core's split DNS answers on.
    static const std::vector<std::string>& dns();

private:
    void addPhysicalScopeRoute(const ScopedPhysicalRoute& route);  // lock held, record set
    void closeTunnelSockets(const std::vector<std::string>& addresses);
    void rollback();

    HostNetwork& host_;
    ProxyPreferences& proxyPreferences_;
    Save save_;
    const PublicResolvers resolvers_;
    mutable std::recursive_mutex lock_;
    std::unique_ptr<TunnelAdvertisement> advertisement_;
    std::optional<LeaseRecord> record_;
    std::optional<std::uint32_t> desktopOwner_;
};

}  // namespace tovek
