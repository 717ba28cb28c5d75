#include "NativeCore/NativeTunnelEngine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "EngineTestSupport.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "Platform/ByteOrder.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using enginetest::ipv4;

constexpr std::array<std::uint8_t, 4> mac{10, 0, 0, 2};
constexpr std::array<std::uint8_t, 4> site{127, 0, 0, 1};

// A TCP segment from the Mac.
Bytes tcp(std::uint16_t sourcePort, std::array<std::uint8_t, 4> destination, std::uint16_t destinationPort,
          std::uint8_t flags, std::uint32_t sequence = 1000, std::uint32_t acknowledgement = 0) {
    return enginetest::tcpSegment(mac, sourcePort, destination, destinationPort, flags, sequence, acknowledgement);
}

Bytes udp(std::uint16_t sourcePort, std::array<std::uint8_t, 4> destination, std::uint16_t destinationPort,
          std::size_t payload) {
    return ipv4(IPPacket::udp, mac, sourcePort, destination, destinationPort, 8 + payload).bytes();
}

// A listening loopback TCP socket that accepts nothing itself: the kernel completes the handshakes.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1024);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TunnelProfile lineProfile(std::string protocol = "vless", std::string mode = "global") {
    TunnelProfile profile;
    profile.mtu = 1500;
    profile.peer.protocol = std::move(protocol);
    profile.peer.host = "127.0.0.1";
    profile.peer.port = 9;
    profile.peer.credential = "00000000-0000-4000-8000-000000000001";
    profile.route.mode = std::move(mode);
    return profile;
}

// The loopback range counts as domestic, so flows to 127.0.0.1 go direct in rules mode.
ChinaRules loopbackRules() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "cn.test"}};
    bundle.prefixes = {{{127, 0, 0, 0}, 8}};
    return ChinaRules(bundle);
}

// An engine on a runtime of one io thread (on a manual clock when asked), whose emitted packets are kept.
struct Rig {
    std::shared_ptr<rt::ManualClock> clock;
    std::optional<rt::Runtime> runtime;
    std::mutex lock;
    std::vector<Bytes> emitted;
    std::shared_ptr<NativeTunnelEngine> engine;
    Listener line;  // every proxied stream of the rig ends here, as plain TCP

    explicit Rig(TunnelProfile profile = lineProfile(), std::optional<ChinaRules> rules = std::nullopt,
                 bool manual = false) {
        if (manual) clock = std::make_shared<rt::ManualClock>();
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 1, .timeSource = clock});
        EngineRequest request;
        request.profile = std::move(profile);
        request.rules = std::move(rules);
        request.emit = [this](ByteView packet) {
            std::lock_guard guard(lock);
            emitted.emplace_back(packet.begin(), packet.end());
        };
        EngineSettings settings;
        const std::uint16_t port = line.port;
        settings.openVLESS = [port](const rt::any_io_executor& executor, const TunnelProfile::Peer&,
                                    const Destination&, bool) -> AppleStreamPtr {
            return TcpStream::loopbackRelay(executor, port);
        };
        engine = NativeTunnelEngine::create(runtime->executor(), std::move(request), std::move(settings));
    }
    ~Rig() {
        rt::blockOn(*runtime, engine->stop());
        // The flows' cancelled tasks end on the engine's strand after stop returns: the runtime goes only once
        // they have, or their frames would be dropped with it unfinished.
        const std::weak_ptr<const void> flows = engine->flowsInUse();
        engine.reset();
        EXPECT_TRUE(eventually([&] { return flows.expired(); }));
        runtime.reset();
    }

    void input(Bytes packet) { rt::blockOn(*runtime, engine->input(std::move(packet))); }
    void input(std::vector<Bytes> packets) { rt::blockOn(*runtime, engine->input(std::move(packets))); }
    void tick() { rt::blockOn(*runtime, engine->tickNow()); }
    NativeTunnelEngine::Counts counts() { return rt::blockOn(*runtime, engine->counts()); }
    std::int64_t count(TransitMetric metric) const { return engine->diagnostics()->count(metric); }
    std::vector<Bytes> packets() {
        std::lock_guard guard(lock);
        return emitted;
    }
    std::size_t emittedCount() {
        std::lock_guard guard(lock);
        return emitted.size();
    }
};

