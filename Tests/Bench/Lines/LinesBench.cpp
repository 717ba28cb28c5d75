// Throughput of the TCP-side line protocols on loopback, each against its yardstick in the same run:
//   (a) our VLESS stream over platform TLS to a v2ray VLESS server, against
//   (b) v2ray's own VLESS client (fed by a dokodemo-door inbound) to the same server;
//   (c) our VLESS stream over REALITY with the Vision flow to our REALITY test server in its VLESS
//       mode, against
//   (d) a plain TCP relay in the same position;
//   (e), (f) the same two roads carrying a TLS 1.3 connection to a TLS sink instead of bare bytes,
//       which is where Vision hands both directions to direct copy;
//   (g), (h) with --reality-alone: REALITY without VLESS (the test server relaying) against (d).
// Each road also prints the processor time it cost per MiB moved, in this process (the client) and in
// the servers on its road (the sink, common to both roads of a pair, left out): on a machine whose
// cores are all busy, a figure's speed follows the whole road's processor time, and this shows which
// end a gap lies in. Under it, the busiest thread's share of the run's time in this process and in the
// busiest server of the road: one connection moves no faster than its slowest serial step, and a thread
// busy for the whole run (a share near 1) is that step. For (a) and (b), also the bytes per TCP segment
// the v2ray server sent in a download (the same server, the same 2 KiB records, in both roads). Each pair
// also prints the heap bytes a connection of each road holds while idle
// after its first exchange (64 bytes from the sink, then left open), in this process: our client's
// side only.
// After the REALITY pairs: the record layer's own processor time per MiB (16 KiB records sealed and
// opened in this thread, AES-128-GCM), and from it the most a road that seals each byte at one end and
// opens it at the other can reach against the plain relay road when only processor time counts.
// Then connection rates: --connections connections in a row through each kind of line (connect,
// 64 bytes from the sink, close) for VLESS without security, VLESS over TLS, REALITY+Vision and
// HTTP CONNECT, the idle bytes of those lines, and the TLS set-up alone (connect, handshake,
// close) of our TLS stream beside a plain OpenSSL client with one context made up front (as
// s_time does) to the same v2ray server.
// Every road ends at a sink. Each figure is one connection moving --size bytes one way (upload:
// until the sink confirms the last byte; download: until the last byte is here), timed on the
// monotonic clock from just before the first byte is sent. Handshakes that ride with the first
// bytes (VLESS starts with them) fall inside the window, a millisecond on loopback. MB/s are
// 10^6 bytes per second.
//
//   tovek_lines_bench [--size 1G] [--only v2ray|reality|connect] [--rounds N] [--v2ray /usr/bin/v2ray]
//                     [--reality-alone] [--connections 200] [--direction up|down|both] [--io-threads 1]
//                     [--pairs aceg]
//
// --pairs names the pairs to measure by the letter of our road (to profile one alone).
// Sizes take a K, M or G suffix (binary multiples). With --rounds each figure is the median of N.
// Not a test: built with the project, never run by ctest.

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchPeers.hpp"
#include "GuardDomain/Proxy/HTTPGatewayStream.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/TLS/TLS13.hpp"
#include "Measures.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Roads.hpp"
#include "V2RayPeers.hpp"

