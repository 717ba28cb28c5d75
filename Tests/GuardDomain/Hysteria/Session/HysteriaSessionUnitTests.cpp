#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/HTTP3/HTTP3Framing.hpp"
#include "GuardDomain/HTTP3/QPACK.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using tovek::testsupport::thrownCode;

namespace {

// A request stream whose reads are scripted: chunks of bytes, an end, or a read failure.
class ScriptedStream final : public AppleStream {
public:
    struct Failure {
        std::string code;
    };
    using Step = std::variant<StreamChunk, Failure>;

    explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}

    rt::Awaitable<void> start(StartOptions) override { co_return; }
    rt::Awaitable<StreamChunk> receive(std::size_t maximum, std::optional<rt::Duration>) override {
        if (steps_.empty()) {
            throw std::logic_error("read past the script");
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (auto* failure = std::get_if<Failure>(&step)) {
            throw GuardError::server(failure->code);
        }
        auto chunk = std::get<StreamChunk>(std::move(step));
        EXPECT_LE(chunk.bytes.size(), maximum);
        co_return chunk;
    }
    rt::Awaitable<void> send(Bytes bytes, bool end) override {
        sent.push_back({std::move(bytes), end});
        co_return;
    }
    void finish(std::exception_ptr) override {}
    void cancel() noexcept override {}

    std::vector<StreamChunk> sent;
    std::size_t unread() const { return steps_.size(); }

private:
    std::deque<Step> steps_;
};

Bytes headersFrame(const QPACK::FieldSection& fields) {
    return HTTP3::encodeFrame(HTTP3::FrameType::headers, QPACK::encodeFieldSection(fields));
}

std::deque<ScriptedStream::Step> inPieces(const Bytes& bytes, std::size_t piece) {
    std::deque<ScriptedStream::Step> steps;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto end = std::min(bytes.size(), at + piece);
        steps.emplace_back(StreamChunk{Bytes(bytes.begin() + at, bytes.begin() + end), false});
    }
    return steps;
}

struct Exchange {
    std::string code = "none";
    std::optional<HysteriaAuth::Response> response;
};

Exchange runExchange(rt::Runtime& runtime, ScriptedStream& stream, const std::string& credential) {
    Exchange outcome;
    outcome.code =
        thrownCode([&] { outcome.response = rt::blockOn(runtime, HysteriaSession::authenticate(stream, credential)); });
    return outcome;
}

}  // namespace

// ---- the authentication exchange ----

TEST(HysteriaSessionAuthentication, SendsOneHeadersFrameWithItsFinAndReadsTheAnswerInAnySplit) {
    rt::Runtime runtime;
    const Bytes answer = headersFrame({{":status", "233"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "auto"}});
    for (std::size_t piece : {answer.size(), std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(piece);
        ScriptedStream stream(inPieces(answer, piece));
        auto outcome = runExchange(runtime, stream, "pass word");
        ASSERT_EQ(outcome.code, "none");
        EXPECT_EQ(outcome.response->status, 233);
        EXPECT_TRUE(outcome.response->udpEnabled);
        ASSERT_EQ(stream.sent.size(), 1u);
        EXPECT_TRUE(stream.sent[0].ended);
        // What went out is one HEADERS frame whose fields carry the credential.
        HTTP3::FrameDecoder decoder(HTTP3::maximumFieldSectionSize);
        ByteView input(stream.sent[0].bytes);
        auto frame = decoder.next(input, [](std::uint64_t, std::uint64_t) { return true; });
        ASSERT_TRUE(frame);
        EXPECT_TRUE(input.empty());
        EXPECT_EQ(frame->type, HTTP3::FrameType::headers);
        auto fields = QPACK::decodeFieldSection(frame->payload);
        auto found =
            std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.name == "hysteria-auth"; });
        ASSERT_NE(found, fields.end());
        EXPECT_EQ(found->value, "pass word");
    }
}

