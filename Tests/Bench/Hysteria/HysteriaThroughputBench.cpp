// Throughput of the Hysteria 2 line on loopback, against the ngtcp2 example HTTP/3 download of the same
// size in the same run:
//
//   hysteria_throughput_bench [--size 1G] [--udp-count 20000] [--udp-size 1000] [--udp-rate 10000]
//                             [--rounds 1] [--skip-baseline] [--skip-download] [--skip-upload] [--skip-udp]
//                             [--io-threads 1]
//
// - HTTP/3 baseline: /usr/sbin/gtlsserver serves a file of the size from a temporary directory;
//   /usr/bin/gtlsclient downloads it with its output discarded. The figure is the client's wall
//   time (process start to exit, so it includes its QUIC handshake) on the monotonic clock.
// - Hysteria 2 TCP: a HysteriaSession to the Hysteria test server; one openTCP stream to a loopback
//   target that sends the size (download) or takes it (upload). The figure is from openTCP to the last
//   byte (download) or to the target's acknowledgement of the last byte (upload); the session's connect
//   and authentication are timed apart.
// - UDP: datagrams of one size through sendUDP to a loopback echo, first as fast as sendUDP completes,
//   then paced; the rate sent, what reached the echo, what came back, and the loss both ways.
//
// Every server is a child process on a free loopback port and is stopped by pid when the run ends,
// also on errors. Sizes take a K, M or G suffix (powers of 1024). With --rounds N the TCP figures (on
// one session) and the baseline are taken N times, interleaved, and their medians are compared too.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeers.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::hybench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* gtlsServer = "/usr/sbin/gtlsserver";
constexpr const char* gtlsClient = "/usr/bin/gtlsclient";

struct Options {
    std::uint64_t size = 1ull << 30;
    std::uint64_t udpCount = 20000;
    std::size_t udpSize = 1000;
    std::uint64_t udpRate = 10000;  // datagrams per second in the paced pass
    int rounds = 1;
    bool baseline = true;
    bool download = true;
    bool upload = true;
    bool udp = true;
    // The product's runtime runs its io on one thread by default; more threads add a hand-off between
    // them on most wake-ups of the one session.
    std::size_t ioThreads = 1;
};

std::uint64_t parseSize(const std::string& text) {
    std::size_t used = 0;
    std::uint64_t value = std::stoull(text, &used);
    std::string unit = text.substr(used);
    if (unit == "K" || unit == "k") return value << 10;
    if (unit == "M" || unit == "m") return value << 20;
    if (unit == "G" || unit == "g") return value << 30;
    if (!unit.empty()) throw std::invalid_argument("unknown size unit: " + text);
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--size") {
            options.size = parseSize(value());
        } else if (arg == "--udp-count") {
            options.udpCount = parseSize(value());
        } else if (arg == "--udp-size") {
            options.udpSize = static_cast<std::size_t>(parseSize(value()));
        } else if (arg == "--udp-rate") {
            options.udpRate = parseSize(value());
        } else if (arg == "--rounds") {
            options.rounds = std::stoi(value());
        } else if (arg == "--skip-baseline") {
            options.baseline = false;
        } else if (arg == "--skip-download") {
            options.download = false;
        } else if (arg == "--skip-upload") {
            options.upload = false;
        } else if (arg == "--skip-udp") {
            options.udp = false;
        } else if (arg == "--io-threads") {
            options.ioThreads = static_cast<std::size_t>(std::max(1, std::stoi(value())));
        } else if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: %s [--size 1G] [--udp-count 20000] [--udp-size 1000] [--udp-rate 10000]\n"
                "          [--rounds 1] [--skip-baseline] [--skip-download] [--skip-upload] [--skip-udp]\n"
                "          [--io-threads 1]\n",
                argv[0]);
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option: " + arg);
        }
    }
    if (options.rounds < 1) throw std::invalid_argument("--rounds must be at least 1");
    if (options.size == 0) throw std::invalid_argument("--size must be positive");
    if (options.udpSize < 4 || options.udpSize > 60000) throw std::invalid_argument("--udp-size must be 4..60000");
    return options;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string rate(std::uint64_t bytes, double seconds) {
    char text[96];
    double perSecond = static_cast<double>(bytes) / seconds;
    std::snprintf(text, sizeof text, "%8.3f s  %9.1f MB/s  (%6.2f Gbit/s)", seconds, perSecond / 1e6,
                  perSecond * 8 / 1e9);
    return text;
}