std::uint8_t tcpFlags(const Bytes& packet) {
    return TCPSegment(IPPacket(packet).payload()).flags;
}

TEST(NativeTunnelEngine, ConstructionRefusesAPortOrAnMTUOutsideItsRangeAndRulesModeWithoutRules) {
    rt::Runtime runtime({.ioThreads = 0});
    struct Case {
        int port;
        int mtu;
        std::string mode;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases{
        {443, 1500, "global", std::nullopt}, {65'979, 1500, "global", "invalidProfile"},
        {-1, 1500, "global", "invalidProfile"}, {443, 1'279, "global", "invalidProfile"},
        {443, 9'001, "global", "invalidProfile"}, {443, 1'280, "global", std::nullopt},
        {443, 9'000, "global", std::nullopt}, {443, 1500, "rules", "missingRules"},
    };
    for (const Case& c : cases) {
        EngineRequest request;
        request.profile = lineProfile("vless", c.mode);
        request.profile.peer.port = c.port;
        request.profile.mtu = c.mtu;
        const std::string code = testsupport::thrownCode(
            [&] { NativeTunnelEngine::create(runtime.executor(), std::move(request)); });
        EXPECT_EQ(code, c.code.value_or("none")) << c.port << " " << c.mtu << " " << c.mode;
    }
}

// Packets that never make a flow: what each costs and what it is answered with.
TEST(NativeTunnelEngine, PacketsWithoutAFlowAreDroppedCountedOrRefusedAsTheirKindSays) {
    Bytes badChecksum = udp(40000, site, 9, 4);
    badChecksum[26] = 0x12;  // a UDP checksum that cannot be right
    Bytes icmp = ipv4(IPPacket::icmp, mac, 0, site, 0, 8).bytes();
    Bytes garbage{0x45, 0x00, 0x00};
    struct Case {
        std::string name;
        TunnelProfile profile;
        Bytes packet;
        TransitMetric counter;  // the one counter besides packetsIn and bytesIn (packetsIn itself: none)
        std::size_t replies;
        std::optional<std::uint8_t> replyProtocol;
    };
    TunnelProfile vision = lineProfile();
    vision.peer.options["flow"] = "xtls-rprx-vision";
    vision.peer.options["security"] = "reality";
    TunnelProfile noUDP = lineProfile();
    noUDP.peer.options["udp"] = "0";
    const std::vector<Case> cases{
        {"UDP payload of 7 bytes", lineProfile(), ipv4(IPPacket::udp, mac, 1, site, 9, 7).bytes(),
         TransitMetric::packetsIn, 0, {}},
        {"UDP with a wrong checksum", lineProfile(), badChecksum, TransitMetric::packetsIn, 0, {}},
        {"ICMP echo", lineProfile(), icmp, TransitMetric::packetsIn, 0, {}},
        {"not an IP packet", lineProfile(), garbage, TransitMetric::invalidPacket, 0, {}},
        {"bare ACK", lineProfile(), tcp(40001, site, 80, TCPSegment::ack), TransitMetric::tcpReset, 1,
         IPPacket::tcp},
        {"FIN", lineProfile(), tcp(40001, site, 80, TCPSegment::fin | TCPSegment::ack), TransitMetric::tcpReset, 1,
         IPPacket::tcp},
        {"RST", lineProfile(), tcp(40001, site, 80, TCPSegment::rst), TransitMetric::packetsIn, 0, {}},
        {"ACK to port 53", lineProfile(), tcp(40001, site, 53, TCPSegment::ack), TransitMetric::tcpReset, 1,
         IPPacket::tcp},
        {"UDP with udp 0", noUDP, udp(40002, site, 9, 4), TransitMetric::udpBlocked, 1, IPPacket::icmp},
        {"QUIC over Vision", vision, udp(40002, site, 443, 4), TransitMetric::udpBlocked, 1, IPPacket::icmp},
        {"UDP over HTTP CONNECT", lineProfile("http-connect"), udp(40002, site, 9, 4), TransitMetric::udpBlocked, 1,
         IPPacket::icmp},
    };
    for (const Case& c : cases) {
        Rig rig(c.profile);
        const auto size = static_cast<std::int64_t>(c.packet.size());
        rig.input(c.packet);
        EXPECT_EQ(rig.count(TransitMetric::packetsIn), 1) << c.name;
        EXPECT_EQ(rig.count(TransitMetric::bytesIn), size) << c.name;
        if (c.counter != TransitMetric::packetsIn) {
            EXPECT_EQ(rig.count(c.counter), 1) << c.name;
        }
        EXPECT_EQ(rig.count(TransitMetric::flowsOpened), 0) << c.name;
        const auto replies = rig.packets();
        ASSERT_EQ(replies.size(), c.replies) << c.name;
        if (c.replyProtocol) {
            EXPECT_EQ(IPPacket(replies[0]).protocolNumber(), *c.replyProtocol) << c.name;
            if (*c.replyProtocol == IPPacket::tcp) {
                EXPECT_TRUE(tcpFlags(replies[0]) & TCPSegment::rst) << c.name;
            }
        }
        EXPECT_EQ(rig.count(TransitMetric::packetsOut), static_cast<std::int64_t>(c.replies)) << c.name;
    }
    // Vision refuses only proxied QUIC; a datagram to 443 that goes direct is a flow like any other.
    TunnelProfile rules = vision;
    rules.route.mode = "rules";
    Rig direct(rules, loopbackRules());
    direct.input(udp(40003, site, 443, 4));
    EXPECT_EQ(direct.count(TransitMetric::udpBlocked), 0);
    EXPECT_EQ(direct.count(TransitMetric::directUDP), 1);
}

// A proxied TCP flow answers the SYN before its line stream exists; a retransmitted SYN reaches that flow.
TEST(NativeTunnelEngine, AProxiedSynIsAnsweredAtOnceAndItsRetransmissionMakesNoSecondFlow) {
    Rig rig;
    const Bytes syn = tcp(41000, site, 80, TCPSegment::syn | TCPSegment::ece | TCPSegment::cwr);
    rig.input(syn);
    rig.input(syn);
    EXPECT_EQ(rig.count(TransitMetric::flowsOpened), 1);
    EXPECT_EQ(rig.count(TransitMetric::proxyTCP), 1);
    EXPECT_EQ(rig.counts().tcp, 1u);
    const auto replies = rig.packets();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(tcpFlags(replies[0]), TCPSegment::syn | TCPSegment::ack);
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 0);
}

// Within one batch a flow's bare acknowledgements are held back and only the last goes out: a window of segments
// read in one wake-up costs one write toward the utun. A duplicate acknowledgement (a hole in the data) is never
// folded, since the application's fast retransmit counts them; single packets are answered one by one.
TEST(NativeTunnelEngine, ABatchOfSegmentsIsAcknowledgedOnceAndDuplicateAcknowledgementsAllGoOut) {
    Rig rig;
    rig.input(tcp(41500, site, 80, TCPSegment::syn));
    const auto synAck = rig.packets();
    ASSERT_EQ(synAck.size(), 1u);
    const std::uint32_t ours = TCPSegment(IPPacket(synAck[0]).payload()).sequenceNumber + 1;
    const Bytes data(100, 0x61);
    auto segment = [&](std::uint32_t offset) {
        return enginetest::tcpSegment(mac, 41500, site, 80, TCPSegment::ack | TCPSegment::psh, 1001 + offset, ours,
                                      data);
    };
    // The acknowledgements (bare ACKs) emitted from `from` on, by acknowledgement number.
    auto acks = [&](std::size_t from) {
        std::vector<std::uint32_t> numbers;
        const auto packets = rig.packets();
        for (std::size_t i = from; i < packets.size(); ++i) {
            const IPPacket packet(packets[i]);
            const TCPSegment reply(packet.payload());
            if (reply.flags == TCPSegment::ack && reply.payload.empty()) numbers.push_back(reply.acknowledgementNumber);
        }
        return numbers;
    };
    std::vector<Bytes> batch{tcp(41500, site, 80, TCPSegment::ack, 1001, ours)};
    for (std::uint32_t i = 0; i < 10; ++i) batch.push_back(segment(i * 100));
    std::size_t mark = rig.emittedCount();
    rig.input(std::move(batch));
    // Only the last goes out; the window updates of the written bytes follow at the same number.
    std::this_thread::sleep_for(200ms);
    const auto first = acks(mark);
    ASSERT_FALSE(first.empty());
    for (const auto number : first) EXPECT_EQ(number, 2001u);

    // 2001 … 2100 is lost: each later segment earns a duplicate acknowledgement of 2001.
    mark = rig.emittedCount();
    rig.input(std::vector<Bytes>{segment(1100), segment(1200), segment(1300)});
    EXPECT_EQ(acks(mark), (std::vector<std::uint32_t>{2001, 2001, 2001}));
    // Filled one packet at a time, each is acknowledged on its own.
    mark = rig.emittedCount();
    rig.input(segment(1000));
    rig.input(segment(1400));
    const auto single = acks(mark);
    ASSERT_GE(single.size(), 2u);
    EXPECT_EQ(single.front(), 2401u);
    EXPECT_EQ(single.back(), 2501u);
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 0);
}

// A packet that ends its flow has had its answer: it is not admitted again as a newcomer. A UDP flow whose
// mailbox overflows within one batch is failed once (one port unreachable) and no second flow is opened for the
// datagram that overflowed it.
TEST(NativeTunnelEngine, APacketThatEndsItsFlowIsNotAdmittedAgain) {
    Rig rig;
    std::vector<Bytes> batch;
    // The opening datagram waits in the flow itself; 128 more fill its mailbox.
    for (std::size_t i = 0; i < PacketMailbox::slots + 2; ++i) batch.push_back(udp(42000, site, 9, 100));
    rig.input(std::move(batch));
    EXPECT_EQ(rig.count(TransitMetric::packetQueueFull), 1);
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 1);
    EXPECT_EQ(rig.count(TransitMetric::flowsOpened), 1);
    EXPECT_TRUE(eventually([&] { return rig.counts().udp == 0; }));
    // The application's reset ends its connection silently and is not answered as a flowless segment.
    rig.input(tcp(42001, site, 80, TCPSegment::syn));
    ASSERT_EQ(rig.emittedCount(), 2u);
    rig.input(tcp(42001, site, 80, TCPSegment::rst, 1001));
    EXPECT_EQ(rig.counts().tcp, 0u);
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 0);
    EXPECT_EQ(rig.emittedCount(), 2u);
}

