#pragma once

// The engine over a line whose server relays to loopback destinations only (the Hysteria 2 and REALITY test
// servers): everything runs in one namespace, the Mac's packets are written by the test (a kernel client cannot
// route a loopback destination through a TUN device) and the engine's answers are read back from its output.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Packets/TCPSegment.hpp"
#include "Harness/GTest.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/EngineTestSupport.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek::enginetest {

using ::enginetest::around;
using ::enginetest::tcpSegment;

class EngineOnLoopback : public netns::NetnsTest {
protected:
    static constexpr std::array<std::uint8_t, 4> mac{10, 0, 0, 2};
    static constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};

    void buildNamespaces() override { line = &run->addNamespace("line"); }
    void TearDown() override {
        if (engine) rt::blockOn(*runtime, engine->stop());
        engine.reset();
        runtime.reset();
        stopServers();
        netns::NetnsTest::TearDown();
    }
    // The servers go after the engine that uses them.
    virtual void stopServers() {}

    // The engine of `profile` (global mode, MTU 1,500) on a runtime whose threads (one, unless a test needs the
    // line's strands to run while the engine's is held) live in the namespace.
    void makeEngine(TunnelProfile profile, EngineSettings settings = {}, std::size_t ioThreads = 1) {
        {
            netns::NetnsEntry inside(*line);
            runtime.emplace(rt::RuntimeOptions{.ioThreads = ioThreads});
        }
        EngineRequest request;
        request.profile = std::move(profile);
        request.profile.mtu = 1500;
        request.profile.route.mode = "global";
        request.emit = [this](ByteView packet) {
            std::lock_guard guard(lock);
            emitted.emplace_back(packet.begin(), packet.end());
        };
        engine = NativeTunnelEngine::create(runtime->executor(), std::move(request), std::move(settings));
    }

    void input(Bytes packet) { rt::blockOn(*runtime, engine->input(std::move(packet))); }

    static Bytes segment(std::uint16_t sourcePort, std::uint16_t port, std::uint8_t flags, std::uint32_t sequence,
                         std::uint32_t acknowledgement, ByteView data = {}) {
        return tcpSegment(mac, sourcePort, loopback, port, flags, sequence, acknowledgement, data);
    }

    static Bytes datagram(std::uint16_t sourcePort, std::uint16_t port, ByteView data) {
        Bytes transport(8 + data.size(), 0);
        wire::store16(transport.data(), sourcePort);
        wire::store16(transport.data() + 2, port);
        wire::store16(transport.data() + 4, static_cast<std::uint16_t>(transport.size()));
        std::copy(data.begin(), data.end(), transport.begin() + 8);
        return around(IPPacket::udp, mac, loopback, transport, 6);
    }

    // The first emitted packet that `match` accepts, waiting up to ten seconds.
    template <class Match>
    std::optional<IPPacket> await(Match match) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard guard(lock);
                for (const Bytes& bytes : emitted) {
                    IPPacket packet(bytes);
                    if (match(packet)) return packet;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Opens a connection from `port` to 127.0.0.1:`to`, sends `text` and returns what comes back in one segment.
    std::optional<std::string> exchange(std::uint16_t port, std::uint16_t to, const std::string& text) {
        input(segment(port, to, TCPSegment::syn, 1000, 0));
        auto synAck = await([&](const IPPacket& p) {
            if (p.protocolNumber() != IPPacket::tcp) return false;
            const TCPSegment s(p.payload());
            return s.destinationPort == port && s.flags == (TCPSegment::syn | TCPSegment::ack);
        });
        if (!synAck) return std::nullopt;
        const std::uint32_t isn = TCPSegment(synAck->payload()).sequenceNumber;
        input(segment(port, to, TCPSegment::ack | TCPSegment::psh, 1001, isn + 1, toBytes(text)));
        auto answer = await([&](const IPPacket& p) {
            if (p.protocolNumber() != IPPacket::tcp) return false;
            const TCPSegment s(p.payload());
            return s.destinationPort == port && !s.payload.empty();
        });
        if (!answer) return std::nullopt;
        const ByteView data = TCPSegment(answer->payload()).payload;
        return std::string(data.begin(), data.end());
    }

    std::int64_t count(TransitMetric metric) const { return engine->diagnostics()->count(metric); }

    netns::Namespace* line = nullptr;
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<NativeTunnelEngine> engine;
    std::mutex lock;
    std::vector<Bytes> emitted;
};

}  // namespace tovek::enginetest
