// Where the relaying test servers of the rig may connect: loopback always, the --allow ranges, names only from
// their own hosts file. A table of destinations against one policy, the prefix lengths that split a byte included.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PeerDestinations.hpp"

namespace tovek {
namespace {

std::string text(const peerdest::Target& target) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(target.family, target.address, buffer, sizeof buffer);
    return std::string(buffer) + " " + std::to_string(target.port);
}

TEST(PeerDestinations, LoopbackTheAllowedRangesAndTheHostsFileOnly) {
    const auto hosts = std::filesystem::temp_directory_path() / ("tovek-peer-hosts-" + std::to_string(::getpid()));
    std::ofstream(hosts) << "# the rig's names\n"
                            "198.51.100.80 www.foreign.test  # the foreign site\n"
                            "2001:db8:2::80 www.foreign.test six.foreign.test\n"
                            "10.9.9.9 outside.test\n";
    peerdest::DestinationPolicy policy;
    ASSERT_TRUE(policy.allow("198.51.100.0/25"));
    ASSERT_TRUE(policy.allow("2001:db8:2::/47"));
    ASSERT_TRUE(policy.loadHosts(hosts.string()));
    std::filesystem::remove(hosts);

    struct Case {
        std::string hostPort;
        std::string expected;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:53", "127.0.0.1 53"},
        {"127.9.9.9:53", "127.9.9.9 53"},
        {"[::1]:53", "::1 53"},
        {"localhost:80", "127.0.0.1 80"},
        {"198.51.100.127:80", "198.51.100.127 80"},
        {"198.51.100.128:80", ""},                               // just outside the /25
        {"[2001:db8:3:ffff::1]:443", "2001:db8:3:ffff::1 443"},  // inside the /47
        {"[2001:db8:4::1]:443", ""},
        {"www.foreign.test:443", "198.51.100.80 443"},  // the first address in file order
        {"WWW.Foreign.Test.:443", "198.51.100.80 443"},
        {"six.foreign.test:443", "2001:db8:2::80 443"},
        {"outside.test:443", ""},  // known, but not in an allowed range
        {"unknown.test:443", ""},  // never asked of a resolver
        {"198.51.100.80:0", ""},
        {"198.51.100.80:65536", ""},
        {"2001:db8:2::80:443", ""},  // an IPv6 address needs its brackets
        {"198.51.100.80", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostPort);
        const auto target = policy.resolve(c.hostPort);
        EXPECT_EQ(target ? text(*target) : "", c.expected);
    }

    peerdest::DestinationPolicy refusing;
    for (const std::string bad :
         {"198.51.100.0/33", "2001:db8::/129", "198.51.100.0/", "example.test/24", "1.2.3.4/2x"}) {
        EXPECT_FALSE(refusing.allow(bad)) << bad;
    }
    EXPECT_FALSE(refusing.loadHosts("/nonexistent/hosts"));
    const auto listen = peerdest::numericEndpoint("[2001:db8:3::1]:0");
    ASSERT_TRUE(listen);
    EXPECT_EQ(text(*listen), "2001:db8:3::1 0");
    EXPECT_FALSE(peerdest::numericEndpoint("reality.rig.test:8443"));
}

}  // namespace
}  // namespace tovek
