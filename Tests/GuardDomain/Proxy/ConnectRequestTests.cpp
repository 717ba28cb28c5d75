// The CONNECT request an "http-connect" line sends, what creation refuses, and how a peer's
// protocol picks the kind of stream. Nothing here touches the network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "ProxyTestSupport.hpp"

namespace tovek {
namespace {

using proxytest::gatewayPeer;
using proxytest::outcomeOf;

Bytes v6(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

struct RequestCase {
    const char* name;
    Destination destination;
    const char* authority;
};

TEST(ConnectRequest, WritesTheAuthorityTwiceAndTheBasicTokenAndNothingElse) {
    const Bytes loopbackV6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const Bytes documentation = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    const std::vector<RequestCase> cases = {
        {"ipv4", Destination::ipv4({192, 0, 2, 1}, 443), "192.0.2.1:443"},
        {"ipv6 compressed in brackets", Destination::ipv6(documentation, 8443), "[2001:db8::1]:8443"},
        {"ipv6 loopback", Destination::ipv6(loopbackV6, 80), "[::1]:80"},
        {"domain", Destination::domain("Example-1.test", 65535), "Example-1.test:65535"},
        {"domain with the root dot", Destination::domain("example.test.", 443), "example.test.:443"},
        {"single label", Destination::domain("localhost", 1), "localhost:1"},
    };
    for (const auto& c : cases) {
        std::string expected = std::string("CONNECT ") + c.authority + " HTTP/1.1\r\nHost: " + c.authority +
                               "\r\nProxy-Authorization: Basic YWxpY2U6czM6Y3JldA==\r\n\r\n";
        EXPECT_EQ(toString(HTTPGatewayStream::connectRequest(gatewayPeer(), c.destination)), expected) << c.name;
    }
}

TEST(ConnectRequest, TokenIsTheUTF8OfUserColonPassword) {
    auto peer = gatewayPeer("j\xc3\xb6rg", "p\xc3\xa4ss");
    std::string request = toString(HTTPGatewayStream::connectRequest(peer, Destination::ipv4({10, 0, 0, 1}, 80)));
    EXPECT_NE(request.find("\r\nProxy-Authorization: Basic asO2cmc6cMOkc3M=\r\n\r\n"), std::string::npos) << request;
}

struct RefusalCase {
    const char* name;
    TunnelProfile::Peer peer;
    Destination destination;
};

TEST(ConnectRequest, RefusesWhatCouldBreakTheRequestOrTheProfile) {
    const Destination good = Destination::ipv4({192, 0, 2, 1}, 443);
    auto withPort = [](int port) {
        auto peer = gatewayPeer();
        peer.port = port;
        return peer;
    };
    auto withoutUser = [] {
        auto peer = gatewayPeer();
        peer.options.erase("username");
        return peer;
    };
    const std::vector<RefusalCase> cases = {
        {"ipv4 of 3 bytes", gatewayPeer(), Destination::ipv4({192, 0, 2}, 443)},
        {"ipv6 of 15 bytes", gatewayPeer(), Destination::ipv6(Bytes(15, 1), 443)},
        {"ipv4 bytes as ipv6", gatewayPeer(), Destination::ipv6({192, 0, 2, 1}, 443)},
        {"underscore", gatewayPeer(), Destination::domain("under_score.test", 443)},
        {"empty domain", gatewayPeer(), Destination::domain("", 443)},
        {"254-byte domain", gatewayPeer(),
         Destination::domain(std::string(127, 'a') + "." + std::string(126, 'b'), 443)},
        {"64-byte label", gatewayPeer(), Destination::domain(std::string(64, 'a') + ".test", 443)},
        {"empty label", gatewayPeer(), Destination::domain("a..test", 443)},
        {"only the root", gatewayPeer(), Destination::domain(".", 443)},
        {"leading hyphen", gatewayPeer(), Destination::domain("-a.test", 443)},
        {"trailing hyphen", gatewayPeer(), Destination::domain("a-.test", 443)},
        {"header line in the host", gatewayPeer(), Destination::domain("a.test:1 HTTP/1.1\r\nX-Evil: 1\r\n", 443)},
        {"space in the host", gatewayPeer(), Destination::domain("a test", 443)},
        {"NUL in the host", gatewayPeer(), Destination::domain(std::string("a\0b", 3), 443)},
        {"non-ASCII host", gatewayPeer(),
         Destination::domain("b\xc3\xbc"
                             "cher.test",
                             443)},
        {"destination port 0", gatewayPeer(), Destination::ipv4({192, 0, 2, 1}, 0)},
        {"no username", withoutUser(), good},
        {"empty username", gatewayPeer(""), good},
        {"colon in username", gatewayPeer("al:ice"), good},
        {"CRLF in username", gatewayPeer("alice\r\nX-Evil: 1"), good},
        {"LF in username", gatewayPeer("alice\nX"), good},
        {"NUL in username", gatewayPeer(std::string("ali\0ce", 6)), good},
        {"CR in password", gatewayPeer("alice", "pass\rword"), good},
        {"LF in password", gatewayPeer("alice", "pass\nX-Evil: 1"), good},
        {"NUL in password", gatewayPeer("alice", std::string("pa\0ss", 5)), good},
        {"tab in password", gatewayPeer("alice", "pa\tss"), good},
        {"DEL in password", gatewayPeer("alice", "pa\x7fss"), good},
        {"peer port 0", withPort(0), good},
        {"peer port 65536", withPort(65536), good},
        {"negative peer port", withPort(-1), good},
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { HTTPGatewayStream::connectRequest(c.peer, c.destination); }), "INVALID_PROFILE")
            << c.name;
        // Creation refuses the same, whichever socket it would use.
        auto relayed = c.peer;
        relayed.localGatewayPort = 4000;
        EXPECT_EQ(outcomeOf([&] {
                      HTTPGatewayStream(runtime.executor(), std::make_shared<PhysicalSelection>(), c.peer,
                                        c.destination);
                  }),
                  "INVALID_PROFILE")
            << c.name;
        EXPECT_EQ(outcomeOf([&] {
                      HTTPGatewayStream(runtime.executor(), std::make_shared<PhysicalSelection>(), relayed,
                                        c.destination);
                  }),
                  "INVALID_PROFILE")
            << c.name << " (relayed)";
    }
}

TEST(ConnectRequest, AcceptsTheLimitsThemselves) {
    auto peer = gatewayPeer("alice", "pass:with:colons \xc3\xa4");
    peer.port = 65535;
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(outcomeOf([&] { HTTPGatewayStream::connectRequest(peer, Destination::domain(longest, 443)); }), "none");
    peer.port = 1;
    EXPECT_EQ(outcomeOf([&] { HTTPGatewayStream::connectRequest(peer, Destination::domain("a", 65535)); }), "none");
}

// A VLESS stream that only records what the flow asked of it.
class RecordingVLESS final : public AppleStream {
public:
    rt::Awaitable<void> startWith(InitialUpload initialUpload, StartOptions) override {
        calls.push_back("start");
        if (initialUpload) {
            auto first = co_await initialUpload();
            calls.push_back("upload " + (first ? toString(*first) : std::string("none")));
        }
    }
    rt::Awaitable<void> start(StartOptions options) override { co_await startWith({}, options); }
    rt::Awaitable<void> send(Bytes bytes, bool end) override {
        calls.push_back("send " + toString(bytes) + (end ? " +end" : ""));
        co_return;
    }
    rt::Awaitable<StreamChunk> receive(std::size_t maximum, std::optional<rt::Duration>) override {
        calls.push_back("receive " + std::to_string(maximum));
        co_return StreamChunk{toBytes("down"), true};
    }
    void finish(std::exception_ptr) override {}
    void cancel() noexcept override { calls.push_back("cancel"); }

