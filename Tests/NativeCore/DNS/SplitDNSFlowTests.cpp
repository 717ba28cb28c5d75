/*
 * Drives a split DNS flow with hand-made client packets over UDP and TCP and checks the packets it
 * emits. Rig stands in for both sides of the flow: its exchange supplies the answers, held back
 * while hold is set, and its callbacks record what the flow reports. A test creates the flow from
 * the first packet, calls start(), feeds further packets through input() and calls settle() to let
 * the pending work run before it looks at the results. TCPClient adds the handshake, the length
 * framing and the decoding of segments on top of Rig.
 */
#include "NativeCore/DNS/SplitDNSFlow.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DNSTestSupport.hpp"
#include "EngineTestSupport.hpp"
#include "GuardDomain/TCP/TCPPeer.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using enginetest::settle;

// A UDP query datagram from the client 10.0.0.2:40000 to 10.0.0.1:53.
IPPacket udpQuery(const Bytes& query) {
    IPPacket shell = enginetest::udp(8 + query.size());
    Bytes bytes = shell.bytes();
    // The DNS message begins at offset 28, after a 20-byte IPv4 header and an 8-byte UDP header.
    std::copy(query.begin(), query.end(), bytes.begin() + 28);
    return IPPacket(std::move(bytes));
}

// What the flow gave the client and the engine; the exchange answers each query after `hold` opens.
struct Rig {
    // Every packet passed to emit, in order; for TCP these are also the handshake and control
    // segments.
    std::vector<Bytes> emitted;
    int closed = 0;
    std::vector<std::string> learned;
    // Counts exchanges begun, including those still held, so it also shows which queries never got
    // this far.
    int exchanges = 0;
    bool hold = false;
    bool fail = false;
    // The answer the exchange gives a query, when not the default one.
    std::function<Bytes(const Bytes& query)> answerOf;
    rt::Signal open;
    std::shared_ptr<TransitRecorder> diagnostics = std::make_shared<TransitRecorder>(RoutingMode::rules, "vless");

    SplitDNSFlow::Exchange exchange() {
        return [this](Bytes query, bool) -> rt::Awaitable<Bytes> {
            ++exchanges;
            // A loop, not a single check: a waiter woken while hold is still set goes back to
            // waiting. Tests therefore clear hold first and call wakeAll() second.
            while (hold)
                co_await open.wait();
            if (fail) throw GuardError::server("DNS_TIMEOUT");
            if (answerOf) co_return answerOf(query);
            co_return dnstest::answer(query, static_cast<std::uint8_t>(exchanges));
        };
    }
    SplitDNSFlow::Callbacks callbacks() {
        SplitDNSFlow::Callbacks c;
        c.emit = [this](Bytes packet) { emitted.push_back(std::move(packet)); };
        c.closed = [this] { ++closed; };
        // Keeps the name alone; the answer bytes are dropped.
        c.learned = [this](SplitDNS::Question question, Bytes) -> rt::Awaitable<void> {
            learned.push_back(question.name);
            co_return;
        };
        return c;
    }
    // The exchange and callbacks given to the flow point back to this Rig, so it must stay in
    // place and outlive the flow's work.
    std::shared_ptr<SplitDNSFlow> flow(IPPacket first, rt::any_io_executor executor) {
        return SplitDNSFlow::create(executor, Uuid::random(), std::move(first), std::nullopt, exchange(), callbacks(),
                                    diagnostics, nullptr);
    }
    // The DNS message of an emitted UDP packet.
    static Bytes udpAnswer(const Bytes& packet) {
        // The ports are those of the query swapped around. The payload of the IP packet still
        // starts with the 8-byte UDP header, which is skipped to reach the DNS message.
        IPPacket ip{ByteView(packet)};
        EXPECT_EQ(ip.sourcePort(), 53);
        EXPECT_EQ(ip.destinationPort(), 40000);
        EXPECT_TRUE(ip.transportChecksumIsValid());
        return Bytes(ip.payload().begin() + 8, ip.payload().end());
    }
};

