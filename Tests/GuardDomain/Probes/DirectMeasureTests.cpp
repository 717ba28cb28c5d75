// Measuring lines on loopback: TCP listeners, small UDP fakes that answer the version-negotiation
// ping (or do not), the shared 3-second deadline on a hand-moved clock, and cancellation.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/DirectNodeProbe.hpp"
#include "GuardDomain/Probes/QUICPing.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const char* const noAnswer = "直连测速超时或目标未响应";

sockaddr_in loopback(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return ntohs(in.sin_port);
}

struct TcpListener {
    explicit TcpListener(const char* address, std::uint16_t port = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto in = loopback(address, port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        this->port = boundPort(fd);
    }
    ~TcpListener() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// A UDP peer on loopback that answers each datagram with reply(datagram) when that is not empty.
class UdpFake {
public:
    using Reply = std::function<Bytes(const Bytes&)>;
    UdpFake(const char* address, std::uint16_t port, Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto in = loopback(address, port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << address;
        port_ = boundPort(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpFake() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int received() const { return received_; }
    bool waitForDatagram(std::chrono::milliseconds limit = 5s) const {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (received_ > 0) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            Bytes buffer(2048);
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                continue;
            }
            buffer.resize(static_cast<std::size_t>(n));
            ++received_;
            Bytes answer = reply_(buffer);
            if (!answer.empty()) {
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    Reply reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// Answers a ping with a Version Negotiation listing `versions`, ids swapped unless told otherwise.
UdpFake::Reply negotiate(std::vector<std::uint32_t> versions, bool swapIds = true) {
    return [versions, swapIds](const Bytes& request) {
        if (request.size() != QUICPing::requestLength || request[5] != 8 || request[14] != 8) {
            return Bytes{};
        }
        Bytes destination(request.begin() + 6, request.begin() + 14);
        Bytes source(request.begin() + 15, request.begin() + 23);
        const Bytes& first = swapIds ? source : destination;
        const Bytes& second = swapIds ? destination : source;
        Bytes out{0x80, 0, 0, 0, 0, 8};
        out.insert(out.end(), first.begin(), first.end());
        out.push_back(8);
        out.insert(out.end(), second.begin(), second.end());
        for (auto version : versions) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(static_cast<std::uint8_t>(version >> shift));
            }
        }
        return out;
    };
}

// Hands out fixed addresses, and counts how often it was asked.
class FixedResolver final : public platform::net::HostResolver {
public:
    explicit FixedResolver(std::vector<ip::address> answer) : answer_(std::move(answer)) {}
    rt::Awaitable<std::vector<ip::address>> resolve(std::string host) override {
        ++asked;
        if (answer_.empty()) {
            throw platform::net::ResolveError(host, 0);
        }
        co_return answer_;
    }
    std::atomic<int> asked{0};

private:
    std::vector<ip::address> answer_;
};

NodeEndpoint line(std::string host, int port, NodeTransport transport = NodeTransport::vless) {
    return {.id = "line", .name = "line", .host = std::move(host), .port = port, .transport = transport};
}

// The failure's payload (or "invalidProfile", "cancelled"), or "ok".
std::string outcomeOf(rt::Runtime& runtime, rt::Awaitable<double> op) {
    return testsupport::thrownCode(runtime, std::move(op), "ok");
}

TEST(DirectMeasure, NoticeEntriesFailBeforeAnyNetworkActivity) {
    rt::Runtime runtime;
    for (const char* host : {"notice.invalid", "账户.invalid", "127.0.0.1", "0.0.0.0"}) {
        for (auto transport : {NodeTransport::vless, NodeTransport::hysteria2}) {
            auto resolver = std::make_shared<FixedResolver>(std::vector{ip::make_address("127.0.0.2")});
            EXPECT_EQ(outcomeOf(runtime, DirectNodeProbe::measure(line(host, 443, transport), {}, resolver)),
                      "invalidProfile")
                << host;
            EXPECT_EQ(resolver->asked, 0) << host;
        }
    }
    // 127.0.0.2 is a host like any other.
    TcpListener listener("127.0.0.2");
    EXPECT_GE(rt::blockOn(runtime, DirectNodeProbe::measure(line("127.0.0.2", listener.port), {})), 0.1);
}

TEST(DirectMeasure, UnresolvableHostsAreDirectDns) {
    rt::Runtime runtime;
    auto nothing = std::make_shared<FixedResolver>(std::vector<ip::address>{});
    EXPECT_EQ(outcomeOf(runtime, DirectNodeProbe::measure(line("nowhere.example", 443), {}, nothing)), "DIRECT_DNS");
}

TEST(DirectMeasure, TcpLineOverLoopbackBoundToTheInterface) {
    rt::Runtime runtime;
    TcpListener listener("127.0.0.2");
    DirectNodeProbe::Path lo{.interfaceIndex = 1};
    double ms = rt::blockOn(runtime, DirectNodeProbe::measure(line("127.0.0.2", listener.port), lo));
    EXPECT_GE(ms, 0.1);
    EXPECT_LT(ms, 3000.0);
    // An index that names no interface cannot be bound: every address fails on its own.
    DirectNodeProbe::Path gone{.interfaceIndex = 999999};
    EXPECT_EQ(outcomeOf(runtime, DirectNodeProbe::measure(line("127.0.0.2", listener.port), gone)), noAnswer);
}

TEST(DirectMeasure, KernelRoundTripTimeOrElseTheConnectTime) {
    EXPECT_EQ(DirectNodeProbe::connectLatency(23000, 40ms), 23.0);  // microseconds from the kernel
    EXPECT_EQ(DirectNodeProbe::connectLatency(1500, 40ms), 1.5);
    EXPECT_EQ(DirectNodeProbe::connectLatency(0, 7ms), 7.0);
    EXPECT_EQ(DirectNodeProbe::connectLatency(std::nullopt, 12500us), 12.5);
    EXPECT_EQ(DirectNodeProbe::connectLatency(20, 5us), 0.1);
    EXPECT_EQ(DirectNodeProbe::connectLatency(std::nullopt, 0ns), 0.1);
}

TEST(DirectMeasure, ARefusingFirstAddressLeavesTheDeadlineToTheNext) {
    rt::Runtime runtime;
    TcpListener listener("127.0.0.5");
    // Nothing listens on 127.0.0.4 at that port: refused at once, then 127.0.0.5 answers.
    auto resolver =
        std::make_shared<FixedResolver>(std::vector{ip::make_address("127.0.0.4"), ip::make_address("127.0.0.5")});
    EXPECT_GE(rt::blockOn(runtime, DirectNodeProbe::measure(line("two.example", listener.port), {}, resolver)), 0.1);
    // Both refusing: the measurement's own message.
    auto refusing =
        std::make_shared<FixedResolver>(std::vector{ip::make_address("127.0.0.4"), ip::make_address("127.0.0.6")});
    EXPECT_EQ(outcomeOf(runtime, DirectNodeProbe::measure(line("two.example", listener.port), {}, refusing)), noAnswer);
}

TEST(DirectMeasure, UdpAnswersThatCountAndThatDoNot) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    struct Case {
        const char* what;
        UdpFake::Reply reply;
        bool accepted;
    };
    const Case cases[] = {
        {"version 1", negotiate({0x00000001}), true},
        {"another version, then version 1", negotiate({0xff00001d, 0x00000001}), true},
        {"only other versions", negotiate({0xff00001d}), false},
        {"version 1, then the probe version", negotiate({0x00000001, 0x0a0a0a0a}), false},
        {"ids not swapped", negotiate({0x00000001}, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdpFake fake("127.0.0.7", 0, c.reply);
        auto measuring = rt::spawn(
            runtime.executor(),
            DirectNodeProbe::measure(line("127.0.0.7", fake.port(), NodeTransport::hysteria2), {.interfaceIndex = 1}));
        ASSERT_TRUE(fake.waitForDatagram());
        if (c.accepted) {
            double ms = rt::blockOn(runtime, measuring.value());
            EXPECT_GE(ms, 0.1);
            continue;
        }
        // A refused answer is ignored: the attempt runs on until the deadline, and only then.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(measuring.isFinished());
        clock->advance(3s);
        EXPECT_EQ(outcomeOf(runtime, measuring.value()), noAnswer);
        EXPECT_EQ(fake.received(), 1) << "one ping per attempt, nothing resent";
    }
}

TEST(DirectMeasure, ASilentFirstAddressUsesUpTheWholeDeadline) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    UdpFake silent("127.0.0.8", 0, [](const Bytes&) { return Bytes{}; });
    UdpFake answering("127.0.0.9", silent.port(), negotiate({0x00000001}));
    auto resolver =
        std::make_shared<FixedResolver>(std::vector{ip::make_address("127.0.0.8"), ip::make_address("127.0.0.9")});
    auto measuring =
        rt::spawn(runtime.executor(),
                  DirectNodeProbe::measure(line("two.example", silent.port(), NodeTransport::hysteria2), {}, resolver));
    ASSERT_TRUE(silent.waitForDatagram());
    clock->advance(2999ms);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(measuring.isFinished()) << "the deadline is 3 s of the monotonic clock";
    clock->advance(1ms);
    // Ended by the hand-moved clock, not by 3 s of real time (which are far from over).
    for (auto end = std::chrono::steady_clock::now() + 2s; !measuring.isFinished();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the deadline is not read from the task's clock";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(outcomeOf(runtime, measuring.value()), noAnswer);
    EXPECT_EQ(answering.received(), 0);
}

TEST(DirectMeasure, ClosedUdpPortIsNoAnswer) {
    rt::Runtime runtime;
    std::uint16_t port;
    {
        UdpFake gone("127.0.0.10", 0, [](const Bytes&) { return Bytes{}; });
        port = gone.port();
    }
    EXPECT_EQ(outcomeOf(runtime, DirectNodeProbe::measure(line("127.0.0.10", port, NodeTransport::hysteria2), {})),
              noAnswer);
}

TEST(DirectMeasure, CancellingTheCallerEndsAUdpWait) {
    auto clock = std::make_shared<rt::ManualClock>();  // the deadline never comes: only the cancel ends it
    rt::Runtime runtime({.ioThreads = 1, .timeSource = clock});
    UdpFake silent("127.0.0.11", 0, [](const Bytes&) { return Bytes{}; });
    auto measuring = rt::spawn(
        runtime.executor(), DirectNodeProbe::measure(line("127.0.0.11", silent.port(), NodeTransport::hysteria2), {}));
    ASSERT_TRUE(silent.waitForDatagram());
    measuring.cancel();
    EXPECT_EQ(outcomeOf(runtime, measuring.value()), "cancelled");
}

}  // namespace
}  // namespace tovek