    std::vector<std::string> calls;
};

bool isGateway(const AppleStreamPtr& stream) { return std::dynamic_pointer_cast<HTTPGatewayStream>(stream) != nullptr; }

TEST(ProxyPeerStream, ProtocolChoosesTheStreamAndUDPNeverReachesAGateway) {
    rt::Runtime runtime;
    const Destination target = Destination::ipv4({192, 0, 2, 1}, 53);
    int opened = 0;
    bool openedForDatagrams = false;
    VLESSOpener opener = [&](const rt::any_io_executor&, const TunnelProfile::Peer& peer, const Destination& to,
                             bool datagram) -> AppleStreamPtr {
        ++opened;
        openedForDatagrams = datagram;
        EXPECT_EQ(peer.protocol, "vless");
        EXPECT_EQ(to, target);
        return std::make_shared<RecordingVLESS>();
    };

    // A UDP flow over an "http-connect" line is refused before anything is built, even with a
    // gateway whose creation would otherwise fail.
    auto gateway = gatewayPeer();
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), gateway, target,
                                        true, opener);
              }),
              "UNSUPPORTED_PROTOCOL:HTTP proxy UDP");
    gateway.options.clear();
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), gateway, target,
                                        true, opener);
              }),
              "UNSUPPORTED_PROTOCOL:HTTP proxy UDP");
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), gateway, target,
                                        false, opener);
              }),
              "INVALID_PROFILE");
    EXPECT_TRUE(isGateway(ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(),
                                                gatewayPeer(), target, false, opener)));
    EXPECT_EQ(opened, 0);

    TunnelProfile::Peer vless;
    vless.protocol = "vless";
    AppleStreamPtr stream =
        ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), vless, target, true, opener);
    EXPECT_TRUE(std::dynamic_pointer_cast<RecordingVLESS>(stream));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(openedForDatagrams);

    // Without an opener the VLESS stream itself is built, with its own refusals.
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), vless, target,
                                        false);
              }),
              "INVALID_PROFILE");
    vless.host = "192.0.2.7";
    vless.port = 443;
    vless.credential = "9F2C5E1A-7B3D-4C8E-A1F0-2D6B9E4C7A13";
    EXPECT_FALSE(isGateway(
        ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), vless, target, false)));
    vless.options["security"] = "xtls";
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), vless, target,
                                        false);
              }),
              "UNSUPPORTED_PROTOCOL:VLESS security");
    EXPECT_EQ(opened, 1);
}

TEST(ProxyPeerStream, AnOpenerThatMakesNothingIsRefused) {
    rt::Runtime runtime;
    TunnelProfile::Peer vless;
    vless.protocol = "vless";
    VLESSOpener nothing = [](const rt::any_io_executor&, const TunnelProfile::Peer&, const Destination&,
                             bool) -> AppleStreamPtr { return nullptr; };
    EXPECT_EQ(outcomeOf([&] {
                  ProxyPeerStream::make(runtime.executor(), std::make_shared<PhysicalSelection>(), vless,
                                        Destination::ipv4({192, 0, 2, 1}, 53), false, nothing);
              }),
              "UNSUPPORTED_PROTOCOL:VLESS stream");
}

}  // namespace
}  // namespace tovek
