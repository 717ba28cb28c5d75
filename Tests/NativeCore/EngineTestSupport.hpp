#pragma once

// Packets and runtime helpers of the engine's unit tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace enginetest {

using tovek::Bytes;
using tovek::IPPacket;

// An IPv4 TCP or UDP packet with `payloadBytes` transport bytes (ports first, then zeros up to the header size and
// filler); the checksums are those IPPacket builds for a reply, so it parses as the engine receives it.
inline IPPacket ipv4(std::uint8_t protocol, std::array<std::uint8_t, 4> source, std::uint16_t sourcePort,
                     std::array<std::uint8_t, 4> destination, std::uint16_t destinationPort, std::size_t payloadBytes) {
    Bytes packet(20 + payloadBytes, 0);
    packet[0] = 0x45;
    tovek::wire::store16(packet.data() + 2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = protocol;
    std::copy(source.begin(), source.end(), packet.begin() + 12);
    std::copy(destination.begin(), destination.end(), packet.begin() + 16);
    tovek::wire::store16(packet.data() + 10, IPPacket::checksum(tovek::ByteView(packet).first(20)));
    if (payloadBytes >= 4) {
        tovek::wire::store16(packet.data() + 20, sourcePort);
        tovek::wire::store16(packet.data() + 22, destinationPort);
    }
    if (protocol == IPPacket::udp && payloadBytes >= 8) {
        tovek::wire::store16(packet.data() + 24, static_cast<std::uint16_t>(payloadBytes));
    }
    return IPPacket(std::move(packet));
}

// An IPv4 packet from `source` to `destination` around `transport`, with its checksum at `checksumOffset` filled
// (built as the reply to a packet going the other way).
inline Bytes around(std::uint8_t protocol, std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                    tovek::ByteView transport, std::size_t checksumOffset) {
    return ipv4(protocol, destination, 0, source, 0, 8).reply(transport, checksumOffset);
}

// A TCP segment from source:sourcePort to destination:destinationPort: a 20-byte header (window 65,535, no
// options) and `data`.
inline Bytes tcpSegment(std::array<std::uint8_t, 4> source, std::uint16_t sourcePort,
                        std::array<std::uint8_t, 4> destination, std::uint16_t destinationPort, std::uint8_t flags,
                        std::uint32_t sequence, std::uint32_t acknowledgement, tovek::ByteView data = {}) {
    Bytes transport(20 + data.size(), 0);
    tovek::wire::store16(transport.data(), sourcePort);
    tovek::wire::store16(transport.data() + 2, destinationPort);
    tovek::wire::store32(transport.data() + 4, sequence);
    tovek::wire::store32(transport.data() + 8, acknowledgement);
    transport[12] = 0x50;
    transport[13] = flags;
    tovek::wire::store16(transport.data() + 14, 65535);
    std::copy(data.begin(), data.end(), transport.begin() + 20);
    return around(IPPacket::tcp, source, destination, transport, 16);
}

// A UDP packet from 10.0.0.2:40000 to 10.0.0.1:53 with `payloadBytes` transport bytes.
inline IPPacket udp(std::size_t payloadBytes, std::uint16_t sourcePort = 40000) {
    return ipv4(IPPacket::udp, {10, 0, 0, 2}, sourcePort, {10, 0, 0, 1}, 53, payloadBytes);
}

// Lets queued work on a one-thread runtime run up to its next wait.
inline tovek::rt::Awaitable<void> settle(int rounds = 16) {
    for (int i = 0; i < rounds; ++i) {
        co_await tovek::rt::yield();
    }
}

}  // namespace enginetest

namespace tovek {

// Polls `done` (a real-time wait for work of the worker pool) for up to ten seconds.
template <class Condition>
bool eventually(Condition done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace tovek
