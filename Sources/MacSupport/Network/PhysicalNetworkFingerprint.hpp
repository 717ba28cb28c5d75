#pragma once

// One text that changes exactly when the primary physical network does: per family the primary interface, its
// addresses and the router, IPv4 part first, joined by "/". A family without a primary physical interface is
// "unavailable". The path monitor compares it on every change notification, so it reads one rtnetlink dump
// in-process and starts no tool.
//
// On Linux the primary interface of a family is that of the main table's lowest-metric default unicast route;
// the tunnel's split halves are not default routes, so capturing the tunnel never changes the fingerprint.

#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Network/PhysicalInterfacePattern.hpp"
#include "Platform/Net/Netlink.hpp"

namespace tovek::PhysicalNetworkFingerprint {

// The fingerprint of this network namespace now. Throws platform::net::NetlinkError when the dump fails.
std::string current();

// The fingerprint of a dump the caller already made.
std::string of(const platform::net::NetlinkSnapshot& snapshot);

// The path watch's digest of a dump: every interface that is up (loopback aside) with its addresses and prefix
// lengths, and every default unicast route of the main table with its metric, interfaces and router, in a stable
// order. Unlike the fingerprint it also changes for an interface set up beside the primary one (a bridge) and for
// a second address; address lifetimes and neighbours are not in it, so a router advertisement changes nothing.
std::string pathDigest(const platform::net::NetlinkSnapshot& snapshot);

// One family's part: "unavailable" without an interface or with one outside `pattern`, else the interface, "|",
// the distinct addresses sorted by text and joined with ",", "|" and the router (empty when none).
std::string value(const std::optional<std::string>& interface, std::vector<std::string> addresses,
                  const std::optional<std::string>& router,
                  const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host());

}  // namespace tovek::PhysicalNetworkFingerprint
