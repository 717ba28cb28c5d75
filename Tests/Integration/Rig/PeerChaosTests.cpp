// Origins that misbehave while the engine carries their connections: on every line of the road rig (VLESS over
// TLS and with security none through v2ray, REALITY through our test server, Hysteria 2 through our test server)
// and on the direct path, clients in "mac" upload and download in parallel rounds against the origin's chaos port
// in "web", which closes, half-closes, resets or stalls each transfer at a byte of the client's choosing, or lets
// it finish. The engine runs in this process, which keeps SIGPIPE's default action: a write that raised it would
// end the test program. At the end the engine still carries a whole transfer each way, every transfer that
// finished arrived whole (the download's every byte, the upload's SHA-256 as the origin read it), no transfer
// that was cut brought a byte it should not have, and none hung. v2ray holds the client's connection open after
// its own connection to the origin was reset or closed (until its idle time-outs, minutes later: ss in "gw" shows
// its inbound established and its outbound gone), so over its lines a cut transfer may never learn of the cut;
// the client gives up on it after a few seconds, as an application would, and only our own servers and the
// direct path are held to ending every cut transfer.
//
// The short form runs a few rounds a line. The long form: TOVEK_SOAK=1 (rounds and workers many times over, the
// seed of each line printed), run by hand outside ctest's time-out:
//
//     TOVEK_SOAK=1 build/Tests/Integration/integration_road_rig_tests --gtest_filter='*PeerChaos*'
//
// TOVEK_CHAOS_SEED=N replays the choices of a run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineOnTun.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Rig/RoadEngine.hpp"
#include "Smoke/Sockets.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// The TLS and QUIC lines trust only the machine's CA file: the process binds the rig's CA over it in a mount
// namespace of its own, taken while it is still one thread.
const bool ownMounts = RoadRig::privateMountNamespace();

bool soak() {
    const char* value = std::getenv("TOVEK_SOAK");
    return value != nullptr && std::string(value) == "1";
}

// What the client asks of the origin (StreamPorts.hpp), and what it sends.
struct Transfer {
    std::string kind;  // whole, stall, close, half-close, reset
    std::size_t upload = 0;
    std::uint64_t download = 0;
    std::uint64_t at = 0;
    std::uint64_t stallMs = 0;
    std::uint32_t seed = 1;

    bool finishes() const { return kind == "whole" || kind == "stall"; }
    std::string describe() const {
        return kind + " up " + std::to_string(upload) + " down " + std::to_string(download) + " at " +
               std::to_string(at) + (kind == "stall" ? " for " + std::to_string(stallMs) + " ms" : "");
    }
};

Transfer randomTransfer(std::mt19937& random) {
    static const char* const kinds[] = {"whole", "stall", "close", "half-close", "reset"};
    Transfer t;
    t.kind = kinds[random() % 5];
    // A cut transfer uploads more, so the client is still sending when the origin ends its side.
    t.upload = t.finishes() ? random() % (512 << 10) : (256 << 10) + random() % (2 << 20);
    t.download = random() % (1 << 20);
    t.at = t.download == 0 ? 0 : random() % (t.download + 1);
    t.stallMs = 50 + random() % 600;
    t.seed = static_cast<std::uint32_t>(random()) | 1;
    return t;
}

// How a transfer went, as the client saw it.
struct Outcome {
    std::uint64_t patternBytes = 0;  // download bytes received, each as the origin's pattern has it
    bool patternBroken = false;
    Bytes tail;            // what came after the download: the upload's digest
    bool ended = false;    // the origin's FIN came
    bool failed = false;   // a reset or another socket error
    bool hung = false;     // nothing ended it within the limit
    std::size_t sent = 0;  // request and upload bytes the client wrote

    std::string describe() const {
        return "received " + std::to_string(patternBytes) + "+" + std::to_string(tail.size()) + ", sent " +
               std::to_string(sent) + (ended ? ", ended" : "") + (failed ? ", failed" : "") + (hung ? ", hung" : "");
    }
};

