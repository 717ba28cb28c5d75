// The exit address-family test through a real line whose far end has no IPv6: Debian's v2ray as a plain VLESS
// line inside a destination namespace with IPv6 switched off, the test's runtime in a client namespace linked to
// it by a veth. The probe addresses sit on the loopback interface inside the destination namespace, with an HTTP
// answer on the IPv4 one; time is the runtime's manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "Harness/V2Ray.hpp"
#include "LineProbes/LineProbePeers.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

const std::string userID = "0e9d8c7b-6a5f-4e3d-8c1b-2a3f4e5d6c7b";
const char* const lineAddress = "10.77.0.2";
const std::uint16_t linePort = 10443;
const char* const controlAddress = "198.51.100.80";

TEST(ExitAddressFamilyNetns, AnExitWithoutIPv6IsIPv4OnlyForThirtySeconds) {
    TOVEK_REQUIRE_NETNS();
    auto v2ray = netns::findV2Ray();
    if (!v2ray) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());

    netns::NetnsRun run;
    auto& client = run.addNamespace("client");
    auto& destination = run.addNamespace("dest");
    auto link = run.connect(client, destination);
    client.addAddress(link.nameInA, "10.77.0.1/24");
    destination.addAddress(link.nameInB, std::string(lineAddress) + "/24");
    destination.sysctl("net.ipv6.conf.all.disable_ipv6", "1");
    destination.sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    destination.addAddress("lo", std::string(controlAddress) + "/32");

    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("tovek-exit-family-" + run.prefix());
    std::filesystem::create_directories(directory);
    auto& line = lineprobes::spawnVLESSLine(destination, *v2ray, directory, lineAddress, linePort, userID);
    auto& web = destination.spawn({"python3", "-m", "http.server", "--bind", controlAddress, "80"});
    destination.waitForListener(netns::Transport::Tcp, 80);

    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = lineAddress;
    profile.peer.port = linePort;
    profile.peer.credential = userID;

    auto clock = std::make_shared<rt::ManualClock>();
    auto runtime = lineprobes::runtimeIn(client, clock);

    // One IPv6 probe on its own: the exit ends the stream before a byte, which is a refusal.
    Destination firstIPv6 = Destination::ipv6(Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 80);
    EXPECT_EQ(
        lineprobes::outcome(*runtime, NodeHealthProbe::measure(
                                          profile, firstIPv6, "[2001:db8::80]:80", std::nullopt, "[2001:db8::80]", true,
                                          2, nullptr, lineProbeConnector(std::make_shared<PhysicalSelection>()))),
        "EXIT_EOF")
        << line.output();
    EXPECT_EQ(rt::blockOn(*runtime, ExitAddressFamily::probe(std::make_shared<PhysicalSelection>(), profile,
                                                             "2001:db8::53", false)),
              ExitAddressFamily::Reply::closed);
    EXPECT_EQ(rt::blockOn(*runtime, ExitAddressFamily::probe(std::make_shared<PhysicalSelection>(), profile,
                                                             controlAddress, true)),
              ExitAddressFamily::Reply::reachable);

    auto family = std::make_unique<ExitAddressFamily>(
        runtime->executor(),
        ExitAddressFamily::Destinations{
            .firstIPv6 = "2001:db8::80", .secondIPv6 = "2001:db8::53", .controlIPv4 = controlAddress},
        std::make_shared<PhysicalSelection>());
    EXPECT_TRUE(rt::blockOn(*runtime, family->ipv4Only(profile))) << line.output();

    // Without the IPv4 answer a new measurement could no longer say IPv4-only: the answer is the cached one
    // until the 30 s are over.
    web.stop();
    clock->advance(29s);
    EXPECT_TRUE(rt::blockOn(*runtime, family->ipv4Only(profile)));
    clock->advance(2s);
    EXPECT_FALSE(rt::blockOn(*runtime, family->ipv4Only(profile)));

    family.reset();
    runtime.reset();
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tovek