Bytes targetRequest(char mode, std::uint64_t size) {
    Bytes request(TCPTarget::requestSize);
    request[0] = static_cast<std::uint8_t>(mode);
    for (std::size_t i = 0; i < 8; ++i)
        request[1 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    return request;
}

// Reads a relayed stream (the stream reads the server's TCP response off itself) until `wanted` of the target's
// bytes came or the stream ended. Returns how many came; `last` is the last of them.
rt::Awaitable<std::uint64_t> readRelayed(AppleStreamPtr stream, std::uint64_t wanted, std::uint8_t& last) {
    std::uint64_t relayed = 0;
    bool ended = false;
    while (relayed < wanted && !ended) {
        auto chunk = co_await stream->receive(65536, std::chrono::milliseconds(30000));
        ended = chunk.ended;
        relayed += chunk.bytes.size();
        if (!chunk.bytes.empty()) last = chunk.bytes.back();
    }
    co_return relayed;
}

// A TCP stream through the session to the target, with the target's request sent on it.
rt::Awaitable<AppleStreamPtr> openToTarget(HysteriaSessionPtr session, std::string target, char mode,
                                           std::uint64_t size) {
    auto stream = co_await session->openTCP(std::move(target));
    Bytes request = targetRequest(mode, size);
    co_await stream->send(std::move(request), false);
    co_return stream;
}

// Seconds from openTCP to the last of `size` bytes sent by the target.
rt::Awaitable<double> downloadThrough(HysteriaSessionPtr session, std::string target, std::uint64_t size) {
    auto started = Clock::now();
    auto stream = co_await openToTarget(session, std::move(target), 'D', size);
    std::uint8_t last = 0;
    std::uint64_t received = co_await readRelayed(stream, size, last);
    double seconds = secondsSince(started);
    stream->cancel();
    if (received != size) {
        throw std::runtime_error("download got " + std::to_string(received) + " of " + std::to_string(size));
    }
    co_return seconds;
}

// Seconds from openTCP to the target's acknowledgement of the last of `size` bytes sent to it.
rt::Awaitable<double> uploadThrough(HysteriaSessionPtr session, std::string target, std::uint64_t size) {
    auto started = Clock::now();
    auto stream = co_await openToTarget(session, std::move(target), 'U', size);
    Bytes block(65536);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 57 + 3);
    for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        Bytes piece(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        co_await stream->send(std::move(piece), false);
        left -= n;
    }
    std::uint8_t answer = 0;
    std::uint64_t answered = co_await readRelayed(stream, 1, answer);
    double seconds = secondsSince(started);
    stream->cancel();
    if (answered != 1 || answer != 'K') throw std::runtime_error("upload: the target never acknowledged the last byte");
    co_return seconds;
}

// What a UDP receiver got back, written from the session's strand.
struct UDPInbox {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> lastNanoseconds{0};  // since `origin`
    Clock::time_point origin = Clock::now();
};

// Sends `count` datagrams of `size` bytes, paced at `perSecond` (0: as fast as sendUDP completes);
// returns the seconds the sending took.
rt::Awaitable<double> sendDatagrams(HysteriaSessionPtr session, std::uint32_t id, std::uint64_t count, std::size_t size,
                                    std::uint64_t perSecond) {
    auto started = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (perSecond > 0) {
            auto due = started + std::chrono::nanoseconds(i * 1'000'000'000ull / perSecond);
            auto ahead = due - Clock::now();
            if (ahead > 1ms) co_await rt::sleepFor(std::chrono::duration_cast<rt::Duration>(ahead));
        }
        Bytes payload(size, static_cast<std::uint8_t>(i));
        for (std::size_t b = 0; b < 4; ++b)
            payload[b] = static_cast<std::uint8_t>(i >> (8 * b));
        co_await session->sendUDP(id, std::move(payload));
    }
    co_return secondsSince(started);
}

