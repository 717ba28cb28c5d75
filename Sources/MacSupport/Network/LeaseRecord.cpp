/*
 * Builds, checks and converts the record of what a session has done to the host network. A new
 * record takes its owner from the running process and checks just the interface and the previous
 * DNS servers; the full validation covers the rest, including the optional parts when present.
 * Decoding accepts values of the right JSON type without judging them, so a decoded record must be
 * validated before it is used. The hand-written conversions here serve the two types whose JSON
 * differs from their plain fields.
 */
#include "MacSupport/Network/LeaseRecord.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek {

namespace {

// Shared by the constructor and validate(), so a record refused at creation is refused from disk
// too. An empty list of servers passes, and so do 16.
void checkPrevious(const std::string& interface, const std::vector<std::string>& previousDNS) {
    if (!validUTunInterface(interface)) throw MacError::invalid(code::LEASE);
    if (previousDNS.size() > 16 || !std::all_of(previousDNS.begin(), previousDNS.end(),
                                                [](const auto& server) { return validNumericAddress(server); })) {
        throw MacError::invalid(code::LEASE);
    }
}

}  // namespace

LeaseRecord::LeaseRecord(std::string interface, PhysicalPath physical, std::vector<std::string> previousDNS,
                         std::vector<std::string> routes, bool dnsPending, std::vector<std::string> assignedDNS)
    : ownerPID(static_cast<std::int32_t>(::getpid())),
      ownerStart(tv_process_start(::getpid())),
      interface(std::move(interface)),
      physical(std::move(physical)),
      previousDNS(std::move(previousDNS)),
      assignedDNS(std::move(assignedDNS)),
      routes(std::move(routes)),
      dnsPending(dnsPending) {
    // `this->` matters: the parameters have the same names and were already moved from above, so
    // checking them would test emptied values.
    checkPrevious(this->interface, this->previousDNS);
}

std::string LeaseRecord::publicResolver(const PublicResolvers& resolvers) { return resolvers.ipv4Text(0); }

std::array<std::vector<std::string>, 3> LeaseRecord::acceptedDNS(const PublicResolvers& resolvers) {
    // validate() compares whole lists, so the order counts: the IPv6 split address before the IPv4
    // one matches none of the three.
    return {std::vector<std::string>{std::string(splitDNSv4), std::string(splitDNSv6)},
            std::vector<std::string>{std::string(splitDNSv4)}, std::vector<std::string>{publicResolver(resolvers)}};
}

void LeaseRecord::validate(const PublicResolvers& resolvers, const PhysicalInterfacePattern& pattern) const {
    physical.validate(pattern);
    checkPrevious(interface, previousDNS);
    // A record made by the default constructor has owner 0 and start 0 and fails here. Id 1
    // belongs to the system's first process, which is never a core.
    if (schema != 1 || ownerPID <= 1 || ownerStart == 0) throw MacError::invalid(code::LEASE_SCHEMA);
    const auto accepted = acceptedDNS(resolvers);
    if (std::find(accepted.begin(), accepted.end(), assignedDNS) == accepted.end()) {
        throw MacError::invalid(code::LEASE_SCHEMA);
    }
    std::set<std::string> seenRoutes;
    for (const auto& route : routes) {
        // A route must be one of the known capture routes and appear once; insert() reports false
        // in `second` for a repeat.
        if (std::find(captureRoutes.begin(), captureRoutes.end(), route) == captureRoutes.end() ||
            !seenRoutes.insert(route).second) {
            throw MacError::invalid(code::LEASE_SCHEMA);
        }
    }
    if (proxy) {
        // The assigned settings follow from the previous ones and the port, so they are computed
        // again and compared. A stored value that does not follow from them is refused.
        const ProxyLeaseRecord rebuilt(proxy->previous, proxy->port);
        if (!ProxyPreferencesRecord::equal(rebuilt.assigned, proxy->assigned))
            throw MacError::invalid(code::PROXY_LEASE);
        if (proxy->desktop) proxy->desktop->validate();
    }
    if (peerRoutes) {
        // The set drops repeats, so two routes for one address give a set of 1 against a list of 2
        // and fail. Count and uniqueness are settled before the single routes are checked.
        std::set<std::string> addresses;
        for (const auto& route : *peerRoutes)
            addresses.insert(route.address);
        if (peerRoutes->size() > peerLimit || addresses.size() != peerRoutes->size()) {
            throw MacError::invalid(code::PEER_ROUTES);
        }
        for (const auto& route : *peerRoutes)
            route.validate(pattern);
    }
    if (physicalScopeRoutes) {
        std::set<std::string> prefixes;
        for (const auto& route : *physicalScopeRoutes)
            prefixes.insert(route.prefix);
        // Here the prefix must be unique, and a list of 5 is the longest that passes.
        if (physicalScopeRoutes->size() > 5 || prefixes.size() != physicalScopeRoutes->size()) {
            throw MacError::invalid(code::PHYSICAL_SCOPE_ROUTES);
        }
        for (const auto& route : *physicalScopeRoutes)
            route.validate(pattern);
    }
    if (sourceGuards) {
        // An empty list passes; a listed address must be one of the tunnel's own and appear once.
        const std::set<std::string> distinct(sourceGuards->begin(), sourceGuards->end());
        if (distinct.size() != sourceGuards->size()) throw MacError::invalid(code::LEASE_SCHEMA);
        for (const auto& address : *sourceGuards) {
            if (std::find(tunnelSources.begin(), tunnelSources.end(), address) == tunnelSources.end()) {
                throw MacError::invalid(code::LEASE_SCHEMA);
            }
        }
    }
}

boost::json::value encodeJson(const PhysicalPath& path) {
    boost::json::object object;
    json::putField(object, "interface", path.interface());
    json::putField(object, "service", path.service());
    json::putField(object, "defaults", path.defaults());
    return object;
}

PhysicalPath decodeJson(const boost::json::value& value, json::Tag<PhysicalPath>) {
    const auto& object = json::asObject(value);
    // Built without checks, so that a bad stored path is reported by validate() with its own error
    // and not in the middle of decoding.
    return PhysicalPath::unchecked(json::field<std::string>(object, "interface"),
                                   json::field<std::string>(object, "service"),
                                   json::optionalField<PhysicalPath::Defaults>(object, "defaults"));
}

boost::json::value encodeJson(const ScopedPhysicalRoute& route) {
    boost::json::object object;
    json::putField(object, "prefix", route.prefix);
    json::putField(object, "gateway", route.gateway);
    json::putField(object, "interface", route.interface);
    // Left out when false. The decoder reads a missing member as false, so the value survives the
    // round trip.
    if (route.onLink) json::putField(object, "onLink", true);
    return object;
}

ScopedPhysicalRoute decodeJson(const boost::json::value& value, json::Tag<ScopedPhysicalRoute>) {
    const auto& object = json::asObject(value);
    ScopedPhysicalRoute route;
    route.prefix = json::field<std::string>(object, "prefix");
    route.gateway = json::field<std::string>(object, "gateway");
    route.interface = json::field<std::string>(object, "interface");
    route.onLink = json::optionalField<bool>(object, "onLink").value_or(false);
    return route;
}

}  // namespace tovek
