// The fault relay in front of our origin's TCP and UDP echo ports on loopback, driven through its control
// socket: what each mode does to a TCP flow opened before it, to a new one, to a UDP flow that was already
// talking and to a new one, and what is left of them once the relay passes again.

#include <gtest/gtest.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PeerClients.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovek;
using namespace tovek::testpeers;

namespace {

const std::string originPath = TOVEK_ORIGIN_SERVER_PATH;
const std::string relayPath = TOVEK_FAULT_RELAY_PATH;

enum class Seen { echoed, silent, reset, closed, refused, unreachable };

const char* name(Seen seen) {
    static const char* const names[] = {"echoed", "silent", "reset", "closed", "refused", "unreachable"};
    return names[static_cast<int>(seen)];
}

struct Observed {
    Seen seen;
    double seconds = 0;  // from the send to the whole echo
};

// Sends `bytes` on a TCP flow and watches `window` for `expected` (the bytes themselves unless more were
// still on their way) to come back.
Observed overTcp(int fd, const std::string& bytes, std::chrono::milliseconds window, std::string expected = {}) {
    if (expected.empty()) expected = bytes;
    auto start = std::chrono::steady_clock::now();
    if (!sendAll(fd, bytes)) return {Seen::reset};
    Received back = receiveFor(fd, window, expected.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (back.bytes == expected) return {Seen::echoed, seconds};
    if (back.error == ECONNRESET || back.error == EPIPE) return {Seen::reset};
    if (back.closed) return {Seen::closed};
    EXPECT_EQ(back.bytes, "") << "bytes came back, but not the ones sent";
    return {Seen::silent};
}

Observed overUdp(int fd, const std::string& datagram, std::chrono::milliseconds window) {
    auto start = std::chrono::steady_clock::now();
    ::send(fd, datagram.data(), datagram.size(), 0);
    int error = 0;
    auto back = receiveDatagram(fd, window, &error);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (back == datagram) return {Seen::echoed, seconds};
    if (error == ECONNREFUSED) return {Seen::unreachable};
    EXPECT_FALSE(back) << "a datagram came back, but not the one sent";
    return {Seen::silent};
}

// A new TCP flow (kept in `fd`, -1 when refused): refused at connect, or what its first bytes meet.
Observed newTcp(const PeerEndpoint& relay, std::chrono::milliseconds window, int& fd) {
    fd = connectTo(relay);
    if (fd == -ECONNREFUSED) return {Seen::refused};
    EXPECT_GE(fd, 0) << std::strerror(-fd);
    return overTcp(fd, "new flow", window);
}

Observed newTcp(const PeerEndpoint& relay, std::chrono::milliseconds window) {
    int fd = -1;
    Observed observed = newTcp(relay, window, fd);
    if (fd >= 0) ::close(fd);
    return observed;
}

Observed newUdp(const PeerEndpoint& relay, std::chrono::milliseconds window) {
    int fd = connectTo(relay, SOCK_DGRAM);
    Observed observed = overUdp(fd, "new datagram", window);
    ::close(fd);
    return observed;
}

class FaultRelay : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ / "origin");
        origin_ = std::make_unique<PeerProgram>(
            dir_ / "origin", std::vector<std::string>{originPath, "--tcp-echo", "127.0.0.1:0", "--udp-echo",
                                                      "127.0.0.1:0", "--tcp-echo", "[::1]:0", "--udp-echo", "[::1]:0"});
    }
    void TearDown() override {
        relay_.reset();
        origin_.reset();
    }

    // A relay with four routes, in front of the origin's TCP echo and UDP echo ports of each family.
    void startRelay() {
        relay_.reset();
        fs::create_directories(dir_ / "relay");
        relay_ = std::make_unique<PeerProgram>(
            dir_ / "relay",
            std::vector<std::string>{relayPath, "--listen", "127.0.0.1:0", "--to", origin_->listener("tcp-echo").text(),
                                     "--listen", "127.0.0.1:0", "--to", origin_->listener("udp-echo").text(),
                                     "--listen", "[::1]:0", "--to", origin_->listener("tcp-echo", 1).text(), "--listen",
                                     "[::1]:0", "--to", origin_->listener("udp-echo", 1).text(), "--control",
                                     (dir_ / "control").string()});
    }
    PeerEndpoint tcpRoute(std::size_t family = 0) const { return relay_->listener("", 2 * family); }
    PeerEndpoint udpRoute(std::size_t family = 0) const { return relay_->listener("", 2 * family + 1); }

    // One control line and its answer.
    std::string say(const std::string& line) const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (dir_ / "control").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return "cannot connect";
        }
        sendAll(fd, line + "\n");
        std::string answer;
        while (answer.find('\n') == std::string::npos) {
            Received more = receiveFor(fd, 2s, 1);
            if (more.bytes.empty()) break;
            answer += more.bytes;
        }
        ::close(fd);
        return answer;
    }

    testsupport::TemporaryDirectory scratch_{"tovek-relay"};
    const fs::path& dir_ = scratch_.path();
    std::unique_ptr<PeerProgram> origin_;
    std::unique_ptr<PeerProgram> relay_;
};