TEST(SplitDNSFlow, AUDPFlowAnswersItsQueriesThenStopsOnce) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        // The flow gets the executor of the test coroutine itself, on a runtime with one I/O
        // thread, so Rig's plain counters and vectors need no lock.
        auto executor = co_await boost::asio::this_coro::executor;
        Rig rig;
        rig.hold = true;
        const Bytes first = dnstest::query(1, "one.example"), second = dnstest::query(2, "two.example");
        auto flow = rig.flow(udpQuery(first), executor);
        flow->start();
        // The first query came in with create(); this one arrives on the running flow and must be
        // answered by the same flow.
        EXPECT_TRUE(flow->input(udpQuery(second)));
        co_await settle();
        EXPECT_EQ(flow->inFlight(), 2u);
        rig.hold = false;
        rig.open.wakeAll();
        co_await settle();
        EXPECT_EQ(rig.emitted.size(), 2u);
        // ASSERT_EQ expands to a plain return, which a coroutine may not contain, so a wrong size
        // leaves through co_return before the vector is indexed.
        if (rig.emitted.size() != 2u) co_return;
        EXPECT_EQ(SplitDNS::question(Rig::udpAnswer(rig.emitted[0]), true), SplitDNS::question(first, false));
        EXPECT_EQ(rig.learned, (std::vector<std::string>{"one.example", "two.example"}));
        // Nobody called stop(): the flow closed itself once its last query was answered, and from
        // then on input() returns false.
        EXPECT_EQ(rig.closed, 1);
        EXPECT_TRUE(flow->isStopped());
        EXPECT_FALSE(flow->input(udpQuery(first)));
        EXPECT_EQ(rig.diagnostics->count(TransitMetric::proxyDNS), 2);
    });
}

TEST(SplitDNSFlow, AFailedQueryGetsServerFailureAndTheSeventeenthInFlightNothing) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Rig rig;
        rig.hold = true;
        rig.fail = true;
        auto flow = rig.flow(udpQuery(dnstest::query(100, "a.bc.def")), executor);
        flow->start();
        // Ids 101 to 116 are sixteen more queries on top of id 100, seventeen in all. input()
        // returns true even for the one over the limit, so the caller can't tell from the result
        // that it was dropped.
        for (std::uint16_t id = 101; id <= 116; ++id) {
            EXPECT_TRUE(flow->input(udpQuery(dnstest::query(id, "a.bc.def"))));
        }
        co_await settle();
        EXPECT_EQ(flow->inFlight(), 16u);
        // The query over the limit never reaches the exchange, and below it adds nothing to the
        // failure count either.
        EXPECT_EQ(rig.exchanges, 16);
        rig.hold = false;
        rig.open.wakeAll();
        co_await settle(64);
        // The 17th was dropped: 16 answers, each a SERVFAIL with the query's id and question.
        EXPECT_EQ(rig.emitted.size(), 16u);
        if (rig.emitted.empty()) co_return;
        const Bytes servfail = Rig::udpAnswer(rig.emitted[0]);
        // 0x81 is QR with RD and 0x82 is RA with code 2. The counts give one question and no
        // records, then come the labels of a.bc.def with their lengths 1, 2 and 3, type 1 and
        // class 1: 12 + 10 + 4 = 26 bytes.
        const Bytes expected = {0,   100, 0x81, 0x82, 0, 1,   0,   0,   0, 0, 0, 0, 1,
                                'a', 2,   'b',  'c',  3, 'd', 'e', 'f', 0, 0, 1, 0, 1};
        EXPECT_EQ(servfail, expected);
        EXPECT_EQ(rig.diagnostics->count(TransitMetric::dnsFailed), 16);
        EXPECT_EQ(rig.closed, 1);

        // A query too short to parse fails the start.
        Rig bad;
        // Eleven bytes are one short of a DNS header. The error leaves start() itself rather than
        // a later coroutine, so a plain call is enough to catch it.
        auto broken = bad.flow(udpQuery(Bytes(11, 0)), executor);
        EXPECT_EQ(testsupport::thrownCode([&] { broken->start(); }), "invalidProfile");
    });
}

