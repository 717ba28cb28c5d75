// The QUIC layer on a path narrower than the library's path MTU probes: a namespace whose loopback
// carries IP packets of at most 1400 bytes, with our QUIC test server inside it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <ngtcp2/ngtcp2.h>

#include "GuardDomain/Stream/QuicStreams.hpp"
#include "Harness/Netns.hpp"
#include "QuicPeers.hpp"

using namespace std::chrono_literals;

namespace tovek {
namespace {

using platform::quic::QuicConnection;
using platform::quic::QuicOptions;
using platform::quic::usableDatagramSize;

TEST(QuicNarrowPath, ProbesTheTooNarrowPathRefusesAreLostAloneAndPacketsStillLeaveInBatches) {
    TOVEK_REQUIRE_NETNS();
    auto program = quictest::testServerPath();
    if (!program || !quictest::haveProgram("openssl")) {
        TOVEK_INTEGRATION_SKIP("the QUIC test server or openssl is missing");
    }
    struct CertificatesGuard {
        quictest::Certificates files = quictest::Certificates::make();
        ~CertificatesGuard() { files.remove(); }
    } certificates;
    netns::NetnsRun run;
    auto& narrow = run.addNamespace("narrow");
    narrow.ip({"link", "set", "lo", "mtu", "1400"});
    quictest::ServerProcess server;
    server.start({*program, "--cert", certificates.files.cert.string(), "--key", certificates.files.key.string()}, true,
                 narrow.fd());

    // The runtime's threads, and with them the connection's socket, live in the namespace.
    netns::NetnsEntry inside(narrow);
    rt::Runtime runtime({.ioThreads = 1});
    QuicOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.serverName = quictest::serverName;
    options.extraTrustAnchor = certificates.files.caPem();
    auto connection = QuicConnection::create(runtime.executor(), std::move(options));
    rt::blockOn(runtime, quicReady(connection));

    std::string pattern(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>((i * 131) ^ (i >> 11));
    }
    auto echoOnANewStream = [&] {
        auto stream = QuicStream::open(connection);
        rt::blockOn(runtime, stream->start({.failWhenUnreachable = true}));
        return rt::blockOn(runtime, quictest::echo(stream, pattern));
    };
    EXPECT_TRUE(echoOnANewStream() == pattern);
    // The library probes 1406 and 1444 bytes (both too large here) and 1342 bytes, which the path carries.
    const std::size_t atMinimum = usableDatagramSize(65'535, 1200, NGTCP2_MAX_CIDLEN);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (connection->maximumDatagramSize() <= atMinimum && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(connection->maximumDatagramSize(), atMinimum) << "a probe that fits the path was answered";
    EXPECT_LE(connection->maximumDatagramSize(), usableDatagramSize(65'535, 1400 - 28, NGTCP2_MAX_CIDLEN))
        << "never more than the path carries";

    // Sent in one batch with packets of the path's size, a probe made the kernel refuse the whole batch:
    // packets the path carries were lost with it, and taken for congestion.
    const auto before = connection->sendCounters();
    EXPECT_GT(before.refusedCalls, 0u) << "the path refused the larger probes";
    EXPECT_EQ(before.refusedPackets, before.refusedCalls) << "each alone";
    EXPECT_TRUE(echoOnANewStream() == pattern);
    const auto after = connection->sendCounters();
    const auto packets = after.packets - before.packets;
    const auto calls = after.sendCalls - before.sendCalls;
    EXPECT_GT(packets, pattern.size() / 1400);
    EXPECT_GT(packets, 2 * calls) << "packets still leave in batches";
    connection->close();
}

}  // namespace
}  // namespace tovek
