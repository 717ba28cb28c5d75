// The VLESS codec against a real server: Debian's v2ray with a plain VLESS inbound (no TLS, no Vision) on
// loopback. Its only way out is a freedom outbound that routing limits to loopback and the name "localhost";
// everything else goes to a blackhole. The test's own echo servers stand behind it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/VLESS/VLESSTestSupport.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
#include "Harness/GTest.hpp"
#include "Harness/V2Ray.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VLESSWire::Destination;

const Uuid user = *Uuid::parse("3B5E1C7A-8D42-4F19-A6C3-2E9D7B0F5A14");
const Uuid stranger = *Uuid::parse("3B5E1C7A-8D42-4F19-A6C3-2E9D7B0F5A15");

using netns::connectLoopback;
using netns::sendAll;
using netns::Socket;
using netns::TCPEcho;

// What one read gave: bytes, the peer's end (orderly or by reset), or nothing before the deadline.
struct ReadResult {
    Bytes bytes;
    bool ended = false;
    bool timedOut = false;
};

ReadResult readSome(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return {{}, false, true};
    Bytes buffer(65536);
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return {{}, true, false};
    buffer.resize(static_cast<std::size_t>(got));
    return {std::move(buffer), false, false};
}

// A UDP echo server on loopback.
class UDPEcho {
public:
    UDPEcho() : socket_(netns::bindLoopback(SOCK_DGRAM, port_)) {
        thread_ = std::thread([this] {
            Bytes buffer(65536);
            while (!stop_) {
                pollfd entry{socket_.fd(), POLLIN, 0};
                if (::poll(&entry, 1, 100) <= 0) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t got = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0) continue;
                ::sendto(socket_.fd(), buffer.data(), static_cast<std::size_t>(got), 0,
                         reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~UDPEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const noexcept { return port_; }

private:
    std::uint16_t port_ = 0;
    Socket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class V2RayVLESS : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = netns::findV2Ray();
        if (!program) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        v2ray_.emplace(*program, [](std::uint16_t port) {
            return netns::v2ray::loopbackOnly(netns::v2ray::vlessInbound(port, user.string()));
        });
    }

    void TearDown() override {
        if (HasFailure() && v2ray_) std::cerr << "v2ray log:\n" << v2ray_->log();
        v2ray_.reset();
    }

    Socket openClient() {
        auto socket = connectLoopback(v2ray_->port());
        if (!socket) throw std::runtime_error("cannot connect to v2ray");
        return std::move(*socket);
    }

    // Reads and decodes until `enough` says the blocks so far suffice, the peer ends, or 10 s pass.
    template <typename Enough>
    bool readUntil(int fd, VLESSWire::ResponseDecoder& decoder, std::vector<Bytes>& blocks, Enough enough,
                   bool& ended) {
        auto deadline = Clock::now() + 10s;
        while (!enough()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return false;
            ReadResult read = readSome(fd, left);
            if (read.timedOut) return false;
            if (read.ended) {
                ended = true;
                return enough();
            }
            for (auto& block : decoder.append(read.bytes))
                blocks.push_back(std::move(block));
        }
        return true;
    }

    std::optional<netns::V2RayPeer> v2ray_;
};

TEST_F(V2RayVLESS, DomainDestinationIsResolvedByTheServer) {
    TCPEcho echo;
    Socket client = openClient();
    sendAll(client.fd(),
            vlesstest::concat({VLESSWire::request(user, Destination::domain("localhost", echo.port()), false, false),
                               toBytes("by name")}));
    VLESSWire::ResponseDecoder decoder(false);
    std::vector<Bytes> blocks;
    bool ended = false;
    Bytes echoed;
    ASSERT_TRUE(readUntil(
        client.fd(), decoder, blocks,
        [&] {
            echoed.clear();
            for (const auto& block : blocks)
                echoed.insert(echoed.end(), block.begin(), block.end());
            return echoed.size() >= 7;
        },
        ended));
    EXPECT_EQ(toString(echoed), "by name");
}

TEST_F(V2RayVLESS, TCPStreamEchoesThroughTheServer) {
    TCPEcho echo;
    Socket client = openClient();
    Destination target = Destination::ipv4({127, 0, 0, 1}, echo.port());

    // The header and the first payload leave in one write, as the stream sends them.
    Bytes first = toBytes("hello through vless");
    sendAll(client.fd(), vlesstest::concat({VLESSWire::request(user, target, false, false), first}));
    // Then a large upload, to see the stream carried as a plain byte stream both ways.
    Bytes bulk(200 * 1024);
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::thread writer([&] { sendAll(client.fd(), bulk); });

    VLESSWire::ResponseDecoder decoder(false);
    std::vector<Bytes> blocks;
    Bytes expected = vlesstest::concat({first, bulk});
    std::size_t received = 0;
    bool ended = false;
    bool complete = readUntil(
        client.fd(), decoder, blocks,
        [&] {
            received = 0;
            for (const auto& block : blocks)
                received += block.size();
            return received >= expected.size();
        },
        ended);
    writer.join();
    ASSERT_TRUE(complete) << "echoed " << received << " of " << expected.size() << " bytes";
    EXPECT_TRUE(decoder.ready());
    Bytes echoed;
    for (const auto& block : blocks)
        echoed.insert(echoed.end(), block.begin(), block.end());
    EXPECT_EQ(echoed, expected);

    // Our FIN reaches the echo server, whose FIN comes back as the end of the download.
    ::shutdown(client.fd(), SHUT_WR);
    ReadResult last = readSome(client.fd(), 10s);
    EXPECT_TRUE(last.ended) << "expected the end of the download";
}

TEST_F(V2RayVLESS, UDPAssociationCarriesLengthFramedDatagrams) {
    UDPEcho echo;
    Socket client = openClient();
    Destination target = Destination::ipv4({127, 0, 0, 1}, echo.port());

    // The header goes alone, then one frame per datagram.
    sendAll(client.fd(), VLESSWire::request(user, target, true, false));
    const std::vector<Bytes> datagrams = {toBytes("ping one"), Bytes(1200, 0x42), toBytes("ping three")};
    VLESSWire::ResponseDecoder decoder(true);
    std::vector<Bytes> blocks;
    bool ended = false;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        sendAll(client.fd(), VLESSWire::datagram(datagrams[i]));
        // One at a time, so that loopback UDP cannot reorder them.
        ASSERT_TRUE(readUntil(
            client.fd(), decoder, blocks, [&] { return blocks.size() > i; }, ended))
            << "no echo for datagram " << i << (ended ? " (closed)" : "");
    }
    EXPECT_EQ(blocks, datagrams);
}

TEST_F(V2RayVLESS, WrongUserIsClosedWithoutAResponse) {
    TCPEcho echo;
    Socket client = openClient();
    Destination target = Destination::ipv4({127, 0, 0, 1}, echo.port());
    sendAll(client.fd(), vlesstest::concat({VLESSWire::request(stranger, target, false, false), toBytes("hi")}));

    VLESSWire::ResponseDecoder decoder(false);
    std::vector<Bytes> blocks;
    bool ended = false;
    readUntil(
        client.fd(), decoder, blocks, [] { return false; }, ended);
    EXPECT_TRUE(ended) << "the server kept the connection open";
    EXPECT_FALSE(decoder.ready()) << "the server answered a stranger";
    EXPECT_EQ(decoder.bufferedCount(), 0u);
    EXPECT_TRUE(blocks.empty());
}

}  // namespace
}  // namespace tovek
