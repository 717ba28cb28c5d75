/*
 * Checks that packets with the same addresses, ports and protocol build equal flow keys, and that
 * changing the protocol, the direction, the source port or the source address gives another key.
 * The keys go through a hash set, so equality and hash are tested together.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "EngineTestSupport.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using enginetest::ipv4;

TEST(FlowKey, IsTheDirectionalFiveTupleOfTheApplicationsPackets) {
    const FlowKey tcp(ipv4(IPPacket::tcp, {10, 0, 0, 2}, 40000, {1, 2, 3, 4}, 443, 20));
    EXPECT_EQ(tcp.addressLength, 4);
    EXPECT_EQ(tcp.sourcePort, 40000);
    EXPECT_EQ(tcp.destinationPort, 443);
    EXPECT_EQ(tcp.proto, IPPacket::tcp);
    EXPECT_EQ(Bytes(tcp.destinationAddress().begin(), tcp.destinationAddress().end()), (Bytes{1, 2, 3, 4}));

    const std::vector<FlowKey> distinct = {
        tcp,
        FlowKey(ipv4(IPPacket::udp, {10, 0, 0, 2}, 40000, {1, 2, 3, 4}, 443, 8)),   // another protocol
        FlowKey(ipv4(IPPacket::tcp, {1, 2, 3, 4}, 443, {10, 0, 0, 2}, 40000, 20)),  // the other direction
        FlowKey(ipv4(IPPacket::tcp, {10, 0, 0, 2}, 40001, {1, 2, 3, 4}, 443, 20)),
        FlowKey(ipv4(IPPacket::tcp, {10, 0, 0, 3}, 40000, {1, 2, 3, 4}, 443, 20)),
    };
    // Equal keys would merge here, so a full count of five shows that no two compare equal.
    std::unordered_set<FlowKey, FlowKey::Hash> table(distinct.begin(), distinct.end());
    EXPECT_EQ(table.size(), distinct.size());
    // This packet carries 40 transport bytes instead of 20 and still finds the first key, so
    // length plays no part.
    EXPECT_TRUE(table.contains(FlowKey(ipv4(IPPacket::tcp, {10, 0, 0, 2}, 40000, {1, 2, 3, 4}, 443, 40))));
    EXPECT_EQ(FlowKey::Hash{}(tcp),
              FlowKey::Hash{}(FlowKey(ipv4(IPPacket::tcp, {10, 0, 0, 2}, 40000, {1, 2, 3, 4}, 443, 20))));

    // Three transport bytes carry no ports.
    EXPECT_EQ(testsupport::thrownCode([] {
                  // The two ports take two bytes each, so four is the least a key can be read
                  // from.
                  FlowKey(ipv4(IPPacket::udp, {10, 0, 0, 2}, 1, {1, 2, 3, 4}, 2, 3));
              }),
              "invalidProfile");
}

}  // namespace
}  // namespace tovek