TEST(SplitDNSFlow, StopCancelsTheQueriesInFlightWithoutAnswering) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Rig rig;
        rig.hold = true;
        auto flow = rig.flow(udpQuery(dnstest::query(1, "one.example")), executor);
        flow->start();
        co_await settle();
        // hold stays set, so the query can end only by being cancelled. The second stop() must
        // change nothing: closed is still 1.
        flow->stop();
        flow->stop();
        co_await settle();
        EXPECT_TRUE(rig.emitted.empty());
        EXPECT_EQ(rig.closed, 1);
        // A cancelled query is not counted as a failed one, and the client gets no SERVFAIL for
        // it.
        EXPECT_EQ(rig.diagnostics->count(TransitMetric::dnsFailed), 0);
    });
}

TEST(SplitDNSFlow, AGlobalOnlyAAAAAnswerOnALineWithoutIPv6BecomesEmptyAndTheIPv4AddressesArePinned) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        struct Case {
            std::string name;
            // The address in the AAAA answer. 2000::/3 means that the top three bits are 001: 0x20
            // (00100000) is inside, 0xfd (11111101) is outside.
            std::array<std::uint8_t, 16> address;
            // Makes the flow's own A lookup fail, so that there is no IPv4 address to fall back
            // on.
            bool aFails;
            bool substituted;
        };
        const std::array<std::uint8_t, 16> global = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const std::array<std::uint8_t, 16> local = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const std::vector<Case> cases = {
            {"global only: substituted", global, false, true},
            {"the A lookup fails: the AAAA answer as resolved", global, true, false},
            {"an address outside 2000::/3: its own answer", local, false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes aaaa = dnstest::query(9, "v6.example", 28);
            std::vector<std::string> pinned;
            int asked = 0;
            // closed and learned stay unset and the recorder passed below is null, so the flow
            // also has to manage without them here.
            SplitDNSFlow::Callbacks callbacks;
            std::vector<Bytes> emitted;
            callbacks.emit = [&](Bytes packet) { emitted.push_back(std::move(packet)); };
            callbacks.pinIPv4 = [&](SplitDNS::Question question, Bytes) -> rt::Awaitable<void> {
                pinned.push_back(question.name);
                co_return;
            };
            callbacks.ipv4Only = [&]() -> rt::Awaitable<bool> {
                ++asked;
                co_return true;
            };
            auto exchange = [&](Bytes query, bool) -> rt::Awaitable<Bytes> {
                const auto question = SplitDNS::question(query, false);
                // The client asks for type 28 only, so anything past this line is the A lookup
                // that the flow makes by itself for the same name.
                if (question.type == 28) co_return dnstest::answerAAAA(query, c.address);
                if (c.aFails) throw GuardError::server("DNS_TIMEOUT");
                co_return dnstest::answer(query, 5);
            };
            auto flow = SplitDNSFlow::create(executor, Uuid::random(), udpQuery(aaaa), std::nullopt, exchange,
                                             callbacks, nullptr, nullptr);
            flow->start();
            co_await settle(64);
            EXPECT_EQ(emitted.size(), 1u);
            if (emitted.empty()) continue;
            const Bytes delivered = Rig::udpAnswer(emitted[0]);
            const bool empty = delivered[7] == 0;  // no answer record
            EXPECT_EQ(empty, c.substituted);
            // Pinning goes with substitution: when the A lookup fails nothing is pinned, and the
            // client keeps its AAAA record.
            EXPECT_EQ(pinned.size(), c.substituted ? 1u : 0u);
            // The line is asked about only when the answer holds a global address; for fd00::1 the
            // question never comes up.
            EXPECT_EQ(asked, c.address == global ? 1 : 0);
        }
    });
}

