// The gateway stream against a real HTTP CONNECT gateway: Debian's v2ray with an "http" inbound
// that demands Basic authentication, on 127.0.0.1. Its only way out is a freedom outbound that
// routing limits to loopback and the name "localhost"; everything else goes to a blackhole.
// The test's own echo server stands behind it.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/Proxy/ProxyTestSupport.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using netns::TCPEcho;
using proxytest::outcome;

const char* const user = "alice";
const char* const password = "s3:cret";

class V2RayGateway : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = netns::findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        v2ray_.emplace(*program, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::httpInbound(port, {{user, password}}));
        });
        port_ = v2ray_->port();
        pid_ = v2ray_->pid();
    }

    void TearDown() override {
        if (HasFailure() && v2ray_) std::cerr << "v2ray log:\n" << v2ray_->log();
        v2ray_.reset();
    }

    TunnelProfile::Peer peer(std::string name = user, std::string secret = password) const {
        TunnelProfile::Peer peer;
        peer.protocol = "http-connect";
        peer.host = "127.0.0.1";
        peer.port = port_;
        peer.credential = std::move(secret);
        peer.options["username"] = std::move(name);
        return peer;
    }

    std::string startOutcome(const AppleStreamPtr& stream) {
        try {
            rt::blockOn(runtime, [&]() -> rt::Awaitable<void> { co_await stream->startWith({}); });
        } catch (...) {
            return outcome(std::current_exception());
        }
        return "none";
    }

    rt::Runtime runtime{{.ioThreads = 2}};
    std::optional<netns::V2RayPeer> v2ray_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Whether every thread of the process has come to a stop (state "T"), waiting up to 5 s.
bool stopped(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') all = false;
        }
        if (!error && all) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return bytes;
}

TEST_F(V2RayGateway, OneMebibyteEchoesThroughTheTunnelOnBothRoutes) {
    TCPEcho echo;
    auto relayed = peer();
    relayed.host = "gateway.invalid";
    relayed.localGatewayPort = port_;
    const std::vector<std::pair<const char*, Destination>> targets = {
        {"address", Destination::ipv4({127, 0, 0, 1}, echo.port())},
        {"name", Destination::domain("localhost", echo.port())},
    };
    for (const auto& route : {peer(), relayed}) {
        for (const auto& [name, destination] : targets) {
            SCOPED_TRACE(std::string(name) + (route.localGatewayPort ? " via the local relay port" : " direct"));
            AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                          route, destination, false);
            ASSERT_EQ(startOutcome(stream), "none");

            const Bytes upload = pattern(1 << 20);
            Bytes echoed;
            bool ended = false;
            auto sendAllOfIt = [&]() -> rt::Awaitable<void> {
                for (std::size_t at = 0; at < upload.size(); at += 50'000) {
                    std::size_t size = std::min<std::size_t>(50'000, upload.size() - at);
                    co_await stream->send(Bytes(upload.begin() + static_cast<std::ptrdiff_t>(at),
                                                upload.begin() + static_cast<std::ptrdiff_t>(at + size)));
                }
            };
            // v2ray holds a half-closed tunnel open for seconds, so the end is awaited elsewhere.
            auto receiveAllOfIt = [&]() -> rt::Awaitable<void> {
                while (!ended && echoed.size() < upload.size()) {
                    StreamChunk chunk = co_await stream->receive(65536);
                    echoed.insert(echoed.end(), chunk.bytes.begin(), chunk.bytes.end());
                    ended = chunk.ended;
                }
            };
            auto both = [&]() -> rt::Awaitable<void> {
                auto limited = rt::withTimeout(30s, rt::all(sendAllOfIt(), receiveAllOfIt()));
                co_await std::move(limited);
            };
            rt::blockOn(runtime, both);
            stream->cancel();
            EXPECT_FALSE(ended);
            EXPECT_EQ(echoed.size(), upload.size());
            EXPECT_TRUE(echoed == upload) << "the echo differs from the upload";
        }
    }
}

TEST_F(V2RayGateway, FirstUploadTravelsAfterTheTunnelStands) {
    TCPEcho echo;
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer(),
                                                  Destination::ipv4({127, 0, 0, 1}, echo.port()), false);
    InitialUpload first = []() -> rt::Awaitable<std::optional<Bytes>> { co_return toBytes("first bytes"); };
    Bytes echoed;
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        co_await stream->startWith(first);
        while (echoed.size() < 11) {
            StreamChunk chunk = co_await stream->receive(4096);
            echoed.insert(echoed.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.ended) break;
        }
    });
    EXPECT_EQ(toString(echoed), "first bytes");
    stream->cancel();
}

TEST_F(V2RayGateway, WrongCredentialsAreRejected) {
    TCPEcho echo;
    const Destination destination = Destination::ipv4({127, 0, 0, 1}, echo.port());
    for (const auto& [name, secret] : {std::pair<std::string, std::string>{user, "wrong"},
                                       std::pair<std::string, std::string>{"mallory", password}}) {
        AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                      peer(name, secret), destination, false);
        EXPECT_EQ(startOutcome(stream), "HTTP_PROXY_CONNECT_REJECTED") << name;
    }
}

TEST_F(V2RayGateway, GreetingComesOutMaximumAtATimeAndTheEndOnlyAfterIt) {
    TCPEcho greeter("0123456789abcdefghijKLMNO");
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer(),
                                                  Destination::ipv4({127, 0, 0, 1}, greeter.port()), false);
    ASSERT_EQ(startOutcome(stream), "none");
    std::string got;
    bool ended = false;
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        while (got.size() < 25) {
            StreamChunk chunk = co_await stream->receive(10);
            EXPECT_LE(chunk.bytes.size(), 10u);
            EXPECT_FALSE(chunk.ended) << "ended with " << got.size() << " bytes";
            got += toString(chunk.bytes);
        }
        Bytes nothing;
        co_await stream->send(std::move(nothing), true);
        for (;;) {
            StreamChunk chunk = co_await stream->receive(10);
            got += toString(chunk.bytes);
            if (chunk.ended) break;
        }
        ended = true;
    });
    EXPECT_EQ(got, "0123456789abcdefghijKLMNO");
    EXPECT_TRUE(ended);
}

TEST_F(V2RayGateway, DestinationTheGatewayRefusesToReachEndsTheTunnel) {
    // Routing sends anything outside loopback to the blackhole: v2ray grants the tunnel, then
    // closes it, which the flow sees as the end.
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer(),
                                                  Destination::ipv4({192, 0, 2, 1}, 443), false);
    ASSERT_EQ(startOutcome(stream), "none");
    StreamChunk chunk = rt::blockOn(runtime, [&]() -> rt::Awaitable<StreamChunk> {
        auto read = rt::withTimeout(10s, stream->receive(4096));
        co_return co_await std::move(read);
    });
    EXPECT_TRUE(chunk.ended);
}

TEST_F(V2RayGateway, CancelDuringTheStartEndsItAsACancellation) {
    // Hold v2ray still so that the exchange is certainly under way when the cancel comes.
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    ASSERT_TRUE(stopped(pid_)) << "v2ray did not stop";
    AppleStreamPtr stream = ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), peer(),
                                                  Destination::ipv4({127, 0, 0, 1}, 9), false);
    auto start = rt::spawn(runtime.executor(), [stream]() -> rt::Awaitable<void> { co_await stream->startWith({}); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(start.isFinished());
    stream->cancel();
    rt::blockOn(runtime, start.wait());
    ::kill(pid_, SIGCONT);
    EXPECT_EQ(outcome(start.error()), "CANCELLED");
}

}  // namespace
}  // namespace tovek