// A flow stops on its own (its line connection was reset) and its removal from the table waits its turn on the
// strand: a packet of the flow admitted in between meets a flow that had stopped before, and is admitted as a
// packet of no flow (a segment without SYN is answered with a reset). The packets go in one by one on the
// engine's strand, each behind whatever the flow's failure queued there, so one of them lands in that window.
TEST(NativeTunnelEngine, APacketForAFlowThatHadStoppedBeforeIsAdmittedAsAPacketOfNoFlow) {
    Rig rig;
    constexpr std::uint16_t port = 45000;
    rig.input(tcp(port, site, 80, TCPSegment::syn));
    const auto synAck = rig.packets();
    ASSERT_EQ(synAck.size(), 1u);
    const std::uint32_t ours = TCPSegment(IPPacket(synAck[0]).payload()).sequenceNumber + 1;
    const Bytes ack = tcp(port, site, 80, TCPSegment::ack, 1001, ours);
    rig.input(ack);
    ASSERT_TRUE(eventually([&] { return rig.counts().ready == 1u; }));
    const int line = ::accept4(rig.line.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(line, 0);

    std::atomic<bool> running{false};
    auto feed = [&]() -> rt::Awaitable<int> {
        running = true;
        for (int sent = 0; sent < 1'000'000; ++sent) {
            if ((co_await rig.engine->counts()).tcp == 0) co_return sent;
            co_await rig.engine->input(Bytes(ack));  // inline: this task runs on the engine's strand
            co_await rt::yield();
        }
        co_return -1;
    };
    rt::Task<int> feeding = rt::spawn(rig.engine->strand(), feed());
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    const linger reset{1, 0};
    ::setsockopt(line, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(line);
    EXPECT_GT(rt::blockOn(*rig.runtime, feeding.value()), 0);
    EXPECT_EQ(rig.counts().tcp, 0u);
    // The flow's own reset is not counted there; the one packet that met the stopped flow had its answer.
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 1);
}

// Idle time is the continuous clock: a step of the wall clock neither reaps nor freezes, 120 s of idleness
// reap, and so does time the machine slept.
TEST(NativeTunnelEngine, IdleFlowsAreReapedOnTheContinuousClockAndAWallClockStepDoesNothing) {
    Rig rig(lineProfile("vless", "rules"), loopbackRules(), true);
    Listener site443;
    // Opens a connection and completes its handshake (a direct flow answers once its connection is up).
    auto open = [&](std::uint16_t sourcePort) {
        rig.input(tcp(sourcePort, site, site443.port, TCPSegment::syn));
        std::optional<std::uint32_t> isn;
        const bool answered = eventually([&] {
            for (const Bytes& packet : rig.packets()) {
                const TCPSegment segment(IPPacket(packet).payload());
                if (segment.destinationPort == sourcePort && segment.flags == (TCPSegment::syn | TCPSegment::ack)) {
                    isn = segment.sequenceNumber;
                    return true;
                }
            }
            return false;
        });
        if (!answered) return false;
        rig.input(tcp(sourcePort, site, site443.port, TCPSegment::ack, 1001, *isn + 1));
        return true;
    };
    ASSERT_TRUE(open(43000));
    EXPECT_EQ(rig.count(TransitMetric::directTCP), 1);
    rig.clock->stepWall(1h);
    rig.tick();
    rig.clock->stepWall(-2h);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 1u);
    rig.clock->advance(119'900ms);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 1u);
    rig.clock->advance(200ms);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 0u);
    ASSERT_TRUE(open(43001));
    rig.clock->advanceWhileAsleep(121s);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 0u);
}