TEST(HysteriaSessionAuthentication, AnswersThatFailCarryTheirCodes) {
    rt::Runtime runtime;
    const Bytes ok = headersFrame({{":status", "233"}});
    const Bytes interim = headersFrame({{":status", "103"}});
    const Bytes notFound = headersFrame({{":status", "404"}});
    const Bytes data = HTTP3::encodeFrame(HTTP3::FrameType::data, toBytes("x"));
    auto cut = Bytes(ok.begin(), ok.end() - 1);
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::deque<ScriptedStream::Step> steps;
        std::string code;
        bool udp = false;
    };
    std::vector<Case> cases;
    cases.push_back({"refused", {StreamChunk{notFound, false}}, "HY2_AUTH_REJECTED"});
    cases.push_back({"interim then ok", {StreamChunk{join(interim, ok), false}}, "none"});
    cases.push_back({"udp absent is false", {StreamChunk{ok, false}}, "none"});
    cases.push_back({"fin before an answer", {StreamChunk{interim, false}, StreamChunk{{}, true}}, "HY2_AUTH_BODY"});
    cases.push_back({"fin inside a frame", {StreamChunk{cut, true}}, "H3_AUTH_FRAME"});
    cases.push_back({"reset before an answer", {ScriptedStream::Failure{"STREAM_READ"}}, "HY2_AUTH_BODY"});
    cases.push_back({"data before headers", {StreamChunk{data, false}}, "H3_AUTH_FRAME"});
    cases.push_back(
        {"a read time-out passes through", {ScriptedStream::Failure{"STREAM_READ_TIMEOUT"}}, "STREAM_READ_TIMEOUT"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(std::move(c.steps));
        auto outcome = runExchange(runtime, stream, "secret");
        EXPECT_EQ(outcome.code, c.code);
        if (c.code == "none") {
            EXPECT_EQ(outcome.response->status, 233);
            EXPECT_FALSE(outcome.response->udpEnabled);
        }
    }
}

TEST(HysteriaSessionAuthentication, StopsReadingAtTheFinalAnswerEvenWhenABodyFollows) {
    rt::Runtime runtime;
    std::deque<ScriptedStream::Step> steps;
    steps.emplace_back(StreamChunk{headersFrame({{":status", "233"}}), false});
    steps.emplace_back(StreamChunk{HTTP3::encodeFrame(HTTP3::FrameType::data, toBytes("body")), false});
    ScriptedStream stream(std::move(steps));
    EXPECT_EQ(runExchange(runtime, stream, "secret").code, "none");
    EXPECT_EQ(stream.unread(), 1u);  // the body is never waited for
}

// ---- receivers and incoming datagrams ----

TEST(HysteriaUDPTableTest, HoldsAtMost192ReceiversWithDistinctIds) {
    HysteriaUDPTable table;
    for (std::uint32_t id = 0; id < HysteriaUDPTable::maximumReceivers; ++id) {
        table.add(id * 7, "1.2.3.4:53", [](Bytes) {});
    }
    EXPECT_EQ(thrownCode([&] { table.add(100000, "1.2.3.4:53", [](Bytes) {}); }), "HY2_UDP_UNAVAILABLE");
    table.remove(7);
    table.remove(7);  // twice is harmless
    EXPECT_EQ(thrownCode([&] { table.add(0, "1.2.3.4:53", [](Bytes) {}); }), "HY2_UDP_UNAVAILABLE");  // in use
    EXPECT_EQ(thrownCode([&] { table.add(7, "1.2.3.4:53", [](Bytes) {}); }), "none");
    EXPECT_EQ(table.size(), HysteriaUDPTable::maximumReceivers);
}

