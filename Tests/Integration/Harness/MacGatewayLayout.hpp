#pragma once

// The host under the tunnel and its network, for the tests of the host network, the core host and line
// recovery:
//
//   mac (10.1.0.2/24, fd00:1::2/64) eth0 ---- eth0 gw (10.1.0.1/24, fd00:1::1/64, fe80::1)
//                                                  lo: line addresses, the resolver 10.53.0.53 (dnsmasq)
//
// "mac" routes by default via gw (IPv4 via 10.1.0.1, IPv6, when asked for, via fe80::1 on eth0); gw forwards
// nothing and answers for the addresses on its lo. dnsmasq on gw is the previous resolver a lease replaces:
// started as the pinning tests start it, authoritative for "example", with the given host records.
//
//     tovek::netns::NetnsRun run;
//     tovek::netns::MacGatewayLayout layout(run, {.ipv6Default = true, .lines = {"203.0.113.9", "2001:db8:9::9"}});
//     tovek::netns::NetnsEntry inside(layout.mac);   // the core side's view

#include <string>
#include <vector>

#include "Harness/Netns.hpp"

namespace tovek::netns {

struct MacGatewayOptions {
    bool ipv6Default = false;
    // Addresses put on gw's lo (IPv4 /32 or IPv6 /128), reachable from mac through the default routes.
    std::vector<std::string> lines;
    // dnsmasq host records ("line.example,203.0.113.9"); no resolver is started when empty.
    std::vector<std::string> hostRecords;
};

class MacGatewayLayout {
public:
    static constexpr const char* macAddress = "10.1.0.2";
    static constexpr const char* gatewayAddress = "10.1.0.1";
    static constexpr const char* gatewayLinkLocal = "fe80::1";
    static constexpr const char* resolverAddress = "10.53.0.53";

    MacGatewayLayout(NetnsRun& run, MacGatewayOptions options);

    Namespace& mac;
    Namespace& gw;
};

}  // namespace tovek::netns