void udpPass(rt::Runtime& runtime, const HysteriaSessionPtr& session, const UDPEcho& echo, std::uint32_t id,
             const Options& options, std::uint64_t perSecond) {
    auto inbox = std::make_shared<UDPInbox>();
    const std::size_t size = options.udpSize;
    session->registerUDP(id, echo.address(), [inbox, size](Bytes payload) {
        if (payload.size() == size) ++inbox->count;
        inbox->lastNanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - inbox->origin).count();
    });
    auto echoBefore = echo.received();
    auto echoedBefore = echo.echoed();
    auto fragmentsBefore = session->datagramCounters().sent;
    auto droppedBefore = session->datagramCounters().dropped;
    auto started = Clock::now();
    auto sinceOrigin = std::chrono::duration_cast<std::chrono::nanoseconds>(started - inbox->origin).count();
    double sendSeconds = rt::blockOn(runtime, sendDatagrams(session, id, options.udpCount, size, perSecond));
    // Wait for the stragglers: until all came back, or nothing new arrived for a second.
    auto lastCount = inbox->count.load();
    auto lastChange = Clock::now();
    while (inbox->count.load() < options.udpCount && Clock::now() - lastChange < 1s) {
        std::this_thread::sleep_for(20ms);
        if (inbox->count.load() != lastCount) {
            lastCount = inbox->count.load();
            lastChange = Clock::now();
        }
    }
    session->unregisterUDP(id);
    std::uint64_t back = inbox->count.load();
    std::uint64_t reached = echo.received() - echoBefore;
    std::uint64_t echoed = echo.echoed() - echoedBefore;
    std::uint64_t fragments = session->datagramCounters().sent - fragmentsBefore;
    std::uint64_t dropped = session->datagramCounters().dropped - droppedBefore;
    double span = static_cast<double>(inbox->lastNanoseconds.load() - sinceOrigin) / 1e9;
    auto percent = [](std::uint64_t part, std::uint64_t whole) {
        if (whole == 0) return 0.0;
        return 100.0 * static_cast<double>(whole - std::min(part, whole)) / static_cast<double>(whole);
    };
    const auto count = options.udpCount;
    const std::string pass =
        perSecond == 0 ? "as fast as sendUDP completes:" : "paced at " + std::to_string(perSecond) + "/s:";
    std::printf("UDP %-28s %llu x %zu B (%llu QUIC datagrams) sent in %.3f s = %.0f datagrams/s (%.1f MB/s)\n",
                pass.c_str(), static_cast<unsigned long long>(count), size, static_cast<unsigned long long>(fragments),
                sendSeconds, static_cast<double>(count) / sendSeconds,
                static_cast<double>(count * size) / sendSeconds / 1e6);
    std::printf(
        "    reached the echo %llu (loss out %.2f %%), echoed %llu, back through the session %llu "
        "(loss back %.2f %%, round trip %.2f %%)",
        static_cast<unsigned long long>(reached), percent(reached, count), static_cast<unsigned long long>(echoed),
        static_cast<unsigned long long>(back), percent(back, echoed), percent(back, count));
    if (back > 0 && span > 0) std::printf(", %.0f datagrams/s back", static_cast<double>(back) / span);
    std::printf("\n    dropped unread by the client's full datagram inbox: %llu\n",
                static_cast<unsigned long long>(dropped));
}

// The test server's own drops (its datagram queue to the client), from its log.
void printServerDrops(const std::string& log) {
    std::string last = "none";
    for (std::size_t at = log.find("datagram queue is full"); at != std::string::npos;
         at = log.find("datagram queue is full", at + 1)) {
        const std::size_t begin = log.rfind('\n', at);
        const std::size_t end = log.find('\n', at);
        last = log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
    }
    std::printf("UDP replies dropped by the test server's full datagram queue: %s\n", last.c_str());
}