TEST(HysteriaUDPTableTest, DeliversWholeDatagramsToTheirReceiverAndCountsTheRest) {
    HysteriaUDPTable table;
    std::vector<std::pair<int, Bytes>> delivered;
    table.add(1, "[2001:db8::1]:53", [&](Bytes payload) { delivered.emplace_back(1, std::move(payload)); });
    table.add(2, "1.2.3.4:53", [&](Bytes payload) { delivered.emplace_back(2, std::move(payload)); });
    HysteriaDatagramCounters counters;
    auto single = [](std::uint32_t session, std::string address, std::string payload) {
        return HysteriaWire::Datagram{session, 9, 0, 1, std::move(address), toBytes(payload)}.encode();
    };
    auto accept = [&](const Bytes& datagram) {
        if (auto delivery = table.accept(datagram, 1000.0, counters)) delivery->deliver(std::move(delivery->payload));
    };
    accept(single(1, "[2001:0db8:0:0:0:0:0:1]:53", "six"));  // the same address written differently
    accept(single(3, "1.2.3.4:53", "nobody"));
    accept(single(2, "1.2.3.5:53", "elsewhere"));
    accept(toBytes("xx"));
    Bytes big(3000, 0x5a);
    auto pieces = HysteriaWire::fragments(2, 44, "1.2.3.4:53", big, 1150);
    ASSERT_EQ(pieces.size(), 3u);
    accept(pieces[2]);
    accept(pieces[0]);
    accept(pieces[1]);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (std::pair<int, Bytes>{1, toBytes("six")}));
    EXPECT_EQ(delivered[1], (std::pair<int, Bytes>{2, big}));
    EXPECT_EQ(counters.received, 7u);
    EXPECT_EQ(counters.malformed, 1u);
    EXPECT_EQ(counters.unknownSession, 2u);
}

// ---- a session that never connected ----

TEST(HysteriaSessionSetUp, RefusesParametersItCannotUse) {
    rt::Runtime runtime;
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        std::string serverName;
        std::string credential;
        std::optional<Bytes> anchor;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"usable", "127.0.0.1", 443, "line.test", "secret", std::nullopt, "none"},
        {"empty host", "", 443, "line.test", "secret", std::nullopt, "invalidProfile"},
        {"port 0", "127.0.0.1", 0, "line.test", "secret", std::nullopt, "invalidProfile"},
        {"empty server name", "127.0.0.1", 443, "", "secret", std::nullopt, "invalidProfile"},
        {"space in server name", "127.0.0.1", 443, "line test", "secret", std::nullopt, "invalidProfile"},
        {"empty credential", "127.0.0.1", 443, "line.test", "", std::nullopt, "invalidProfile"},
        {"4096-byte credential", "127.0.0.1", 443, "line.test", std::string(4096, 'c'), std::nullopt, "none"},
        {"4097-byte credential", "127.0.0.1", 443, "line.test", std::string(4097, 'c'), std::nullopt, "invalidProfile"},
        {"credential with a line break", "127.0.0.1", 443, "line.test", "se\ncret", std::nullopt, "invalidProfile"},
        {"anchor that is no certificate", "127.0.0.1", 443, "line.test", "secret", toBytes("not a certificate"),
         "invalidProfile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownCode([&] {
                      HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), c.host, c.port,
                                              c.serverName, c.credential, c.anchor);
                  }),
                  c.code);
    }
}

TEST(HysteriaSessionSetUp, AnIdleOrClosedSessionRefusesEveryUseWithItsCode) {
    rt::Runtime runtime;
    auto session = HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1", 9,
                                           "line.test", "secret");
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "idle");
        if (closed) {
            session->close();
            session->close();
        }
        EXPECT_FALSE(session->isAuthenticated());
        EXPECT_FALSE(session->supportsDatagrams());
        EXPECT_FALSE(session->hasBusinessUsers());
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, session->openTCP("1.2.3.4:443")); }), "HY2_NOT_AUTHENTICATED");
        EXPECT_EQ(thrownCode([&] { session->registerUDP(1, "1.2.3.4:53", [](Bytes) {}); }), "HY2_UDP_UNAVAILABLE");
        EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, session->sendUDP(1, toBytes("q"))); }), "HY2_UDP_CLOSED");
        EXPECT_FALSE(rt::blockOn(runtime, session->confirmReuse()));
        session->unregisterUDP(1);
    }
    // Closed is final.
    EXPECT_EQ(thrownCode([&] { rt::blockOn(runtime, session->connect()); }), "HY2_SESSION_STATE");
    EXPECT_EQ(session->datagramCounters(), HysteriaDatagramCounters{});
}