namespace tovek::linesbench {
namespace {

// What one send hands to a road.
constexpr std::size_t sendBlock = 64 * 1024;

const Uuid benchUser = *Uuid::parse("6F1D2C3B-4A59-4E86-9B7A-0C1D2E3F4A5B");
constexpr const char* realityServerName = "reality.test";
constexpr const char* realityShortID = "0123abcd";
constexpr const char* sinkServerName = "sink.test";

struct Options {
    std::uint64_t size = 1ull << 30;
    int rounds = 1;
    bool v2ray = true;
    bool reality = true;
    bool connect = true;
    // The product's runtime runs its io on one thread by default; more threads add a hand-off between them on
    // most wake-ups of a single connection.
    std::size_t ioThreads = 1;
    bool up = true;
    bool down = true;
    int connections = 200;
    std::string v2rayPath = "/usr/bin/v2ray";
    bool realityAlone = false;
    // The pairs to measure, by the letter of our road ("aceg" is all of them), so that one pair can be
    // profiled alone.
    std::string pairs = "aceg";
};

std::uint64_t parseSize(const std::string& text) {
    std::size_t end = 0;
    const unsigned long long number = std::stoull(text, &end);
    std::string unit = text.substr(end);
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.pop_back();
    if (unit.size() > 1 && (unit.back() == 'i')) unit.pop_back();
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        throw std::invalid_argument("unknown size unit in " + text);
    if (number == 0) throw std::invalid_argument("the size must be positive");
    return static_cast<std::uint64_t>(number) << shift;
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // The one flag without a value.
    const auto alone = std::find(arguments.begin(), arguments.end(), "--reality-alone");
    if (alone != arguments.end()) {
        options.realityAlone = true;
        arguments.erase(alone);
    }
    if (arguments.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--size") {
            options.size = parseSize(value);
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else if (name == "--v2ray") {
            options.v2rayPath = value;
        } else if (name == "--direction" && (value == "up" || value == "down" || value == "both")) {
            options.up = value != "down";
            options.down = value != "up";
        } else if (name == "--io-threads") {
            options.ioThreads = static_cast<std::size_t>(std::max(1, std::stoi(value)));
        } else if (name == "--connections") {
            options.connections = std::max(1, std::stoi(value));
        } else if (name == "--pairs" && !value.empty() && value.find_first_not_of("aceg") == std::string::npos) {
            options.pairs = value;
        } else if (name == "--only" && (value == "v2ray" || value == "reality" || value == "connect")) {
            options.v2ray = value == "v2ray";
            options.reality = value == "reality";
            options.connect = value == "connect";
        } else {
            return std::nullopt;
        }
    }
    return options;
}

struct Figures {
    double uploadMBps = 0;
    double downloadMBps = 0;
    // Processor milliseconds per MiB moved, in this process and in the road's servers.
    double uploadClientCpu = 0, uploadServerCpu = 0;
    double downloadClientCpu = 0, downloadServerCpu = 0;
    // The busiest thread's share of the run, in this process and in the busiest of the road's servers.
    // A Go server (v2ray) moves a connection's goroutines between threads, so its figure is a floor.
    double uploadClientBusy = 0, uploadServerBusy = 0;
    double downloadClientBusy = 0, downloadServerBusy = 0;
    // Bytes per TCP segment that the road's last server sent towards the client in a download, for roads
    // that name its port (0 otherwise): a sender whose queue never backs up sends each of its writes as a
    // segment of its own, and pays the whole path for each.
    double downloadSegmentBytes = 0;
    std::string note;  // the road's own note of its last run
};

// The processes one road runs through, whose processor time counts as its servers'.
using RoadServers = std::vector<pid_t>;

class Bench {
public:
    explicit Bench(const Options& options)
        : options_(options), block_(crypto::randomBytes(sendBlock)), runtime_({.ioThreads = options.ioThreads}) {}

    // Both directions through one road, each the median of the rounds, with the processor time per MiB
    // of this process and of `servers` (each its median too).
    Figures measure(const RoadMaker& make, const RoadServers& servers, std::uint16_t sendingPort = 0) {
        Figures figures;
        std::vector<double> up, down, upClient, upServer, downClient, downServer;
        std::vector<double> upClientBusy, upServerBusy, downClientBusy, downServerBusy, segmentBytes;
        auto serversSeconds = [&servers] {
            double total = 0;
            for (pid_t pid : servers)
                total += processorSeconds(pid);
            return total;
        };
        const double mebibytes = static_cast<double>(options_.size) / (1 << 20);
        auto threads = [&servers] {
            std::vector<std::map<std::string, double>> all{threadSeconds(::getpid())};
            for (pid_t pid : servers)
                all.push_back(threadSeconds(pid));
            return all;
        };
        auto run = [&](bool upload, std::vector<double>& rates, std::vector<double>& client,
                       std::vector<double>& server, std::vector<double>& clientBusy, std::vector<double>& serverBusy) {
            const double clientBefore = ownProcessorSeconds();
            const double serverBefore = serversSeconds();
            const auto threadsBefore = threads();
            const Clock::time_point begin = Clock::now();
            // Read while the connection is still up: its counters go with it.
            auto beforeClose = [&] {
                if (upload || sendingPort == 0) return;
                const SentSegments sent = sentSegments(sendingPort);
                if (sent.segments > 0) segmentBytes.push_back(sent.bytes / sent.segments);
            };
            rates.push_back(rate(once(make, upload, figures.note, beforeClose)));
            const double wall = secondsSince(begin);
            client.push_back((ownProcessorSeconds() - clientBefore) * 1000 / mebibytes);
            server.push_back((serversSeconds() - serverBefore) * 1000 / mebibytes);
            const auto threadsAfter = threads();
            clientBusy.push_back(busiestShare(threadsBefore[0], threadsAfter[0], wall));
            double busiestServer = 0;
            for (std::size_t i = 1; i < threadsAfter.size(); ++i)
                busiestServer = std::max(busiestServer, busiestShare(threadsBefore[i], threadsAfter[i], wall));
            serverBusy.push_back(busiestServer);
        };
        for (int round = 0; round < options_.rounds; ++round) {
            if (options_.up) run(true, up, upClient, upServer, upClientBusy, upServerBusy);
            if (options_.down) run(false, down, downClient, downServer, downClientBusy, downServerBusy);
        }
        figures.uploadClientBusy = median(std::move(upClientBusy));
        figures.uploadServerBusy = median(std::move(upServerBusy));
        figures.downloadClientBusy = median(std::move(downClientBusy));
        figures.downloadServerBusy = median(std::move(downServerBusy));
        figures.downloadSegmentBytes = median(std::move(segmentBytes));
        figures.uploadMBps = median(std::move(up));
        figures.downloadMBps = median(std::move(down));
        figures.uploadClientCpu = median(std::move(upClient));
        figures.uploadServerCpu = median(std::move(upServer));
        figures.downloadClientCpu = median(std::move(downClient));
        figures.downloadServerCpu = median(std::move(downServer));
        return figures;
    }

