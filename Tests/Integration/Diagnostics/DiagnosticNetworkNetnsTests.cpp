// The system network checks against the real tools: getent through glibc's resolver to dnsmasq, behind a private
// resolv.conf in a mount sandbox, answering the test names with public-looking documentation addresses,
// benchmark (198.18/15) and unique-local (fc00::/7) ones; "ip -j route get" over the routes of a namespace with
// our "utun7"; and resolv.conf as the Linux lease writes it. The checks run on a thread that has entered both the
// sandbox's mount namespace and the network namespace, so the tools they start run there too.

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DoHPeers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"

namespace tovek {
namespace {

// Runs `work` on a thread inside the sandbox's mount namespace and the network namespace `ns`.
void inside(const netns::Sandbox& sandbox, const netns::Namespace& ns, const std::function<void()>& work) {
    std::string failure;
    std::thread thread([&] {
        // A thread may change its mount namespace only once it no longer shares its file system attributes.
        if (::unshare(CLONE_FS) != 0 || ::setns(sandbox.mountNsFd(), CLONE_NEWNS) != 0) {
            failure = "cannot enter the sandbox: " + std::string(std::strerror(errno));
            return;
        }
        netns::NetnsEntry entered(ns);
        work();
    });
    thread.join();
    ASSERT_EQ(failure, "");
}

// "true", "false", the MacError's trace code.
std::string outcome(const std::function<bool()>& check) {
    try {
        return check() ? "true" : "false";
    } catch (const MacError& error) {
        return error.traceCode();
    }
}

}  // namespace

TEST(DiagnosticNetworkNetns, TheLookupRoutesAndResolversOfARealSystem) {
    TOVEK_REQUIRE_NETNS();
    TOVEK_REQUIRE_SANDBOX();
    auto dnsmasq = dohpeers::findDnsmasq();
    if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");
    const PublicResolvers resolvers = dohpeers::documentationResolvers();  // first IPv6 2001:db8::53

    netns::NetnsRun run;
    auto& mac = run.addNamespace("mac");
    auto& far = run.addNamespace("far");
    auto uplink = run.connect(mac, far);
    mac.addAddress(uplink.nameInA, "10.81.0.1/24");
    mac.addRoute("default", uplink.nameInA, "10.81.0.2");
    auto utun = mac.createTun("utun7");
    mac.setUp("utun7");
    mac.addAddress("utun7", "198.18.0.1/30");
    mac.addAddress("utun7", "fd00:7e57::1/64");
    for (const auto& destination : {dohpeers::firstResolver, dohpeers::secondResolver}) {
        mac.addRoute(destination + "/32", "utun7");
    }
    mac.addRoute("2001:db8::53/128", "utun7");

    auto& authority = mac.spawn({*dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53",
                                 "--local=/test/", "--host-record=public.test,203.0.113.7",
                                 "--host-record=public6.test,2001:db8::7", "--host-record=bench.test,198.18.0.7",
                                 "--host-record=local6.test,fc00::7", "--host-record=private.test,10.1.2.3"});
    mac.waitForListener(netns::Transport::Udp, 53);
    netns::Sandbox sandbox({.privateEtc = true});
    sandbox.writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");

    SystemCommands commands;
    rt::CancelFlag flag;
    struct Lookup {
        std::vector<std::string> names;
        bool expected;
    };
    const std::vector<Lookup> lookups = {
        {{"public.test", "bench.test"}, true},
        {{"bench.test", "local6.test"}, false},
        {{"missing.test", "public6.test"}, true},
        {{"private.test", "missing.test"}, false},
    };
    inside(sandbox, mac, [&] {
        for (const auto& lookup : lookups) {
            EXPECT_EQ(DiagnosticNetwork::systemLookup(HostContext{.testNames = lookup.names}, commands, flag),
                      lookup.expected)
                << lookup.names[0] << ", " << lookup.names[1] << "\n"
                << authority.output();
        }
    });

    const std::vector<std::string> dns{"198.18.0.2", dohpeers::firstResolver};
    auto routes = [&] {
        std::string seen;
        inside(sandbox, mac, [&] {
            seen = outcome([&] { return DiagnosticNetwork::routesMatch(resolvers, "utun7", dns, commands, flag); });
        });
        return seen;
    };
    EXPECT_EQ(routes(), "true");
    // The second resolver leaves by the physical uplink.
    mac.ip({"route", "replace", dohpeers::secondResolver + "/32", "dev", uplink.nameInA, "via", "10.81.0.2"});
    EXPECT_EQ(routes(), "false");
    mac.ip({"route", "replace", dohpeers::secondResolver + "/32", "dev", "utun7"});
    // A policy rule sends the first resolver to another table, over the uplink: the kernel's lookup follows it.
    mac.ip({"rule", "add", "to", dohpeers::firstResolver, "table", "100"});
    mac.ip({"route", "add", dohpeers::firstResolver + "/32", "dev", uplink.nameInA, "table", "100"});
    EXPECT_EQ(routes(), "false");
    mac.ip({"rule", "del", "to", dohpeers::firstResolver, "table", "100"});
    EXPECT_EQ(routes(), "true");
    // A blackhole, prohibit or unreachable route, and no IPv6 route at all: the route cannot be read.
    for (const char* type : {"blackhole", "prohibit", "unreachable"}) {
        mac.ip({"route", "replace", type, dohpeers::secondResolver + "/32"});
        EXPECT_EQ(routes(), "DIAGNOSTIC_ROUTE_UNAVAILABLE") << type;
    }
    mac.ip({"route", "replace", dohpeers::secondResolver + "/32", "dev", "utun7"});
    mac.ip({"-6", "route", "del", "2001:db8::53/128"});
    EXPECT_EQ(routes(), "DIAGNOSTIC_ROUTE_UNAVAILABLE");

    // The servers the lease writes into resolv.conf, in order.
    inside(sandbox, mac, [&] {
        SystemCommands unused;
        ASSERT_EQ(LinuxHostNetwork(unused).writeDNS("utun7", {"198.18.0.2", "2001:db8::53"}), 0);
        EXPECT_TRUE(DiagnosticNetwork::resolverMatches({"198.18.0.2", "2001:db8::53"}));
        EXPECT_FALSE(DiagnosticNetwork::resolverMatches({"2001:db8::53", "198.18.0.2"}));
        EXPECT_FALSE(DiagnosticNetwork::resolverMatches({"198.18.0.2"}));
    });
    EXPECT_NE(sandbox.run({"cat", "/etc/resolv.conf"}).out.find("nameserver 198.18.0.2\nnameserver 2001:db8::53\n"),
              std::string::npos);
}

}  // namespace tovek