// Runs `t` from a socket of "mac" to `host`'s chaos port: sends the request and the upload while reading, until
// the origin's end or a failure, within `limit`.
Outcome transfer(const RoadRig& rig, const std::string& host, const Transfer& t, std::chrono::milliseconds limit) {
    Outcome outcome;
    netns::test::Socket s = [&] {
        netns::NetnsEntry inside(rig.mac);
        return netns::test::openSocket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM);
    }();
    const auto target = netns::test::endpoint(host, RoadRig::tcpChaosPort);
    if (::connect(s.fd(), target.address(), target.length) != 0) {
        outcome.failed = true;
        return outcome;
    }
    ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
    Bytes request = toBytes(t.kind + " " + std::to_string(t.upload) + " " + std::to_string(t.download) + " " +
                            std::to_string(t.at) + " " + std::to_string(t.stallMs) + "\n");
    const Bytes upload = netns::test::pattern(t.upload, t.seed);
    request.insert(request.end(), upload.begin(), upload.end());
    std::size_t sent = 0;
    bool writing = true;
    std::uint8_t buffer[65'536];
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!outcome.ended && !outcome.failed) {
        outcome.sent = sent;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            outcome.hung = true;
            break;
        }
        pollfd entry{s.fd(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
            if (n == 0) {
                outcome.ended = true;
            } else if (n < 0 && errno != EAGAIN) {
                outcome.failed = true;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (outcome.patternBytes < t.download) {
                    if (buffer[i] != static_cast<std::uint8_t>(outcome.patternBytes % 251))
                        outcome.patternBroken = true;
                    ++outcome.patternBytes;
                } else {
                    outcome.tail.push_back(buffer[i]);
                }
            }
        }
        if (writing && (entry.revents & POLLOUT)) {
            if (sent < request.size()) {
                const ssize_t n = ::send(s.fd(), request.data() + sent,
                                         std::min<std::size_t>(65'536, request.size() - sent), MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN) {
                    writing = false;  // the connection is gone that way; the read side says how it ended
                }
            }
            // No FIN after the upload: v2ray carries no half-close (it would end the origin's side too).
            if (sent == request.size()) writing = false;
        }
    }
    return outcome;
}

// Checks one transfer's outcome against what it asked for; returns what is wrong, or nothing. A cut transfer that
// did not end is wrong only where the line ends it (`cutsEnd`).
std::optional<std::string> judge(const Transfer& t, const Outcome& o, bool cutsEnd = true) {
    if (o.hung && (t.finishes() || cutsEnd)) return "hung";
    if (o.patternBroken) return "a download byte differs from the origin's";
    if (t.finishes()) {
        const Bytes upload = netns::test::pattern(t.upload, t.seed);
        const Bytes digest = crypto::Hasher(crypto::HashAlgorithm::sha256).update(upload).finish();
        if (o.failed) return "failed";
        if (o.patternBytes != t.download) return "download of " + std::to_string(o.patternBytes) + " bytes";
        if (o.tail != digest)
            return "the origin read another upload (" + std::to_string(o.tail.size()) + " bytes of digest)";
        return std::nullopt;
    }
    // Cut at `at`: never more than was sent before the cut, and no digest.
    if (o.patternBytes > t.at || !o.tail.empty()) return "bytes after the cut";
    return std::nullopt;
}

struct Line {
    std::string name;
    std::string host;  // the chaos port's site: the foreign one through the line, the domestic one direct
    TunnelProfile (*profile)(const RoadRig& rig);
    bool cutsEnd;  // the line server passes an origin's close or reset on (v2ray does not, see above)
    friend void PrintTo(const Line& line, std::ostream* out) { *out << line.name; }
};