// The ngtcp2 example HTTP/3 download of `size` bytes on loopback; returns the client's wall time.
double baselineDownload(std::uint64_t size) {
    TempDirectory directory("tovek-h3bench");
    const auto& dir = directory.path();
    makeCertificate(dir, "localhost");
    std::filesystem::create_directory(dir / "docs");
    {
        int fd = ::open((dir / "docs" / "blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make the file");
        ::close(fd);
        std::FILE* check = std::fopen((dir / "docs" / "check").c_str(), "wb");
        if (check == nullptr) throw std::runtime_error("cannot make the check file");
        for (int i = 0; i < (1 << 20); ++i)
            std::fputc(i * 31 & 0xff, check);
        std::fclose(check);
    }
    std::uint16_t port = freeUDPPort();
    const std::string portText = std::to_string(port);
    ChildProcess server({gtlsServer, "-q", "-d", (dir / "docs").string(), "127.0.0.1", portText,
                         (dir / "key.pem").string(), (dir / "cert.pem").string()},
                        dir / "server.out", dir / "server.err");
    for (int attempt = 0; attempt < 500 && !udpPortBound(port); ++attempt)
        std::this_thread::sleep_for(10ms);
    if (!udpPortBound(port)) throw std::runtime_error("gtlsserver did not bind: " + fileText(dir / "server.err"));
    const std::string origin = "https://127.0.0.1:" + portText + "/";
    {
        // One small download kept on disk: the server answers with the file (not an error page).
        std::filesystem::create_directory(dir / "download");
        ChildProcess check({gtlsClient, "-q", "--exit-on-all-streams-close",
                            "--download=" + (dir / "download").string(), "127.0.0.1", portText, origin + "check"},
                           dir / "check.out", dir / "check.err");
        int code = check.wait(30s);
        std::error_code error;
        auto got = std::filesystem::file_size(dir / "download" / "check", error);
        if (code != 0 || error || got != (1u << 20)) {
            throw std::runtime_error("gtlsclient check download failed (exit " + std::to_string(code) +
                                     "): " + fileText(dir / "check.err"));
        }
    }
    auto limit = std::chrono::milliseconds(60'000 + size / 5'000);  // at least 5 MB/s
    auto started = Clock::now();
    ChildProcess client({gtlsClient, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                         "127.0.0.1", portText, origin + "blob"},
                        "/dev/null", dir / "client.err");
    int code = client.wait(limit);
    double seconds = secondsSince(started);
    if (code != 0) {
        throw std::runtime_error("gtlsclient exited with " + std::to_string(code) + ": " +
                                 fileText(dir / "client.err"));
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int run(const Options& options) {
    std::printf("Hysteria 2 throughput bench on loopback: %llu bytes (%.1f MiB), %d round(s), %zu io thread(s)\n",
                static_cast<unsigned long long>(options.size), static_cast<double>(options.size) / (1 << 20),
                options.rounds, options.ioThreads);
    hytest::HysteriaServer server;
    TCPTarget target;
    rt::Runtime runtime({.ioThreads = options.ioThreads});
    auto session = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1",
                                           server.port, hytest::serverName, hytest::credential, server.certificate());
    try {
        auto connectStarted = Clock::now();
        rt::blockOn(runtime, session->connect());
        std::printf("Hysteria 2 session connect + authentication:        %8.3f ms\n",
                    secondsSince(connectStarted) * 1e3);

        std::vector<double> baselines;
        std::vector<double> downloads;
        std::vector<double> uploads;
        for (int round = 1; round <= options.rounds; ++round) {
            if (options.rounds > 1) std::printf("round %d\n", round);
            if (options.baseline) {
                baselines.push_back(baselineDownload(options.size));
                std::printf("HTTP/3 download, ngtcp2 gtlsclient <- gtlsserver:   %s\n",
                            rate(options.size, baselines.back()).c_str());
            }
            if (options.download) {
                downloads.push_back(rt::blockOn(runtime, downloadThrough(session, target.address(), options.size)));
                std::printf("Hysteria 2 TCP download, HysteriaSession.openTCP:   %s\n",
                            rate(options.size, downloads.back()).c_str());
            }
            if (options.upload) {
                uploads.push_back(rt::blockOn(runtime, uploadThrough(session, target.address(), options.size)));
                std::printf("Hysteria 2 TCP upload, HysteriaSession.openTCP:     %s\n",
                            rate(options.size, uploads.back()).c_str());
            }
            if (options.baseline) {
                if (options.download) {
                    std::printf("ratio Hysteria 2 TCP download / HTTP/3 download:    %8.3f\n",
                                baselines.back() / downloads.back());
                }
                if (options.upload) {
                    std::printf("ratio Hysteria 2 TCP upload / HTTP/3 download:      %8.3f\n",
                                baselines.back() / uploads.back());
                }
            }
        }
        if (options.rounds > 1) {
            if (options.baseline) {
                std::printf("median HTTP/3 download:                             %s\n",
                            rate(options.size, median(baselines)).c_str());
            }
            if (options.download) {
                std::printf("median Hysteria 2 TCP download:                     %s\n",
                            rate(options.size, median(downloads)).c_str());
                if (options.baseline) {
                    std::printf("ratio of the medians, Hysteria 2 / HTTP/3:          %8.3f\n",
                                median(baselines) / median(downloads));
                }
            }
            if (options.upload) {
                std::printf("median Hysteria 2 TCP upload:                       %s\n",
                            rate(options.size, median(uploads)).c_str());
                if (options.baseline) {
                    std::printf("ratio of the medians, upload / HTTP/3 download:     %8.3f\n",
                                median(baselines) / median(uploads));
                }
            }
        }

        if (options.udp) {
            if (!session->supportsDatagrams()) throw std::runtime_error("the server refused UDP");
            UDPEcho echo;
            udpPass(runtime, session, echo, 1, options, 0);
            udpPass(runtime, session, echo, 2, options, options.udpRate);
            printServerDrops(server.log());
        }
    } catch (...) {
        session->close();
        std::fprintf(stderr, "Hysteria test server log:\n%s\n", server.log().c_str());
        throw;
    }
    session->close();
    return 0;
}

}  // namespace

}  // namespace tovek::hybench

int main(int argc, char** argv) {
    try {
        return tovek::hybench::run(tovek::hybench::parseOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hysteria_throughput_bench: %s\n", error.what());
        return 1;
    }
}