// At 512 TCP flows a newcomer is refused unless a flow has been idle for 30 s, which is then reset to make room.
TEST(NativeTunnelEngine, TheFiveHundredThirteenthFlowIsRefusedUntilAnIdleOneCanBeReclaimed) {
    Rig rig(lineProfile(), std::nullopt, true);
    std::vector<Bytes> syns;
    for (std::uint16_t i = 0; i < NativeTunnelEngine::tcpLimit; ++i) {
        syns.push_back(tcp(static_cast<std::uint16_t>(20000 + i), site, 80, TCPSegment::syn));
    }
    rig.input(std::move(syns));
    EXPECT_EQ(rig.counts().tcp, 512u);
    // Every line stream connected before the clock moves (a connect in flight would time out on it).
    ASSERT_TRUE(eventually([&] { return rig.counts().ready == 512u; }));
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 0);
    rig.input(tcp(30000, site, 80, TCPSegment::syn));
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 1);
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 1);
    EXPECT_EQ(rig.counts().tcp, 512u);
    rig.clock->advance(30s);
    rig.input(tcp(30001, site, 80, TCPSegment::syn));
    EXPECT_EQ(rig.count(TransitMetric::idleReclaimed), 1);
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 1);
    EXPECT_EQ(rig.counts().tcp, 512u);
    EXPECT_EQ(rig.engine->diagnostics()->count(TransitMetric::peakFlows), 512);
}