// Each mode against an open TCP flow, a new one, a UDP flow that talked before and a new one; then "pass" and
// what those TCP flows and the old UDP flow meet again. Bytes a drop or a stall held come through after it.
TEST_F(FaultRelay, EachModeActsOnOpenAndNewFlows) {
    struct Case {
        std::string command;
        Seen open, fresh, udpOpen, udpFresh;
        Seen openAfter;      // the open TCP flow once the relay passes again
        bool holds = false;  // the TCP bytes sent during the mode arrive once it passes
        double minimum = 0;  // seconds each echo takes at least (delay)
    };
    const std::vector<Case> cases = {
        {"pass", Seen::echoed, Seen::echoed, Seen::echoed, Seen::echoed, Seen::echoed},
        {"drop", Seen::silent, Seen::silent, Seen::silent, Seen::silent, Seen::echoed, true},
        {"stall", Seen::silent, Seen::echoed, Seen::silent, Seen::echoed, Seen::echoed, true},
        {"refuse", Seen::echoed, Seen::refused, Seen::unreachable, Seen::unreachable, Seen::echoed},
        {"delay 400", Seen::echoed, Seen::echoed, Seen::echoed, Seen::echoed, Seen::echoed, false, 0.8},
        {"cut", Seen::reset, Seen::echoed, Seen::echoed, Seen::echoed, Seen::reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        startRelay();
        const auto window = c.minimum > 0 ? 2000ms : 700ms;
        int open = connectTo(tcpRoute());
        ASSERT_GE(open, 0);
        ASSERT_EQ(overTcp(open, "before", 2s).seen, Seen::echoed);
        int udp = connectTo(udpRoute(), SOCK_DGRAM);
        ASSERT_EQ(overUdp(udp, "datagram before", 2s).seen, Seen::echoed);

        ASSERT_EQ(say(c.command), "ok\n");
        int fresh = -1;
        for (const auto& [seen, expected, what] :
             {std::tuple{overTcp(open, "during", window), c.open, "open TCP flow"},
              std::tuple{newTcp(tcpRoute(), window, fresh), c.fresh, "new TCP flow"},
              std::tuple{overUdp(udp, "datagram during", window), c.udpOpen, "open UDP flow"},
              std::tuple{newUdp(udpRoute(), window), c.udpFresh, "new UDP flow"}}) {
            EXPECT_EQ(name(seen.seen), name(expected)) << what;
            if (seen.seen == Seen::echoed) {
                EXPECT_GE(seen.seconds, c.minimum) << what;
                EXPECT_LT(seen.seconds, c.minimum + 0.5) << what;
            }
        }

        ASSERT_EQ(say("pass"), "ok\n");
        bool heldOpen = c.holds && c.open == Seen::silent;
        EXPECT_EQ(name(overTcp(open, "after", 2s, heldOpen ? "duringafter" : "after").seen), name(c.openAfter));
        if (fresh >= 0) {
            bool heldFresh = c.holds && c.fresh == Seen::silent;
            EXPECT_EQ(name(overTcp(fresh, "again", 2s, heldFresh ? "new flowagain" : "again").seen), name(Seen::echoed))
                << "the TCP flow opened during " << c.command;
            ::close(fresh);
        }
        EXPECT_EQ(name(newTcp(tcpRoute(), 2s).seen), name(Seen::echoed));
        EXPECT_EQ(name(overUdp(udp, "datagram after", 2s).seen), name(Seen::echoed));
        ::close(open);
        ::close(udp);
    }
}

// Both families carry TCP and UDP, a megabyte each way intact on TCP, and a half-close passes through.
TEST_F(FaultRelay, ForwardsBothFamilies) {
    startRelay();
    const std::string megabyte = [] {
        std::string bytes(1 << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7) % 253);
        return bytes;
    }();
    for (std::size_t family = 0; family < 2; ++family) {
        SCOPED_TRACE(family == 0 ? "IPv4" : "IPv6");
        int fd = connectTo(tcpRoute(family));
        ASSERT_GE(fd, 0);
        std::thread writer([&] {
            sendAll(fd, megabyte);
            ::shutdown(fd, SHUT_WR);
        });
        Received back = receiveFor(fd, 10s);
        writer.join();
        EXPECT_TRUE(back.bytes == megabyte);
        EXPECT_TRUE(back.closed) << "the echo's end came back through the relay";
        ::close(fd);
        int udp = connectTo(udpRoute(family), SOCK_DGRAM);
        EXPECT_EQ(overUdp(udp, std::string(1200, 'd'), 2s).seen, Seen::echoed);
        ::close(udp);
    }
}

// Control lines the relay does not take are answered with an error and change nothing.
TEST_F(FaultRelay, AnswersEveryControlLine) {
    startRelay();
    struct Case {
        std::string line;
        bool accepted;
    };
    const std::vector<Case> cases = {{"bogus", false},         {"delay", false},    {"delay -5", false},
                                     {"delay 9999999", false}, {"pass now", false}, {"drop", true},
                                     {"delay 0", true},        {" pass ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = say(c.line);
        if (c.accepted) {
            EXPECT_EQ(answer, "ok\n");
        } else {
            EXPECT_TRUE(answer.starts_with("error: ")) << answer;
        }
    }
    EXPECT_EQ(name(newTcp(tcpRoute(), 2s).seen), name(Seen::echoed));
}

}  // namespace
