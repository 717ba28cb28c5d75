// The kernel's TCP as the application: clients inside a namespace connect through a TUN device to
// addresses whose connections the TCP machine terminates, with packets lost on purpose.

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Harness/GTest.hpp"
#include "Smoke/Sockets.hpp"
#include "TCP/TunDriver.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::netns::test;
using tovek::Bytes;
using tovek::tcptest::EchoService;
using tovek::tcptest::HttpService;
using tovek::tcptest::Service;
using tovek::tcptest::TunDriver;

namespace {

Bytes pattern(std::size_t count) {
    Bytes b(count);
    std::uint32_t x = 2463534242u;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

class KernelPeer : public NetnsTest {
protected:
    void buildNamespaces() override {
        ns = &run->addNamespace("tcp");
        tun.emplace(ns->createTun("utun7"));
        ns->setUp("utun7");
        ns->addAddress("utun7", "10.77.0.1/24");
        ns->addRoute("198.51.100.0/24", "utun7");
    }
    void TearDown() override {
        if (driver) driver->stop();
        NetnsTest::TearDown();
    }

    void startDriver(double loss, std::uint32_t seed) {
        driver = std::make_unique<TunDriver>(
            tun->fd(),
            [](std::uint16_t port) -> std::unique_ptr<Service> {
                if (port == 8080) return std::make_unique<HttpService>(1 << 20);
                return std::make_unique<EchoService>();
            },
            loss, seed);
        driver->start();
    }

    Socket connectInside(std::uint16_t port) {
        NetnsEntry inside(*ns);
        Socket s = openSocket(AF_INET, SOCK_STREAM);
        timeval timeout{20, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto target = endpoint("198.51.100.9", port);
        check(::connect(s.fd(), target.address(), target.length), "connect");
        return s;
    }

    // Sends `data` from one thread while reading the echo; optionally half-closes after sending.
    Bytes echo(const Bytes& data, bool halfClose, bool* sawEnd = nullptr) {
        Socket s = connectInside(7000);
        std::thread writer([&] {
            std::size_t sent = 0;
            while (sent < data.size()) {
                ssize_t n =
                    ::send(s.fd(), data.data() + sent, std::min<std::size_t>(65536, data.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            if (halfClose) ::shutdown(s.fd(), SHUT_WR);
        });
        Bytes got;
        Bytes buffer(65536);
        while (halfClose || got.size() < data.size()) {
            ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
            if (n == 0 && sawEnd) *sawEnd = true;
            if (n <= 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        writer.join();
        return got;
    }

    // The driver has no connection left (the machines all emitted `closed`).
    bool allClosed(std::chrono::milliseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (driver->stats().active == 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    Namespace* ns = nullptr;
    std::optional<Tun> tun;
    std::unique_ptr<TunDriver> driver;
};

TEST_F(KernelPeer, EchoesMegabytesThroughLoss) {
    struct Case {
        std::size_t bytes;
        double loss;
        std::uint32_t seed;
    };
    const Case cases[] = {{1 << 20, 0.0, 1}, {1 << 20, 0.05, 2}, {8 << 20, 0.02, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, loss " << c.loss);
        startDriver(c.loss, c.seed);
        Bytes data = pattern(c.bytes);
        auto started = std::chrono::steady_clock::now();
        Bytes got = echo(data, false);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "echo differs";
        EXPECT_EQ(driver->stats().errors, 0u) << driver->lastError();
        if (c.loss > 0) {
            EXPECT_GT(driver->stats().droppedIn, 0u);
            EXPECT_GT(driver->stats().droppedOut, 0u);
        }
        std::printf("echo %zu bytes at loss %.2f: %.2f s, %llu packets in, %llu out, %llu+%llu dropped\n", c.bytes,
                    c.loss, took, static_cast<unsigned long long>(driver->stats().packetsIn.load()),
                    static_cast<unsigned long long>(driver->stats().packetsOut.load()),
                    static_cast<unsigned long long>(driver->stats().droppedIn.load()),
                    static_cast<unsigned long long>(driver->stats().droppedOut.load()));
        driver->stop();
        driver.reset();
    }
}

TEST_F(KernelPeer, HalfCloseDeliversEverythingThenBothSidesEnd) {
    startDriver(0.02, 7);
    Bytes data = pattern(3 << 20);
    bool sawEnd = false;
    Bytes got = echo(data, true, &sawEnd);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_TRUE(sawEnd) << "no FIN after the echo";
    // Both FINs exchanged: the machine closes after its linger, without a reset.
    EXPECT_TRUE(allClosed(10s));
    EXPECT_EQ(driver->stats().errors, 0u) << driver->lastError();
}

TEST_F(KernelPeer, CurlFetchesFromAResponderBehindTheMachine) {
    startDriver(0.02, 11);
    auto file = std::filesystem::temp_directory_path() / ("tovek-tcp-curl-" + std::to_string(::getpid()));
    auto result = ns->run({"curl", "-sS", "--max-time", "60", "-o", file.string(), "-w",
                           "%{http_code} %{size_download}", "http://198.51.100.9:8080/file"},
                          90s);
    ASSERT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.out, "200 1048576");
    std::ifstream in(file, std::ios::binary);
    Bytes body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    EXPECT_TRUE(body == HttpService::body(1 << 20));
    EXPECT_TRUE(allClosed(10s));
    EXPECT_EQ(driver->stats().errors, 0u) << driver->lastError();
}

TEST_F(KernelPeer, ClientResetMidTransferEndsTheConnectionAtOnce) {
    startDriver(0, 13);
    Socket s = connectInside(7000);
    Bytes data = pattern(4 << 20);
    // Send a lot and read only a little, so that both directions hold data when the reset comes.
    std::size_t sent = 0;
    while (sent < (1u << 20)) {
        ssize_t n = ::send(s.fd(), data.data() + sent, 65536, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    Bytes buffer(4096);
    ASSERT_GT(::recv(s.fd(), buffer.data(), buffer.size(), 0), 0);
    linger hard{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    auto resetAt = std::chrono::steady_clock::now();
    s = Socket();  // close with a reset
    ASSERT_TRUE(allClosed(3s)) << "the machine did not take the reset";
    // Taken as a reset, not by giving up on retransmissions: well within the first timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - resetAt, 2s);
    EXPECT_EQ(driver->stats().errors, 0u) << driver->lastError();
}

TEST_F(KernelPeer, ManyShortConnectionsEachCloseGracefully) {
    startDriver(0, 17);
    // Short connections one after another: each ends with both FINs and closes after its linger.
    for (int i = 0; i < 20; ++i) {
        Bytes got = echo(pattern(1000 + i), true);
        ASSERT_EQ(got, pattern(1000 + i));
    }
    EXPECT_TRUE(allClosed(10s));
    EXPECT_EQ(driver->stats().flowsOpened, 20u);
    EXPECT_EQ(driver->stats().flowsClosed, 20u);
    EXPECT_EQ(driver->stats().errors, 0u) << driver->lastError();
}

}  // namespace