// Over TCP: the client's side by hand (tcptest::Peer), the flow's packets decoded.
struct TCPClient {
    tcptest::Peer peer;
    Rig rig;
    std::shared_ptr<SplitDNSFlow> flow;
    // Index of the first packet in rig.emitted that sent() has not returned yet. Each call uses up
    // what it returns, so a test must keep the result if it needs it twice.
    std::size_t seen = 0;

    // The segments emitted since the last call.
    std::vector<tcptest::Sent> sent() {
        std::vector<tcptest::Sent> out;
        for (; seen < rig.emitted.size(); ++seen)
            out.push_back(tcptest::decode(rig.emitted[seen]));
        return out;
    }
    static Bytes framed(std::initializer_list<Bytes> messages) {
        Bytes out;
        for (const auto& m : messages) {
            // DNS over TCP puts a two-byte length, high byte first, before each message: the
            // 29-byte query for one.example is preceded by 0, 29.
            out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(m.size()));
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    }
};

TEST(SplitDNSFlow, OverTCPEachAnswerHasItsOwnFrameAndTheFINWaitsForTheLastAnswer) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        TCPClient c;
        c.rig.hold = true;
        c.flow = c.rig.flow(c.peer.syn(1460), executor);
        c.flow->start();
        auto synAck = c.sent();
        EXPECT_EQ(synAck.size(), 1u);
        // A SYN takes up one sequence number, so the client acknowledges the server's number plus
        // one.
        c.peer.ackNumber = synAck[0].seq + 1;
        EXPECT_TRUE(c.flow->input(c.peer.ack()));
        const Bytes q1 = dnstest::query(1, "one.example"), q2 = dnstest::query(2, "two.example");
        // Both queries travel in one segment, so the flow has to split them by their length
        // prefixes.
        EXPECT_TRUE(c.flow->input(c.peer.send(tcptest::PSH, TCPClient::framed({q1, q2}))));
        // The client closes its sending side while both answers are outstanding; the flow must
        // still deliver them before its own FIN.
        EXPECT_TRUE(c.flow->input(c.peer.send(tcptest::FIN)));
        co_await settle();
        EXPECT_EQ(c.flow->inFlight(), 2u);
        for (const auto& s : c.sent())
            EXPECT_FALSE(s.has(tcptest::FIN));
        c.rig.hold = false;
        c.rig.open.wakeAll();
        co_await settle(64);
        Bytes stream;
        bool fin = false;
        for (const auto& s : c.sent()) {
            // Payloads are joined before decoding, so the check holds however the flow divides its
            // answers into segments.
            stream.insert(stream.end(), s.payload.begin(), s.payload.end());
            fin = fin || s.has(tcptest::FIN);
        }
        EXPECT_TRUE(fin);
        auto answers = DNSWire::TCPDecoder().append(stream);
        EXPECT_EQ(answers.size(), 2u);
        if (answers.size() != 2u) co_return;
        EXPECT_EQ(SplitDNS::question(answers[0], true).id, 1);
        EXPECT_EQ(SplitDNS::question(answers[1], true).id, 2);
    });
}

TEST(SplitDNSFlow, AFrameTooShortForADNSHeaderResetsTheConnectionAtOnce) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        TCPClient c;
        c.flow = c.rig.flow(c.peer.syn(1460), executor);
        c.flow->start();
        c.peer.ackNumber = c.sent()[0].seq + 1;
        c.flow->input(c.peer.ack());
        // The prefix announces 5 bytes and all 5 are there, so the frame is complete but can't
        // hold the 12-byte header. The flow need not wait for more data to reject it.
        const Bytes five = {0, 5, 1, 2, 3, 4, 5};
        EXPECT_EQ(testsupport::thrownCode([&] { c.flow->input(c.peer.send(tcptest::PSH, five)); }), "invalidProfile");
        // The SYN-ACK was already taken above, so this holds only later segments. The reset has to
        // be among them although input() threw.
        const auto sent = c.sent();
        EXPECT_FALSE(sent.empty());
        if (sent.empty()) co_return;
        EXPECT_TRUE(sent.back().has(tcptest::RST));
        EXPECT_TRUE(c.flow->isStopped());
        EXPECT_EQ(c.rig.closed, 1);
        co_return;
    });
}

