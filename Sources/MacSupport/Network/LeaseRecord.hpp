#pragma once

// Everything one core session has changed, or is about to change, in the host network: the tunnel interface and
// its split routes, the physical service's DNS servers, the system proxy takeover, the peer and scoped routes.
// The lease saves it to its journal before each change, and the watchdog or the next core restores the host
// from that journal alone, so its JSON form is a stored format. Decoding checks nothing; validate() is the gate
// every reader and writer of the journal passes.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "MacSupport/Network/PeerBypassRoute.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupport/Network/ScopedPhysicalRoute.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

struct LeaseRecord {
    std::int64_t schema = 1;
    std::int32_t ownerPID = 0;
    std::uint64_t ownerStart = 0;  // microseconds, as tv_process_start gives it
    std::string interface;         // the session's utun
    PhysicalPath physical;
    std::vector<std::string> previousDNS;
    std::vector<std::string> assignedDNS;
    std::vector<std::string> routes;  // split routes already added, each one of captureRoutes
    bool dnsPending = false;          // journaled just before the DNS servers change
    std::optional<ProxyLeaseRecord> proxy;
    std::optional<std::vector<PeerBypassRoute>> peerRoutes;
    std::optional<std::vector<ScopedPhysicalRoute>> physicalScopeRoutes;
    // Tunnel addresses whose packets are kept to the tunnel, each journaled before its guard is made.
    std::optional<std::vector<std::string>> sourceGuards;

    static constexpr std::string_view splitDNSv4 = "198.18.0.53";
    static constexpr std::string_view splitDNSv6 = "64:ff9b:1:7476::c612:35";
    static constexpr std::size_t peerLimit = 256;
    // The tunnel's own addresses, IPv4 first: the tunnel's, then its NAT64 half's.
    static constexpr std::array<std::string_view, 3> tunnelSources{"198.18.0.1", "fd42:7476::1",
                                                                   "64:ff9b:1:7476::c612:1"};

    LeaseRecord() = default;
    // A new record owned by this process: MacError invalid "LEASE" for an interface that is not "utunN" or more
    // than 16 previous servers / one that is not numeric. physical, assignedDNS and routes are left to validate().
    LeaseRecord(std::string interface, PhysicalPath physical, std::vector<std::string> previousDNS,
                std::vector<std::string> routes, bool dnsPending, std::vector<std::string> assignedDNS);

    // The full check, in order: PHYSICAL_PATH, LEASE, LEASE_SCHEMA, PROXY_LEASE (and the proxy lease's own),
    // PEER_ROUTES, PEER_ROUTE / PEER_GATEWAY, PHYSICAL_SCOPE_ROUTES, the scoped routes' own,
    // LEASE_SCHEMA for a source guard that is no tunnel address or is listed twice.
    // `resolvers`: the host context's public resolvers, the first of which a lease without split DNS assigns.
    void validate(const PublicResolvers& resolvers,
                  const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host()) const;

    // The public resolver capture assigns when split DNS is off: the first of the host context's public
    // resolvers (the installation's diagnostic resolvers), the one the self-check expects in global mode.
    static std::string publicResolver(const PublicResolvers& resolvers);
    // The three accepted assignedDNS lists.
    static std::array<std::vector<std::string>, 3> acceptedDNS(const PublicResolvers& resolvers);

    friend bool operator==(const LeaseRecord&, const LeaseRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(LeaseRecord, (),
                      (schema, ownerPID, ownerStart, interface, physical, previousDNS, assignedDNS, routes, dnsPending,
                       proxy, peerRoutes, physicalScopeRoutes, sourceGuards))

BOOST_DESCRIBE_STRUCT(PeerBypassRoute, (), (address, gateway, interface))
BOOST_DESCRIBE_STRUCT(ProxyPreferencesRecord, (), (serviceID, configuration))
BOOST_DESCRIBE_STRUCT(DesktopMirrorRecord, (), (uid, state, reason, previous, assigned))
BOOST_DESCRIBE_STRUCT(ProxyLeaseRecord, (), (previous, assigned, port, desktop))
BOOST_DESCRIBE_STRUCT(PhysicalPath::Defaults, (), (ipv4, ipv6))

// PhysicalPath keeps its fields private; a scoped route leaves `onLink` out unless it is true.
boost::json::value encodeJson(const PhysicalPath& path);
PhysicalPath decodeJson(const boost::json::value& value, json::Tag<PhysicalPath>);
boost::json::value encodeJson(const ScopedPhysicalRoute& route);
ScopedPhysicalRoute decodeJson(const boost::json::value& value, json::Tag<ScopedPhysicalRoute>);

}  // namespace tovek