    // Connections per second: `count` in a row, each opened, asked for 64 bytes from the sink and
    // closed; the median of the rounds.
    double connectionRate(const RoadMaker& make, int count) {
        std::vector<double> rates;
        for (int round = 0; round < options_.rounds; ++round) {
            auto run = [&]() -> rt::Awaitable<double> {
                const Clock::time_point begin = Clock::now();
                for (int i = 0; i < count; ++i) {
                    std::unique_ptr<Road> road = make(runtime_.executor());
                    if (openOnly_) {
                        co_await road->open();
                    } else {
                        co_await timeDownload(*road, 64);
                    }
                }
                co_return secondsSince(begin);
            };
            rates.push_back(count / rt::blockOn(runtime_, run()));
        }
        return median(std::move(rates));
    }
    // The heap bytes one connection holds while idle after its first exchange (opened, 64 bytes from
    // the sink, then left open): the growth of this process's heap over `count` such connections, all
    // open at once, divided by count. Counts every arena and the mapped blocks; the servers are other
    // processes.
    double idleBytes(const RoadMaker& make, int count) {
        std::vector<std::unique_ptr<Road>> roads;
        roads.reserve(static_cast<std::size_t>(count));
        auto open = [&]() -> rt::Awaitable<void> {
            for (int i = 0; i < count; ++i) {
                roads.push_back(make(runtime_.executor()));
                co_await timeDownload(*roads.back(), 64);
            }
        };
        // One connection first, so that what is made once per process (contexts, caches) is not counted.
        {
            std::unique_ptr<Road> first = make(runtime_.executor());
            rt::blockOn(runtime_, timeDownload(*first, 64));
        }
        const std::size_t before = heapInUse();
        rt::blockOn(runtime_, open());
        const std::size_t after = heapInUse();
        roads.clear();
        return (static_cast<double>(after) - static_cast<double>(before)) / count;
    }
    // Whether the pair whose road of ours has this letter is to be measured.
    bool wants(char pair) const { return options_.pairs.find(pair) != std::string::npos; }
    // With true, connectionRate only opens each road (a stream's connection and handshake).
    void setOpenOnly(bool openOnly) { openOnly_ = openOnly; }
    // What each upload sends, a send at a time.
    const Bytes& block() const noexcept { return block_; }

private:
    double once(const RoadMaker& make, bool upload, std::string& note, const std::function<void()>& beforeClose) {
        std::unique_ptr<Road> road = make(runtime_.executor());
        const double seconds = upload ? rt::blockOn(runtime_, timeUpload(*road, options_.size, block_))
                                      : rt::blockOn(runtime_, timeDownload(*road, options_.size));
        note = rt::blockOn(runtime_, road->note());
        beforeClose();
        road.reset();
        return seconds;
    }
    double rate(double seconds) const { return static_cast<double>(options_.size) / seconds / 1e6; }

