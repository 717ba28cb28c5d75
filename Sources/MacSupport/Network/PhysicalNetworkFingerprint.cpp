/*
 * Two texts are derived from a netlink dump so that callers can detect a network change by
 * comparing strings. The fingerprint covers only the primary interface of each family: family()
 * picks the route, interface, addresses and router, and value() turns them into text. pathDigest()
 * covers the links that are up and the default routes. Both sort what they list, so the order of
 * the dump's addresses does not show in the result.
 */
#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

namespace tovek::PhysicalNetworkFingerprint {

namespace {

using platform::net::NetlinkRoute;
using platform::net::NetlinkSnapshot;

// Among the family's default routes the lowest metric wins: of 100 and 600, 100 is taken. The
// strict comparison keeps the earlier route on a tie, and a route with several outputs counts by
// its first one only. If no link has that index, the name stays empty and value() answers
// "unavailable".
std::string family(const NetlinkSnapshot& snapshot, int family) {
    const NetlinkRoute* primary = nullptr;
    for (const auto& route : snapshot.routes) {
        if (route.family != family || route.destinationLength != 0 || route.table != RT_TABLE_MAIN ||
            route.type != RTN_UNICAST || route.outputInterfaces.empty()) {
            continue;
        }
        if (!primary || route.priority < primary->priority) primary = &route;
    }
    if (!primary) return value(std::nullopt, {}, std::nullopt);
    const unsigned index = primary->outputInterfaces.front();
    std::optional<std::string> interface;
    for (const auto& link : snapshot.links) {
        if (link.index == index) interface = link.name;
    }
    std::vector<std::string> addresses;
    for (const auto& address : snapshot.addresses) {
        const bool ofFamily = family == AF_INET ? address.address.is_v4() : address.address.is_v6();
        // An address still in duplicate detection, or one that failed it, is left out, so it
        // enters the fingerprint only once that check has passed.
        if (address.index != index || !ofFamily || (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) {
            continue;
        }
        addresses.push_back(address.address.to_string());
    }
    std::optional<std::string> router;
    if (primary->gateway) router = primary->gateway->to_string();
    return value(interface, std::move(addresses), router);
}

}  // namespace

std::string current() {
    platform::net::NetlinkSocket socket(false);
    return of(socket.dump());
}

std::string of(const NetlinkSnapshot& snapshot) { return family(snapshot, AF_INET) + "/" + family(snapshot, AF_INET6); }

std::string pathDigest(const NetlinkSnapshot& snapshot) {
    std::vector<std::string> parts;
    for (const auto& link : snapshot.links) {
        if ((link.flags & IFF_UP) == 0 || (link.flags & IFF_LOOPBACK) != 0) continue;
        std::vector<std::string> addresses;
        for (const auto& address : snapshot.addresses) {
            if (address.index == link.index) {
                // Address flags are neither tested nor written here, so the end of duplicate
                // detection alone does not alter the digest.
                addresses.push_back(address.address.to_string() + "/" + std::to_string(address.prefixLength));
            }
        }
        std::sort(addresses.begin(), addresses.end());
        std::string part = "link " + std::to_string(link.index) + " " + link.name;
        for (const auto& address : addresses)
            part += " " + address;
        parts.push_back(std::move(part));
    }
    for (const auto& route : snapshot.routes) {
        if (route.destinationLength != 0 || route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST) continue;
        std::string part = "default " + std::to_string(route.family) + " " + std::to_string(route.priority);
        for (const unsigned index : route.outputInterfaces)
            part += " dev " + std::to_string(index);
        if (route.gateway) part += " via " + route.gateway->to_string();
        parts.push_back(std::move(part));
    }
    // This is plain text order, so "link 10" comes before "link 2"; only its stability matters.
    std::sort(parts.begin(), parts.end());
    std::string digest;
    for (const auto& part : parts)
        digest += part + "\n";
    return digest;
}

std::string value(const std::optional<std::string>& interface, std::vector<std::string> addresses,
                  const std::optional<std::string>& router, const PhysicalInterfacePattern& pattern) {
    if (!interface || !pattern.matches(*interface)) return "unavailable";
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::string text = *interface + "|";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) text += ",";
        text += addresses[i];
    }
    return text + "|" + router.value_or("");
}

}  // namespace tovek::PhysicalNetworkFingerprint
