// The selected-line evidence probe through a real line: Debian's v2ray as a plain VLESS line in an "exit"
// namespace, dnsmasq there answering the root NS query as the authority for "." on the two resolver addresses of
// a test installation settings file (TEST-NET addresses on the exit's loopback), and the test's runtime in a
// client namespace linked to it by a veth.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "Harness/V2Ray.hpp"
#include "LineProbes/LineProbePeers.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

const std::string userID = "4b1f2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const char* const lineAddress = "10.78.0.2";
const std::uint16_t linePort = 10443;
const char* const firstResolver = "198.51.100.53";
const char* const secondResolver = "203.0.113.53";

// The probe's targets as the settings file says.
PublicResolvers resolversOfFile(const std::filesystem::path& file) {
    std::ofstream(file) << R"({"diagnosticResolvers":[")" << firstResolver << R"(",")" << secondResolver
                        << R"("],"diagnosticResolversIPv6":["2001:db8::53","2001:db8::1:53"]})";
    return InstallationSettings::read(file).context().publicResolvers;
}

TEST(SelectedLineEvidenceNetns, TheVerdictOfARealLineAnsweringCancelledSilentUnreachableAndCutOff) {
    TOVEK_REQUIRE_NETNS();
    auto v2ray = netns::findV2Ray();
    if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
    auto dnsmasq = lineprobes::findDnsmasq();
    if (!dnsmasq) TOVEK_INTEGRATION_SKIP("dnsmasq is not installed");

    netns::NetnsRun run;
    auto& client = run.addNamespace("client");
    auto& exit = run.addNamespace("exit");
    auto link = run.connect(client, exit);
    client.addAddress(link.nameInA, "10.78.0.1/24");
    exit.addAddress(link.nameInB, std::string(lineAddress) + "/24");
    exit.addAddress("lo", std::string(firstResolver) + "/32");
    exit.addAddress("lo", std::string(secondResolver) + "/32");

    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("tovek-line-evidence-" + run.prefix());
    std::filesystem::create_directories(directory);
    const PublicResolvers resolvers = resolversOfFile(directory / "installation.json");

    auto& authority =
        exit.spawn({*dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--pid-file=", "--bind-interfaces", std::string("--listen-address=") + firstResolver,
                    std::string("--listen-address=") + secondResolver, "--port=53",
                    std::string("--auth-server=ns1.test,") + firstResolver + "," + secondResolver, "--auth-zone=.",
                    "--host-record=ns1.test,198.51.100.54"});
    exit.waitForListener(netns::Transport::Tcp, 53);

    auto& line = lineprobes::spawnVLESSLine(exit, *v2ray, directory, lineAddress, linePort, userID);

    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = lineAddress;
    profile.peer.port = linePort;
    profile.peer.credential = userID;

    auto runtime = lineprobes::runtimeIn(client);
    auto probe = [&](const TunnelProfile& p) {
        return rt::blockOn(*runtime, SelectedLineEvidence::probe(p, resolvers, std::make_shared<PhysicalSelection>()));
    };

    EXPECT_EQ(probe(profile), SelectedLineEvidence::responded) << line.output() << authority.output();
    // A host as shipped in the same process aims at the shipped resolvers, which this exit cannot reach, and leaves
    // the configured host's targets as they were.
    EXPECT_EQ(rt::blockOn(*runtime, SelectedLineEvidence::probe(profile, PublicResolvers(),
                                                                std::make_shared<PhysicalSelection>())),
              SelectedLineEvidence::noResponse);
    EXPECT_EQ(probe(profile), SelectedLineEvidence::responded) << line.output() << authority.output();

    // The exit drops everything to the resolvers: the request goes through the line and no answer comes.
    for (const std::vector<std::string>& nft : {
             std::vector<std::string>{"nft", "add", "table", "inet", "evidence"},
             std::vector<std::string>{"nft", "add", "chain", "inet", "evidence", "out",
                                      "{ type filter hook output priority 0 ; }"},
             std::vector<std::string>{"nft", "add", "rule", "inet", "evidence", "out", "ip", "daddr",
                                      std::string("{ ") + firstResolver + ", " + secondResolver + " }", "drop"},
         }) {
        auto result = exit.run(nft);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // Cancelled while it waits: no verdict, and at once.
    auto task = rt::spawn(runtime->executor(),
                          SelectedLineEvidence::probe(profile, resolvers, std::make_shared<PhysicalSelection>()));
    std::this_thread::sleep_for(500ms);
    const auto cancelledAt = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_EQ(rt::blockOn(*runtime, task.value()), SelectedLineEvidence::unchecked);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);

    // Left to its 4 s: the line carried the question and nothing came back.
    EXPECT_EQ(probe(profile), SelectedLineEvidence::noResponse);

    // A line address the client has no route to. A connection without a path waits for one (as the platform's
    // does when it may not fail early), so the probe's own time-out ends it; the health policy counts that
    // against the line, not the machine's network, and the verdict blames the line.
    TunnelProfile unreachable = profile;
    unreachable.peer.host = "10.79.0.9";
    EXPECT_EQ(lineprobes::outcome(*runtime, NodeHealthProbe::measure(unreachable, 4.0, resolvers,
                                                                     std::make_shared<PhysicalSelection>())),
              "PROBE_TIMEOUT");
    EXPECT_EQ(probe(unreachable), SelectedLineEvidence::noResponse);

    // The client's own link down, so no address is reachable: the health policy names only a refused local-network
    // permission as a failure of the machine's network (which this platform never reports), so this too is a time-out
    // that the verdict counts against the line.
    auto down = client.run({"ip", "link", "set", link.nameInA, "down"});
    ASSERT_TRUE(down.ok()) << down.describe();
    EXPECT_EQ(lineprobes::outcome(
                  *runtime, NodeHealthProbe::measure(profile, 4.0, resolvers, std::make_shared<PhysicalSelection>())),
              "PROBE_TIMEOUT");
    EXPECT_EQ(probe(profile), SelectedLineEvidence::noResponse);

    runtime.reset();
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tovek