    const Options& options_;
    bool openOnly_ = false;
    Bytes block_;
    rt::Runtime runtime_;
};

// The idle connections held open for each figure of idle bytes.
constexpr int idleConnections = 32;

void printIdle(const char* label, double bytes) {
    std::printf("%-58s %14.0f\n", label, bytes);
    std::fflush(stdout);
}

void printHeading() { std::printf("%-58s %14s %14s\n", "road", "upload MB/s", "download MB/s"); }

void printRoad(const char* label, const Figures& figures) {
    std::printf("%-58s %14.1f %14.1f%s%s\n", label, figures.uploadMBps, figures.downloadMBps,
                figures.note.empty() ? "" : "   ", figures.note.c_str());
    std::fflush(stdout);
}

// The road's processor time per MiB under its figures: this process's, then its servers'; and the
// busiest thread's share of the run in each, which names the end that bounds the speed.
void printProcessorTime(const Figures& figures) {
    auto cell = [](const char* format, double client, double server) {
        char text[32];
        std::snprintf(text, sizeof text, format, client, server);
        return std::string(text);
    };
    std::printf("%-58s %14s %14s\n", "    CPU ms per MiB, client + servers",
                cell("%.2f + %.2f", figures.uploadClientCpu, figures.uploadServerCpu).c_str(),
                cell("%.2f + %.2f", figures.downloadClientCpu, figures.downloadServerCpu).c_str());
    std::printf("%-58s %14s %14s\n", "    busiest thread's share of the run, client / server",
                cell("%.2f / %.2f", figures.uploadClientBusy, figures.uploadServerBusy).c_str(),
                cell("%.2f / %.2f", figures.downloadClientBusy, figures.downloadServerBusy).c_str());
    if (figures.downloadSegmentBytes > 0) {
        std::printf("%-58s %14s %14.0f\n", "    bytes per TCP segment the last server sent", "",
                    figures.downloadSegmentBytes);
    }
}

void printRatio(const char* label, const Figures& ours, const Figures& yardstick) {
    std::printf("%-58s %14.3f %14.3f\n", label, ours.uploadMBps / yardstick.uploadMBps,
                ours.downloadMBps / yardstick.downloadMBps);
    // What the speeds' ratio would be if each road's speed followed only its processor time.
    auto whole = [](double client, double server) { return client + server; };
    std::printf(
        "%-58s %14.3f %14.3f\n", "    CPU per MiB, yardstick's road / ours",
        whole(yardstick.uploadClientCpu, yardstick.uploadServerCpu) / whole(ours.uploadClientCpu, ours.uploadServerCpu),
        whole(yardstick.downloadClientCpu, yardstick.downloadServerCpu) /
            whole(ours.downloadClientCpu, ours.downloadServerCpu));
    std::fflush(stdout);
}

// One road of a pair, with its line in the table and the servers on its way.
struct Contender {
    const char* label;
    RoadMaker make;
    std::vector<const Server*> servers;
    // The port of the server whose download segments are counted (0: none).
    std::uint16_t sendingPort = 0;
};

RoadServers pids(const std::vector<const Server*>& servers) {
    RoadServers out;
    for (const Server* server : servers)
        out.push_back(server->child.pid());
    return out;
}

// Our TCP stream straight to a loopback port, the bytes as they are.
RoadMaker plainRoad(std::uint16_t port) {
    return [port](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
        return std::make_unique<StreamRoad>(TcpStream::loopbackRelay(executor, port));
    };
}

// Measures our road and its yardstick and prints both and their ratio; then checks that the
// servers behind them are still up (a figure through a server that died would mean nothing).
// Returns the yardstick's figures (none when the pair was not asked for).
std::optional<Figures> compare(Bench& bench, const Contender& ours, const Contender& yardstick,
                               const char* ratioLabel) {
    // Labels start "(x) ", x the pair's letter.
    if (!bench.wants(ours.label[1])) return std::nullopt;
    const Figures ourFigures = bench.measure(ours.make, pids(ours.servers), ours.sendingPort);
    printRoad(ours.label, ourFigures);
    printProcessorTime(ourFigures);
    const Figures theirFigures = bench.measure(yardstick.make, pids(yardstick.servers), yardstick.sendingPort);
    printRoad(yardstick.label, theirFigures);
    printProcessorTime(theirFigures);
    printRatio(ratioLabel, ourFigures, theirFigures);
    std::printf("%-58s %14.0f %14.0f\n", "    idle bytes per connection, ours / yardstick's client",
                bench.idleBytes(ours.make, idleConnections), bench.idleBytes(yardstick.make, idleConnections));
    std::fflush(stdout);
    for (const Contender* road : {&ours, &yardstick})
        for (const Server* server : road->servers)
            server->child.checkRunning();
    return theirFigures;
}

// Processor milliseconds per MiB of this thread for TLS 1.3 records of 16 KiB under AES-128-GCM (the
// suite our REALITY client offers first), sealed as a send batches them and opened as a receive does.
struct RecordCost {
    double seal = 0;
    double open = 0;
};

double threadProcessorSeconds() {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

RecordCost recordCost(const Bytes& block) {
    constexpr std::size_t total = std::size_t{256} << 20;
    const Bytes secret(32, 0x5a);
    TLS13RecordCipher writer(secret, TLS13Suite::aes128);
    TLS13RecordCipher reader(secret, TLS13Suite::aes128);
    RecordCost cost;
    std::size_t opened = 0;
    // Both buffers keep their room from one batch to the next: what is measured is the record work, not
    // the heap's pages coming and going.
    Bytes sealed, plain;
    for (std::size_t done = 0; done < total; done += block.size()) {
        double begin = threadProcessorSeconds();
        sealed.clear();
        for (std::size_t offset = 0; offset < block.size(); offset += tlsMaxPlaintext) {
            const std::size_t count = std::min(tlsMaxPlaintext, block.size() - offset);
            writer.sealAppending(sealed, ByteView(block).subspan(offset, count), tlsApplicationData);
        }
        cost.seal += threadProcessorSeconds() - begin;
        begin = threadProcessorSeconds();
        plain.clear();
        plain.reserve(sealed.size());  // room for each record's type byte too, as a receive reserves
        for (std::size_t offset = 0; offset < sealed.size();) {
            const std::size_t size = TLSRecordHeader::read(ByteView(sealed).subspan(offset))->size();
            reader.openAppending(ByteView(sealed).subspan(offset, size), plain);
            offset += size;
        }
        cost.open += threadProcessorSeconds() - begin;
        opened += plain.size();
    }
    if (opened != total) throw std::runtime_error("the record layer lost bytes");
    const double mebibytes = static_cast<double>(total) / (1 << 20);
    return {cost.seal * 1000 / mebibytes, cost.open * 1000 / mebibytes};
}

// The record layer's own cost, and what it leaves of a REALITY road's ratio to a plain relay road: a
// byte is sealed at one end and opened at the other, on top of everything the plain road does.
void printRecordBound(const RecordCost& cost, const std::optional<Figures>& plain, const char* label) {
    if (!plain) return;
    auto bound = [&](double client, double server) {
        return (client + server) / (client + server + cost.seal + cost.open);
    };
    std::printf("%-58s %14.3f %14.3f\n", label, bound(plain->uploadClientCpu, plain->uploadServerCpu),
                bound(plain->downloadClientCpu, plain->downloadServerCpu));
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A VLESS peer as a line's profile names it, on loopback.
TunnelProfile::Peer vlessPeer(std::uint16_t port, std::map<std::string, std::string> options) {
    TunnelProfile::Peer peer;
    peer.protocol = "vless";
    peer.host = "127.0.0.1";
    peer.port = port;
    peer.credential = benchUser.string();
    peer.options = std::move(options);
    return peer;
}

// Our VLESS stream for `peer` to 127.0.0.1:target.
RoadMaker vlessRoad(TunnelProfile::Peer peer, std::uint16_t target, VLESSStream::Options options = {}) {
    return [peer = std::move(peer), target, options](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
        auto stream = std::make_unique<VLESSStream>(executor, std::make_shared<PhysicalSelection>(), peer,
                                                    Destination::ipv4({127, 0, 0, 1}, target), false, options);
        return std::make_unique<VLESSStreamRoad>(std::move(stream));
    };
}

void benchV2Ray(Bench& bench, const Options& options, const ScratchDirectory& scratch, std::uint16_t sink) {
    if (::access(options.v2rayPath.c_str(), X_OK) != 0) {
        std::printf("(a), (b): skipped, v2ray is not installed at %s\n", options.v2rayPath.c_str());
        return;
    }
    const TestCertificates certificates = makeTestCertificates(scratch.path(), vlessServerName);
    Server server = startV2RayServer(options.v2rayPath, scratch.path(), certificates, benchUser);
    Server client = startV2RayClient(options.v2rayPath, scratch.path(), certificates, benchUser, server.port, sink);

    const TunnelProfile::Peer peer = vlessPeer(server.port, {{"security", "tls"}, {"sni", vlessServerName}});
    compare(bench,
            {"(a) ours:  VLESSStream over TLS -> v2ray server",
             vlessRoad(peer, sink, {certificates.caText}),
             {&server},
             server.port},
            {"(b) v2ray: TcpStream -> v2ray VLESS+TLS client -> server",
             plainRoad(client.port),
             {&client, &server},
             server.port},
            "    ratio (a)/(b)");
}

// Our REALITY+Vision road and a plain TCP relay, both to the same sinks: once with the bytes as
// they are (Vision ends its padding at once and the bytes stay inside REALITY), and once carrying
// a TLS 1.3 connection to the TLS sink, the traffic a line mostly carries, for which Vision hands
// both directions to direct copy after the inner handshake. With --reality-alone, also REALITY
// without VLESS (the test server relaying) against the plain relay.
void benchReality(Bench& bench, const Options& options, const ScratchDirectory& scratch, std::uint16_t sink) {
    const Bytes privateKey = crypto::x25519::generatePrivateKey();
    const Bytes publicKey = crypto::x25519::publicKey(privateKey);
    const TestCertificates certificates = makeTestCertificates(scratch.path(), sinkServerName);
    Server tlsSink = startAnnouncingServer(
        {selfPath(), "--serve-tls-sink", certificates.leafPem.string(), certificates.leafKey.string()},
        scratch / "tls-sink.log");
    auto realityServer = [&](std::vector<std::string> mode, const std::string& name) {
        std::vector<std::string> argv = {TOVEK_REALITY_SERVER_PATH, "--private-key", hexString(privateKey),
                                         "--short-id", realityShortID};
        argv.insert(argv.end(), mode.begin(), mode.end());
        return startAnnouncingServer(argv, scratch / (name + ".log"));
    };
    auto relayTo = [&](std::uint16_t target, const std::string& name) {
        return startAnnouncingServer({selfPath(), "--serve-relay", std::to_string(target)}, scratch / (name + ".log"));
    };
    Server server = realityServer({"--vless", benchUser.string()}, "reality-server");
    Server relay = relayTo(sink, "relay");
    Server tlsRelay = relayTo(tlsSink.port, "relay-tls");

    const TunnelProfile::Peer peer = vlessPeer(server.port, {{"security", "reality"},
                                                             {"flow", "xtls-rprx-vision"},
                                                             {"sni", realityServerName},
                                                             {"pbk", encoding::base64UrlEncode(publicKey)},
                                                             {"sid", realityShortID},
                                                             {"fp", "native"}});
    auto innerTls = [anchor = certificates.caText](RoadMaker carrier) -> RoadMaker {
        return [carrier, anchor](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
            return std::make_unique<InnerTlsRoad>(carrier(executor), sinkServerName, anchor);
        };
    };
    const std::optional<Figures> plainRelay =
        compare(bench, {"(c) ours:  VLESSStream REALITY+Vision -> test server", vlessRoad(peer, sink), {&server}},
                {"(d) plain: TcpStream -> plain TCP relay", plainRoad(relay.port), {&relay}}, "    ratio (c)/(d)");
    // The TLS sink is the end of both roads here, so it is counted with neither.
    compare(bench, {"(e) ours:  TLS 1.3 inside (c)", innerTls(vlessRoad(peer, tlsSink.port)), {&server}},
            {"(f) plain: TLS 1.3 inside (d)", innerTls(plainRoad(tlsRelay.port)), {&tlsRelay}}, "    ratio (e)/(f)");
    tlsSink.child.checkRunning();
    const RecordCost cost = recordCost(bench.block());
    std::printf("%-58s %14.2f %14.2f\n", "TLS 1.3 records alone, AES-128-GCM: CPU ms per MiB, seal / open", cost.seal,
                cost.open);
    printRecordBound(cost, plainRelay, "    (c)/(d) at most, by CPU, with one seal and one open a byte");
    if (!options.realityAlone) return;

    Server relayServer = realityServer({"--target", std::to_string(sink)}, "reality-relay-server");
    const std::uint16_t relayServerPort = relayServer.port;
    const RoadMaker reality = [relayServerPort,
                               &publicKey](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
        return std::make_unique<RealityRoad>(executor, relayServerPort, realityServerName, publicKey, realityShortID);
    };
    const std::optional<Figures> plainAgain =
        compare(bench, {"(g) ours:  RealityStream alone -> test server (relay)", reality, {&relayServer}},
                {"(h) plain: as (d)", plainRoad(relay.port), {&relay}}, "    ratio (g)/(h)");
    printRecordBound(cost, plainAgain, "    (g)/(h) at most, by CPU, with one seal and one open a byte");
}

// A plain OpenSSL client's TLS set-up to 127.0.0.1:port, as s_time measures it: one context with
// the trust anchor made up front, then for each connection a blocking connect, the handshake with
// the host-name check, and a close. Connections per second, the median of `rounds`.
double opensslSetupRate(std::uint16_t port, const std::filesystem::path& caFile, const std::string& serverName,
                        int count, int rounds) {
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
    if (!ctx || ::SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL client: cannot load the test CA");
    }
    ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ::SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    std::vector<double> rates;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point begin = Clock::now();
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                throw std::runtime_error("OpenSSL client: connect failed");
            }
            SSL* ssl = ::SSL_new(ctx.get());
            ::SSL_set1_host(ssl, serverName.c_str());
            ::SSL_set_tlsext_host_name(ssl, serverName.c_str());
            ::SSL_set_fd(ssl, fd);
            const bool shook = ::SSL_connect(ssl) == 1;
            ::SSL_free(ssl);
            ::close(fd);
            if (!shook) throw std::runtime_error("OpenSSL client: handshake failed");
        }
        rates.push_back(count / secondsSince(begin));
    }
    return median(std::move(rates));
}

void printRate(const char* label, double perSecond) {
    std::printf("%-58s %14.1f %14.2f\n", label, perSecond, 1000.0 / perSecond);
    std::fflush(stdout);
}

// Connection rates through each kind of line, and the TLS set-up against a plain OpenSSL client.
void benchConnections(Bench& bench, const Options& options, const ScratchDirectory& scratch, std::uint16_t sink) {
    if (::access(options.v2rayPath.c_str(), X_OK) != 0) {
        std::printf("connection rates: skipped, v2ray is not installed at %s\n", options.v2rayPath.c_str());
        return;
    }
    const TestCertificates certificates = makeTestCertificates(scratch.path(), vlessServerName);
    Server tlsServer = startV2RayServer(options.v2rayPath, scratch.path(), certificates, benchUser);
    Server plainServer = startV2RayPlainServer(options.v2rayPath, scratch.path(), benchUser);
    Server httpProxy = startV2RayHTTPProxy(options.v2rayPath, scratch.path(), "bench", "bench-secret");
    const Bytes privateKey = crypto::x25519::generatePrivateKey();
    Server realityServer = startAnnouncingServer({TOVEK_REALITY_SERVER_PATH, "--private-key", hexString(privateKey),
                                                  "--short-id", realityShortID, "--vless", benchUser.string()},
                                                 scratch / "reality-connect-server.log");

    const TunnelProfile::Peer plainPeer = vlessPeer(plainServer.port, {{"security", "none"}});
    const TunnelProfile::Peer tlsPeer = vlessPeer(tlsServer.port, {{"security", "tls"}, {"sni", vlessServerName}});
    const TunnelProfile::Peer realityPeer =
        vlessPeer(realityServer.port, {{"security", "reality"},
                                       {"flow", "xtls-rprx-vision"},
                                       {"sni", realityServerName},
                                       {"pbk", encoding::base64UrlEncode(crypto::x25519::publicKey(privateKey))},
                                       {"sid", realityShortID},
                                       {"fp", "native"}});
    TunnelProfile::Peer httpPeer;
    httpPeer.protocol = "http-connect";
    httpPeer.host = "127.0.0.1";
    httpPeer.port = httpProxy.port;
    httpPeer.credential = "bench-secret";
    httpPeer.options = {{"username", "bench"}};
    const RoadMaker http = [httpPeer, sink](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
        return std::make_unique<StreamRoad>(std::make_shared<HTTPGatewayStream>(
            executor, std::make_shared<PhysicalSelection>(), httpPeer, Destination::ipv4({127, 0, 0, 1}, sink)));
    };

    const int count = options.connections;
    std::printf("\nconnection rates: %d connections in a row, each: connect, 64 bytes from the sink, close\n", count);
    std::printf("%-58s %14s %14s\n", "line", "per second", "ms each");
    printRate("VLESS, no security -> v2ray", bench.connectionRate(vlessRoad(plainPeer, sink), count));
    printRate("VLESS over TLS -> v2ray", bench.connectionRate(vlessRoad(tlsPeer, sink, {certificates.caText}), count));
    printRate("VLESS REALITY+Vision -> test server", bench.connectionRate(vlessRoad(realityPeer, sink), count));
    printRate("HTTP CONNECT -> v2ray", bench.connectionRate(http, count));

    std::printf("\nidle bytes per connection: %d connections open at once, each after 64 bytes from the sink\n",
                idleConnections);
    printIdle("VLESS, no security -> v2ray", bench.idleBytes(vlessRoad(plainPeer, sink), idleConnections));
    printIdle("VLESS over TLS -> v2ray",
              bench.idleBytes(vlessRoad(tlsPeer, sink, {certificates.caText}), idleConnections));
    printIdle("VLESS REALITY+Vision -> test server", bench.idleBytes(vlessRoad(realityPeer, sink), idleConnections));
    printIdle("HTTP CONNECT -> v2ray", bench.idleBytes(http, idleConnections));

    std::printf("\nTLS set-up to the v2ray VLESS+TLS server: connect, handshake, close\n");
    const std::uint16_t tlsPort = tlsServer.port;
    const std::string anchor = certificates.caText;
    const RoadMaker tls = [tlsPort, anchor](const rt::any_io_executor& executor) -> std::unique_ptr<Road> {
        return std::make_unique<StreamRoad>(std::make_shared<TlsStream>(executor, std::make_shared<PhysicalSelection>(),
                                                                        "127.0.0.1", tlsPort, vlessServerName, anchor));
    };
    bench.setOpenOnly(true);
    const double ours = bench.connectionRate(tls, count);
    bench.setOpenOnly(false);
    printRate("ours:    TlsStream", ours);
    const double openssl = opensslSetupRate(tlsPort, certificates.caPem, vlessServerName, count, options.rounds);
    printRate("OpenSSL: one context, blocking client", openssl);
    std::printf("%-58s %14.3f\n", "    set-up time, ours / OpenSSL's", openssl / ours);
    for (const Server* server : {&tlsServer, &plainServer, &httpProxy, &realityServer})
        server->child.checkRunning();
}

int runBench(const Options& options) {
    stopChildrenOnSignals();
    ScratchDirectory scratch("tovek-lines-bench");
    Server sink = startAnnouncingServer({selfPath(), "--serve-sink"}, scratch / "sink.log");
    Bench bench(options);
    std::printf(
        "lines bench: %.1f MiB per figure, one connection, loopback, MB = 10^6 bytes, %d round(s), %zu io thread(s)\n",
        static_cast<double>(options.size) / (1 << 20), options.rounds, options.ioThreads);
    printHeading();
    if (options.v2ray) benchV2Ray(bench, options, scratch, sink.port);
    if (options.reality) benchReality(bench, options, scratch, sink.port);
    if (options.connect) benchConnections(bench, options, scratch, sink.port);
    sink.child.checkRunning();
    return 0;
}

}  // namespace
}  // namespace tovek::linesbench

int main(int argc, char** argv) {
    using namespace tovek::linesbench;
    try {
        if (argc == 2 && std::strcmp(argv[1], "--serve-sink") == 0) return runSink();
        if (argc == 3 && std::strcmp(argv[1], "--serve-relay") == 0) {
            return runRelay(static_cast<std::uint16_t>(std::stoi(argv[2])));
        }
        if (argc == 4 && std::strcmp(argv[1], "--serve-tls-sink") == 0) return runTlsSink(argv[2], argv[3]);
        const std::optional<Options> options = parseOptions(argc, argv);
        if (!options) {
            std::fprintf(stderr,
                         "usage: %s [--size BYTES[K|M|G]] [--only v2ray|reality|connect] [--rounds N] [--v2ray PATH] "
                         "[--reality-alone] [--connections N] [--direction up|down|both] [--io-threads N] "
                         "[--pairs aceg]\n",
                         argv[0]);
            return 2;
        }
        return runBench(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lines bench: %s\n", error.what());
        return 1;
    }
}