TEST(NativeTunnelEngine, StopEmptiesTheTablesAndDropsEveryLaterPacketUncounted) {
    Rig rig;
    rig.input(tcp(44000, site, 80, TCPSegment::syn));
    rig.input(udp(44001, site, 9, 4));
    rig.input(udp(44002, site, 53, 20));
    const auto resets = rt::blockOn(*rig.runtime, rig.engine->resetPackets());
    EXPECT_EQ(resets.size(), 1u);
    // A VLESS line has no shared session to lend.
    EXPECT_EQ(testsupport::thrownCode(*rig.runtime, rig.engine->businessHysteriaSession()), "cancelled");
    rt::blockOn(*rig.runtime, rig.engine->stop());
    rt::blockOn(*rig.runtime, rig.engine->stop());
    const auto counts = rig.counts();
    EXPECT_TRUE(counts.stopped);
    EXPECT_EQ(counts.tcp + counts.udp + counts.dns, 0u);
    const auto before = rig.count(TransitMetric::packetsIn);
    rig.input(tcp(44003, site, 80, TCPSegment::syn));
    EXPECT_EQ(rig.count(TransitMetric::packetsIn), before);
    EXPECT_EQ(rig.count(TransitMetric::activeTCP), 0);
}

}  // namespace
}  // namespace tovek
