#include "NativeCore/Engine/NativeTunnelEngine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "DNSTestSupport.hpp"
#include "EngineTestSupport.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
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

    // Proxied streams come from `openVLESS` when given.
    explicit Rig(TunnelProfile profile = lineProfile(), std::optional<ChinaRules> rules = std::nullopt,
                 bool manual = false, VLESSOpener openVLESS = {}) {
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
        settings.openVLESS = [port](const rt::any_io_executor& executor, const TunnelProfile::Peer&, const Destination&,
                                    bool) -> AppleStreamPtr { return TcpStream::loopbackRelay(executor, port); };
        if (openVLESS) settings.openVLESS = std::move(openVLESS);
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

std::uint8_t tcpFlags(const Bytes& packet) { return TCPSegment(IPPacket(packet).payload()).flags; }

TEST(NativeTunnelEngine, ConstructionRefusesAPortOrAnMTUOutsideItsRangeAndRulesModeWithoutRules) {
    rt::Runtime runtime({.ioThreads = 0});
    struct Case {
        int port;
        int mtu;
        std::string mode;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases{
        {443, 1500, "global", std::nullopt},      {65'979, 1500, "global", "invalidProfile"},
        {-1, 1500, "global", "invalidProfile"},   {443, 1'279, "global", "invalidProfile"},
        {443, 9'001, "global", "invalidProfile"}, {443, 1'280, "global", std::nullopt},
        {443, 9'000, "global", std::nullopt},     {443, 1500, "rules", "missingRules"},
    };
    for (const Case& c : cases) {
        EngineRequest request;
        request.profile = lineProfile("vless", c.mode);
        request.profile.peer.port = c.port;
        request.profile.mtu = c.mtu;
        const std::string code =
            testsupport::thrownCode([&] { NativeTunnelEngine::create(runtime.executor(), std::move(request)); });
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
        {"UDP payload of 7 bytes",
         lineProfile(),
         ipv4(IPPacket::udp, mac, 1, site, 9, 7).bytes(),
         TransitMetric::packetsIn,
         0,
         {}},
        {"UDP with a wrong checksum", lineProfile(), badChecksum, TransitMetric::packetsIn, 0, {}},
        {"ICMP echo", lineProfile(), icmp, TransitMetric::packetsIn, 0, {}},
        {"not an IP packet", lineProfile(), garbage, TransitMetric::invalidPacket, 0, {}},
        {"bare ACK", lineProfile(), tcp(40001, site, 80, TCPSegment::ack), TransitMetric::tcpReset, 1, IPPacket::tcp},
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
    for (std::uint32_t i = 0; i < 10; ++i)
        batch.push_back(segment(i * 100));
    std::size_t mark = rig.emittedCount();
    rig.input(std::move(batch));
    // Only the last goes out; the window updates of the written bytes follow at the same number.
    std::this_thread::sleep_for(200ms);
    const auto first = acks(mark);
    ASSERT_FALSE(first.empty());
    for (const auto number : first)
        EXPECT_EQ(number, 2001u);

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
    for (std::size_t i = 0; i < PacketMailbox::slots + 2; ++i)
        batch.push_back(udp(42000, site, 9, 100));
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

// Idle time is the continuous clock: a step of the wall clock neither reaps nor freezes an established
// connection, 7,440 s of idleness end it, and so does time the machine slept.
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
    rig.clock->stepWall(3h);
    rig.tick();
    rig.clock->stepWall(-6h);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 1u);
    rig.clock->advance(7'439'900ms);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 1u);
    rig.clock->advance(200ms);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 0u);
    ASSERT_TRUE(open(43001));
    rig.clock->advanceWhileAsleep(7'441s);
    rig.tick();
    EXPECT_EQ(rig.counts().tcp, 0u);
}

// Established connections through the line, their handshakes completed by the test: each one's port and the
// next sequence numbers of both sides.
struct Established {
    std::uint16_t port;
    std::uint32_t ours;    // the application's next sequence number
    std::uint32_t theirs;  // the engine's
};

std::vector<Established> establish(Rig& rig, std::uint16_t firstPort, std::size_t count) {
    std::vector<Bytes> syns;
    for (std::size_t i = 0; i < count; ++i) {
        syns.push_back(tcp(static_cast<std::uint16_t>(firstPort + i), site, 80, TCPSegment::syn));
    }
    rig.input(std::move(syns));
    std::vector<Established> flows;
    std::vector<Bytes> acks;
    for (const Bytes& packet : rig.packets()) {
        const TCPSegment segment(IPPacket(packet).payload());
        if (segment.flags != (TCPSegment::syn | TCPSegment::ack)) continue;
        flows.push_back({segment.destinationPort, 1001, segment.sequenceNumber + 1});
        acks.push_back(tcp(segment.destinationPort, site, 80, TCPSegment::ack, 1001, segment.sequenceNumber + 1));
    }
    rig.input(std::move(acks));
    return flows;
}

// Below the pressure mark (384 TCP flows, three quarters of 512) an established connection idle for 120 s lives
// on, up to 7,440 s; over it the idlest established ones are reset from 120 s on until the table is back at the
// mark. Anything the application sends makes its connection busy again. Each row's times are seconds of the
// manual clock since the connections opened.
TEST(NativeTunnelEngine, AnIdleEstablishedConnectionIsReclaimedAt120SecondsOnlyOverThePressureMark) {
    struct Checkpoint {
        double at;
        std::size_t flows;  // relayed TCP flows left after the tick there
    };
    struct Case {
        std::string name;
        std::size_t flows;
        std::optional<double> activeAt;  // when the first connection sends a byte
        std::vector<Checkpoint> checkpoints;
        std::int64_t reclaimed;  // reset to make room
    };
    const std::vector<Case> cases{
        {"below the mark", 384, std::nullopt, {{120.1, 384}, {7'439.9, 384}, {7'440.1, 0}}, 0},
        {"over the mark", 386, std::nullopt, {{119.9, 386}, {120.1, 384}, {7'439.9, 384}, {7'440.1, 0}}, 2},
        {"over the mark, one busy", 386, 60, {{120.1, 384}, {180.1, 384}}, 2},
        {"below the mark, busy late", 1, 7'000, {{7'440.1, 1}, {14'439.9, 1}, {14'440.1, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(lineProfile(), std::nullopt, true);
        const std::vector<Established> flows = establish(rig, 20000, c.flows);
        ASSERT_EQ(flows.size(), c.flows);
        ASSERT_EQ(rig.counts().tcp, c.flows);
        // Every line stream connected before the clock moves (a connect in flight would time out on it).
        ASSERT_TRUE(eventually([&] { return rig.counts().ready == c.flows; }));
        const Established& busy = flows.front();
        auto sendByte = [&](std::uint32_t sequence) {
            const Bytes byte{0x62};
            rig.input(enginetest::tcpSegment(mac, busy.port, site, 80, TCPSegment::ack | TCPSegment::psh, sequence,
                                             busy.theirs, byte));
        };
        double clock = 0;
        auto moveTo = [&](double at) {
            rig.clock->advance(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(at - clock)));
            clock = at;
        };
        bool sent = false;
        for (const Checkpoint& point : c.checkpoints) {
            if (c.activeAt && !sent && *c.activeAt < point.at) {
                moveTo(*c.activeAt);
                sendByte(busy.ours);
                sent = true;
            }
            moveTo(point.at);
            rig.tick();
            EXPECT_EQ(rig.counts().tcp, point.flows) << "at " << point.at << " s";
        }
        EXPECT_EQ(rig.count(TransitMetric::idleReclaimed), c.reclaimed);
        // A reclaimed connection is reset, so its application learns at once.
        std::size_t resets = 0;
        bool busyReset = false;
        for (const Bytes& packet : rig.packets()) {
            const TCPSegment segment(IPPacket(packet).payload());
            if (!segment.has(TCPSegment::rst)) continue;
            ++resets;
            busyReset = busyReset || segment.destinationPort == busy.port;
        }
        EXPECT_EQ(resets, static_cast<std::size_t>(c.reclaimed));
        if (c.activeAt) {
            EXPECT_FALSE(busyReset);
        }
        if (c.activeAt && c.checkpoints.back().flows > 0) {
            // The busy connection still carries data: its next byte is acknowledged.
            const std::size_t before = rig.emittedCount();
            sendByte(busy.ours + 1);
            const auto packets = rig.packets();
            bool acknowledged = false;
            for (std::size_t i = before; i < packets.size(); ++i) {
                const TCPSegment segment(IPPacket(packets[i]).payload());
                acknowledged = acknowledged || (segment.destinationPort == busy.port && !segment.has(TCPSegment::rst) &&
                                                segment.acknowledgementNumber == busy.ours + 2);
            }
            EXPECT_TRUE(acknowledged);
        }
    }
}

// A VLESS server that answers a UDP association's first datagram with that datagram cut into frames of at most
// `piece` bytes, all in one write, as v2ray relays a datagram larger than its buffers.
struct PieceServer {
    Listener listener;
    std::size_t piece;
    std::thread thread;
    explicit PieceServer(std::size_t size) : piece(size) {
        thread = std::thread([this] {
            const int fd = ::accept(listener.fd, nullptr, nullptr);
            if (fd < 0) return;
            // The request header (26 bytes for an IPv4 destination without addons), then the framed datagram.
            Bytes in;
            std::uint8_t buffer[8192];
            while (in.size() < 28 || in.size() < 28u + wire::load16(in.data() + 26)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                in.insert(in.end(), buffer, buffer + n);
            }
            Bytes out{0, 0};
            for (std::size_t at = 28; at < in.size(); at += piece) {
                const ByteView slice = ByteView(in).subspan(at, std::min(piece, in.size() - at));
                const Bytes frame = VLESSWire::datagram(slice);
                out.insert(out.end(), frame.begin(), frame.end());
            }
            (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::recv(fd, buffer, sizeof buffer, 0);  // until the engine closes its side
            ::close(fd);
        });
    }
    ~PieceServer() {
        ::shutdown(listener.fd, SHUT_RDWR);
        thread.join();
    }
};

// Each datagram frame a VLESS line sends back is a datagram of its own toward the application, in the order the
// frames came, even when one read of the line holds several.
TEST(NativeTunnelEngine, EveryDatagramAVLESSLineSendsReachesTheApplicationInOrder) {
    PieceServer server(2'048);
    const Uuid identity = *Uuid::parse(lineProfile().peer.credential);
    const std::uint16_t port = server.listener.port;
    Rig rig(lineProfile(), std::nullopt, false,
            [port, identity](const rt::any_io_executor& executor, const TunnelProfile::Peer&,
                             const Destination& destination, bool datagram) -> AppleStreamPtr {
                return std::make_shared<VLESSStream>(executor, TcpStream::loopbackRelay(executor, port), identity,
                                                     destination, datagram, false);
            });
    Bytes transport(8 + 4'000);
    for (std::size_t i = 8; i < transport.size(); ++i)
        transport[i] = static_cast<std::uint8_t>(i * 7);
    wire::store16(transport.data(), 45000);
    wire::store16(transport.data() + 2, 9);
    wire::store16(transport.data() + 4, static_cast<std::uint16_t>(transport.size()));
    rig.input(enginetest::around(IPPacket::udp, mac, site, transport, 6));
    auto replies = [&] {
        std::vector<Bytes> payloads;
        for (const Bytes& bytes : rig.packets()) {
            const IPPacket packet(bytes);
            if (packet.protocolNumber() != IPPacket::udp) continue;
            const ByteView payload = packet.payload().subspan(8);
            payloads.emplace_back(payload.begin(), payload.end());
        }
        return payloads;
    };
    ASSERT_TRUE(eventually([&] { return replies().size() >= 2; }));
    const Bytes sent(transport.begin() + 8, transport.end());
    EXPECT_EQ(replies(),
              (std::vector<Bytes>{Bytes(sent.begin(), sent.begin() + 2'048), Bytes(sent.begin() + 2'048, sent.end())}));
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 0);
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

// A lookup to port 53 from the Mac's `sourcePort`: an A query with `padding` bytes after it.
Bytes lookup(std::uint16_t sourcePort, std::uint16_t id, std::size_t padding = 0) {
    Bytes query = dnstest::query(id, "burst.example");
    query.resize(query.size() + padding, 0);
    Bytes packet = ipv4(IPPacket::udp, mac, sourcePort, site, 53, 8 + query.size()).bytes();
    std::copy(query.begin(), query.end(), packet.begin() + 28);
    return packet;
}

// Beyond the 64 DNS flows a lookup waits for one to end instead of meeting a closed port: it is admitted when a
// flow leaves, let go unanswered once it has waited 5 s, and refused (port unreachable) only when the waiting
// room's bytes are spent.
TEST(NativeTunnelEngine, ALookupBeyondTheDNSFlowCapWaitsForAFlowToEndWithinItsWait) {
    Rig rig(lineProfile(), std::nullopt, true);
    // 64 DNS connections fill the table; each answers its SYN.
    std::vector<Bytes> syns;
    for (std::uint16_t i = 0; i < NativeTunnelEngine::dnsLimit; ++i) {
        syns.push_back(tcp(static_cast<std::uint16_t>(20000 + i), site, 53, TCPSegment::syn));
    }
    rig.input(std::move(syns));
    ASSERT_EQ(rig.counts().dns, NativeTunnelEngine::dnsLimit);
    ASSERT_TRUE(eventually([&] { return rig.emittedCount() == NativeTunnelEngine::dnsLimit; }));
    auto close = [&](std::uint16_t port) { rig.input(tcp(port, site, 53, TCPSegment::rst, 1001)); };

    rig.input(std::vector<Bytes>{lookup(6001, 1), lookup(6002, 2)});
    EXPECT_EQ(rig.count(TransitMetric::proxyDNS), 0);
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 0);
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 0);
    EXPECT_EQ(rig.emittedCount(), NativeTunnelEngine::dnsLimit);
    close(20000);
    EXPECT_TRUE(eventually([&] { return rig.count(TransitMetric::proxyDNS) == 1; }));
    EXPECT_EQ(rig.counts().dns, NativeTunnelEngine::dnsLimit);
    close(20001);
    EXPECT_TRUE(eventually([&] { return rig.count(TransitMetric::proxyDNS) == 2; }));

    // A DNS connection waits too: its SYN and the retransmission behind it make one flow, answered once.
    rig.input(tcp(22000, site, 53, TCPSegment::syn));
    rig.input(tcp(22000, site, 53, TCPSegment::syn));
    auto synAcksTo = [&](std::uint16_t port) {
        std::size_t answers = 0;
        for (const Bytes& packet : rig.packets()) {
            const IPPacket ip(packet);
            if (ip.protocolNumber() != IPPacket::tcp) continue;
            const TCPSegment segment(ip.payload());
            answers += segment.destinationPort == port && segment.flags == (TCPSegment::syn | TCPSegment::ack);
        }
        return answers;
    };
    EXPECT_EQ(synAcksTo(22000), 0u);
    close(20003);
    EXPECT_TRUE(eventually([&] { return synAcksTo(22000) == 1; }));
    rig.tick();
    EXPECT_EQ(synAcksTo(22000), 1u);
    EXPECT_EQ(rig.counts().dns, NativeTunnelEngine::dnsLimit);
    EXPECT_EQ(rig.count(TransitMetric::tcpReset), 0);

    // Waited its 5 s: let go without a reply, and the slot that opens later stays free.
    rig.input(lookup(6003, 3));
    rig.clock->advance(4'900ms);
    rig.tick();
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 0);
    rig.clock->advance(100ms);
    rig.tick();
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 1);
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 0);
    close(20002);
    EXPECT_TRUE(eventually([&] { return rig.counts().dns == NativeTunnelEngine::dnsLimit - 1; }));
    EXPECT_EQ(rig.count(TransitMetric::proxyDNS), 2);

    // The table full again, lookups wait until their bytes would pass the budget: that one is refused.
    rig.input(tcp(21000, site, 53, TCPSegment::syn));
    ASSERT_EQ(rig.counts().dns, NativeTunnelEngine::dnsLimit);
    const std::size_t size = DNSWaitingRoom::cost(IPPacket(lookup(0, 0, 1'200)));
    std::vector<Bytes> burst;
    for (std::size_t i = 0; i < DNSWaitingRoom::byteBudget / size; ++i) {
        burst.push_back(lookup(static_cast<std::uint16_t>(30000 + i), 4, 1'200));
    }
    rig.input(std::move(burst));
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 0);
    rig.input(lookup(40000, 5, 1'200));
    EXPECT_EQ(rig.count(TransitMetric::flowLimit), 2);
    EXPECT_EQ(rig.count(TransitMetric::udpRejected), 1);
    EXPECT_EQ(IPPacket(rig.packets().back()).protocolNumber(), IPPacket::icmp);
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