// A UDP answer goes whole when it fits what its asker takes (512 bytes, or its EDNS size), else cut to its question
// with TC set; a failure's SERVFAIL always fits. Over TCP the same answer goes whole.
TEST(SplitDNSFlow, AUDPAnswerLargerThanItsAskerTakesGoesTruncatedAndOverTCPWhole) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        const Bytes plain = dnstest::query(1, "big.example", 16);
        struct Case {
            std::string name;
            Bytes query;
            std::size_t answerBytes;
            bool truncated;
        };
        // The answer is compared with what the asker takes: 1,597 is over 512, 1,608 is over 1,232
        // and 1,200 is under it. In the third case 600 exceeds both 100 and 512. 1,608 is the
        // 1,597-byte answer plus the 11-byte OPT record.
        const std::vector<Case> cases{
            {"no EDNS", plain, 1'597, true},
            {"EDNS 1232", dnstest::withEDNS(plain, 1'232), 1'608, true},
            {"EDNS below 512", dnstest::withEDNS(plain, 100), 600, true},
            {"an answer that fits", dnstest::withEDNS(plain, 1'232), 1'200, false},
        };
        for (const Case& c : cases) {
            Rig rig;
            const std::size_t size = c.answerBytes;
            rig.answerOf = [size](const Bytes& query) { return dnstest::answerTXT(query, size); };
            auto flow = rig.flow(udpQuery(c.query), executor);
            flow->start();
            co_await settle();
            EXPECT_EQ(rig.emitted.size(), 1u) << c.name;
            if (rig.emitted.empty()) continue;
            const Bytes answer = Rig::udpAnswer(rig.emitted[0]);
            // answerTXT depends on nothing but its arguments, so calling it again gives the very
            // bytes that the exchange returned.
            const Bytes whole = dnstest::answerTXT(c.query, size);
            EXPECT_EQ(DNSWire::isTruncated(answer), c.truncated) << c.name;
            EXPECT_EQ(SplitDNS::question(answer, true), SplitDNS::question(c.query, false)) << c.name;
            if (c.truncated) {
                // A truncated answer must itself fit the limit, besides having TC set and
                // repeating the question.
                EXPECT_LE(answer.size(), DNSWire::udpPayloadLimit(c.query)) << c.name;
            } else {
                EXPECT_EQ(answer, whole) << c.name;
            }
        }

        TCPClient t;
        // The same 1,597 bytes that were cut for the plain query over UDP; with the length prefix
        // the stream carries 1,599.
        t.rig.answerOf = [](const Bytes& query) { return dnstest::answerTXT(query, 1'597); };
        t.flow = t.rig.flow(t.peer.syn(1460), executor);
        t.flow->start();
        t.peer.ackNumber = t.sent()[0].seq + 1;
        EXPECT_TRUE(t.flow->input(t.peer.ack()));
        EXPECT_TRUE(t.flow->input(t.peer.send(tcptest::PSH, TCPClient::framed({plain}))));
        co_await settle();
        Bytes stream;
        for (const auto& segment : t.sent())
            stream.insert(stream.end(), segment.payload.begin(), segment.payload.end());
        const auto answers = DNSWire::TCPDecoder().append(stream);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) co_return;
        // Equality with the full message also shows that TC is not set, since answerTXT writes
        // 0x81 into byte 2.
        EXPECT_EQ(answers[0], dnstest::answerTXT(plain, 1'597));
    });
}

}  // namespace
}  // namespace tovek
