// The road's leak capture on real packets: tcpdump on a namespace's link while pings cross it, IPv4 and IPv6.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "Harness/GTest.hpp"
#include "Road/LeakCapture.hpp"

namespace tovek::road {
namespace {

namespace fs = std::filesystem;

class RoadLeakCapture : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (netns::runCommand({"sh", "-c", "command -v tcpdump"}).exitCode != 0) {
            TOVEK_INTEGRATION_SKIP("tcpdump is not installed");
        }
        client = &run->addNamespace("client");
        auto& peer = run->addNamespace("peer");
        run->connect(*client, peer);
        client->addAddress("eth0", "10.9.0.2/24");
        client->addAddress("eth0", "fd00:9::2/64");
        client->addRoute("default", "eth0", "10.9.0.1");
        peer.addAddress("eth0", "10.9.0.1/24");
        peer.addAddress("eth0", "fd00:9::1/64");
        folder = fs::temp_directory_path() / ("tovek-road-capture-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        fs::remove_all(folder);
        NetnsTest::TearDown();
    }

    netns::Namespace* client = nullptr;
    fs::path folder;
};

TEST_F(RoadLeakCapture, CountsEveryPacketNeitherFromNorToAnAllowedAddress) {
    LeakCapture capture(*client, "eth0", folder / "capture.pcap");
    EXPECT_TRUE(client->run({"ping", "-c1", "-W2", "10.9.0.1"}).ok());
    EXPECT_TRUE(client->run({"ping", "-6", "-c1", "-W2", "fd00:9::1"}).ok());
    client->run({"ping", "-c1", "-W1", "198.51.100.7"});  // through the peer, unanswered

    // The peer's pings are allowed, and neighbour discovery is the link's own: only the stray echo is left.
    const auto stray = capture.beside({"10.9.0.1", "fd00:9::1"});
    ASSERT_EQ(stray.size(), 1u) << ::testing::PrintToString(stray);
    EXPECT_EQ(packetEnds(stray[0]).source, "10.9.0.2");
    EXPECT_EQ(packetEnds(stray[0]).destination, "198.51.100.7");
    // Nothing allowed: both families' echoes, requests and replies, are named.
    const auto all = capture.beside({});
    EXPECT_EQ(all.size(), 5u) << ::testing::PrintToString(all);
    bool ipv6 = false;
    for (const auto& line : all)
        ipv6 = ipv6 || packetEnds(line).destination == "fd00:9::1";
    EXPECT_TRUE(ipv6) << ::testing::PrintToString(all);
    EXPECT_TRUE(capture.beside({"10.9.0.1", "fd00:9::1", "198.51.100.7"}).empty());
}

// Ended at once after a ping answered within a millisecond, the capture still holds the ping: a capture whose
// packets wait in libpcap's buffer when it ends would show an empty file, and a leak check over it nothing.
TEST_F(RoadLeakCapture, HoldsWhatCrossedUpToItsEnd) {
    LeakCapture capture(*client, "eth0", folder / "capture.pcap");
    // A socket that has just begun to capture may miss a first packet or two on a loaded machine: small pings
    // until the file holds one (its header alone is 24 bytes), so that what follows is the case in question.
    ASSERT_TRUE(netns::eventually([&] {
        client->run({"ping", "-6", "-c1", "-W1", "-s", "16", "fd00:9::1"});
        std::error_code error;
        return fs::file_size(folder / "capture.pcap", error) > 24;
    }));
    // The ping that ends the capture at once: 1,000 bytes, so its ICMPv6 messages are 1,008 bytes long.
    ASSERT_TRUE(client->run({"ping", "-6", "-c1", "-W2", "-s", "1000", "fd00:9::1"}).ok());

    const auto ours = [](std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& line) { return line.find("length 1008") == std::string::npos; });
        return lines;
    };
    const auto ping = ours(capture.touching({"fd00:9::1"}));
    ASSERT_EQ(ping.size(), 2u) << ::testing::PrintToString(capture.touching({"fd00:9::"}));
    const auto replies = ours(capture.from({"fd00:9::1"}));
    ASSERT_EQ(replies.size(), 1u) << ::testing::PrintToString(replies);
    EXPECT_EQ(packetEnds(replies[0]).destination, "fd00:9::2");
}

}  // namespace
}  // namespace tovek::road