TunnelProfile vlessTLS(const RoadRig&) {
    return RoadRig::line("vless", RoadRig::vlessTLSPort, {{"security", "tls"}, {"sni", RoadRig::vlessName}});
}
TunnelProfile vlessPlain(const RoadRig&) {
    return RoadRig::line("vless", RoadRig::vlessPlainPort, {{"security", "none"}});
}
TunnelProfile reality(const RoadRig& rig) {
    return RoadRig::line("vless", RoadRig::realityPort,
                         {{"security", "reality"},
                          {"flow", "xtls-rprx-vision"},
                          {"sni", RoadRig::realityName},
                          {"pbk", encoding::base64UrlEncode(rig.reality()->publicKey)},
                          {"sid", netns::RealityServer::shortId},
                          {"fp", "native"}});
}
TunnelProfile hysteria(const RoadRig&) {
    return RoadRig::line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}},
                         RoadRig::hysteriaCredential);
}

class RoadRigPeerChaos : public netns::NetnsTest, public ::testing::WithParamInterface<Line> {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        ASSERT_TRUE(ownMounts) << "no mount namespace of its own";
        rig.emplace(*run, netns::RoadRigOptions{.doh = false});
        tun.emplace(rig->tunInMac("utun8"));
        rig->trustCAInThisProcess();
    }
    void TearDown() override {
        if (HasFailure() && rig) {
            for (const auto* which : {"v2ray", "hysteria", "origin"}) {
                std::cerr << which << ":\n" << rig->processOutput(which) << "\n";
            }
        }
        road.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<netns::EngineOnTun> road;
};

TEST_P(RoadRigPeerChaos, OriginsThatCloseResetAndStallMidTransferLeaveTheEngineCarryingWholeTransfers) {
    const Line& line = GetParam();
    startRoadEngine(road, *rig, tun->fd(), line.profile(*rig), 2);
    const std::size_t workers = soak() ? 24 : 6;
    const std::size_t rounds = soak() ? 400 : 6;
    const char* seedText = std::getenv("TOVEK_CHAOS_SEED");
    const std::uint32_t seed = seedText != nullptr ? static_cast<std::uint32_t>(std::stoul(seedText))
                                                   : static_cast<std::uint32_t>(std::random_device{}());
    std::cerr << line.name << ": seed " << seed << ", " << workers << " workers of " << rounds << " rounds\n";

    std::mutex lock;
    std::vector<std::string> faults;
    std::atomic<std::size_t> finished{0}, cut{0}, held{0};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 random(seed + static_cast<std::uint32_t>(w));
            for (std::size_t r = 0; r < rounds; ++r) {
                const Transfer t = randomTransfer(random);
                const Outcome o = transfer(*rig, line.host, t, t.finishes() || line.cutsEnd ? 30s : 5s);
                if (auto fault = judge(t, o, line.cutsEnd)) {
                    std::lock_guard guard(lock);
                    faults.push_back(t.describe() + ": " + *fault + " (" + o.describe() + ")");
                } else {
                    ++(t.finishes() ? finished : o.hung ? held : cut);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& fault : faults)
        ADD_FAILURE() << fault;
    std::cerr << line.name << ": " << finished << " transfers finished whole, " << cut << " cut as asked, " << held
              << " cut but held open by the line server; engine: " << road->count(TransitMetric::tcpReset)
              << " resets, " << road->count(TransitMetric::flowStartFailed) << " start failures\n";
    EXPECT_GT(finished.load(), 0u);

    // Still carrying, both ways, on the same engine.
    for (const std::string kind : {"whole", "stall"}) {
        const Transfer last{
            .kind = kind, .upload = 300'000, .download = 700'000, .at = 1'000, .stallMs = 200, .seed = 7};
        EXPECT_EQ(judge(last, transfer(*rig, line.host, last, 30s)).value_or("whole"), "whole") << last.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, RoadRigPeerChaos,
                         ::testing::Values(Line{"VLESSOverTLS", RoadRig::foreignSite, vlessTLS, false},
                                           Line{"VLESSSecurityNone", RoadRig::foreignSite, vlessPlain, false},
                                           Line{"REALITY", RoadRig::foreignSite, reality, true},
                                           Line{"Hysteria2", RoadRig::foreignSite, hysteria, true},
                                           Line{"Direct", RoadRig::domesticSite, vlessTLS, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovek

#endif
