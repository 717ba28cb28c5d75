// The VLESS stream's construction rules and its session's state machine, over an in-memory transport that
// records every write and hands out scripted reads. The real peers are met in the integration tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"
#include "GuardDomain/VLESS/VLESSWire.hpp"
#include "GuardDomain/VLESS/VisionWire.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Support/ThrownCode.hpp"

using namespace tovek;
using namespace std::chrono_literals;

namespace {

const std::string userID = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
const Uuid identity = *Uuid::parse(userID);
const Destination target = Destination::ipv4({127, 0, 0, 1}, 8080);

struct Write {
    Bytes bytes;
    bool end = false;
    friend bool operator==(const Write&, const Write&) = default;
};

// An in-memory transport: writes are recorded (optionally held until released), reads come from a script.
class MemoryTransport final : public AppleStream {
public:
    rt::Awaitable<void> start(StartOptions) override { co_return; }

    // Hands out each scripted read whole, as the REALITY connection hands out whole records whatever the maximum.
    // A read given a time-out with nothing scripted times out at once, as a socket's would later.
    rt::Awaitable<StreamChunk> receive(std::size_t, std::optional<rt::Duration> timeout) override {
        for (;;) {
            rt::OneShot<void> arrival;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) throw GuardError::server("STREAM_READ");
                if (timeout) timeouts_.push_back(*timeout);
                if (timeout && reads_.empty()) throw GuardError::server("STREAM_READ_TIMEOUT");
                if (!reads_.empty()) {
                    ++readCount_;
                    StreamChunk chunk = std::move(reads_.front());
                    reads_.pop_front();
                    co_return chunk;
                }
                arrival_ = arrival;
            }
            co_await arrival.wait();
        }
    }

    rt::Awaitable<void> send(Bytes bytes, bool end) override {
        rt::OneShot<void> release;
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) throw GuardError::server("STREAM_WRITE");
            writes_.push_back({std::move(bytes), end});
            hold = holdWrites_;
            if (hold) release_ = release;
        }
        if (hold) co_await release.wait();
    }

    void finish(std::exception_ptr) override {}
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        arrival_.fail(std::make_exception_ptr(GuardError::server("STREAM_READ")));
        release_.fail(std::make_exception_ptr(GuardError::server("STREAM_WRITE")));
    }

    void script(Bytes bytes, bool ended = false) {
        std::lock_guard lock(mutex_);
        reads_.push_back({std::move(bytes), ended});
        arrival_.resume();
    }
    void holdWrites(bool hold) {
        std::lock_guard lock(mutex_);
        holdWrites_ = hold;
        if (!hold) release_.resume();
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int readCount() const {
        std::lock_guard lock(mutex_);
        return readCount_;
    }
    std::vector<rt::Duration> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<StreamChunk> reads_;
    std::vector<Write> writes_;
    rt::OneShot<void> arrival_;
    rt::OneShot<void> release_;
    bool holdWrites_ = false;
    bool cancelled_ = false;
    int readCount_ = 0;
    std::vector<rt::Duration> timeouts_;
};

using tovek::testsupport::codeOf;

template <class Body>
std::string outcome(rt::Runtime& runtime, Body body) {
    auto guarded = [&]() -> rt::Awaitable<std::string> {
        try {
            co_await body();
        } catch (...) {
            co_return codeOf(std::current_exception());
        }
        co_return "ok";
    };
    return rt::blockOn(runtime, guarded());
}

class VLESSSessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        stream.reset();
        runtime.stop();
        runtime.join();
    }
    VLESSStream& make(bool datagram = false, bool vision = false) {
        stream = std::make_unique<VLESSStream>(runtime.executor(), transport, identity, target, datagram, vision);
        return *stream;
    }
    std::string start(InitialUpload supplier = {}) {
        return outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->start(supplier); });
    }
    std::string send(Bytes bytes, bool end = false) {
        return outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->send(bytes, end); });
    }
    StreamChunk receive(std::size_t maximum) { return rt::blockOn(runtime, stream->receive(maximum)); }

    rt::Runtime runtime{{.ioThreads = 2}};
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    std::unique_ptr<VLESSStream> stream;
};

InitialUpload supplying(Bytes bytes, bool* called = nullptr) {
    return [bytes, called]() -> rt::Awaitable<std::optional<Bytes>> {
        if (called) *called = true;
        co_return bytes;
    };
}

const Bytes responseHeader = {0, 0};

// A send on its own task; the arguments live in the coroutine frame, unlike a lambda's captures.
rt::Awaitable<void> sendOne(VLESSStream* stream, Bytes bytes) { co_await stream->send(std::move(bytes)); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

// ---- Construction ----

TEST(VLESSStreamConstruction, ChoosesTheTransportOrRefusesTheLine) {
    rt::Runtime runtime({.ioThreads = 1});
    const std::string key = encoding::base64UrlEncode(Bytes(32, 7));
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        bool datagram = false;
        std::string credential = userID;
        int port = 443;
        std::string expected;  // "reality", "reality+vision", "apple" or the failure
    };
    const std::vector<Case> cases = {
        {"no security is plain TCP", {}, false, userID, 443, "apple"},
        {"tls", {{"security", "tls"}, {"sni", "line.test"}}, false, userID, 443, "apple"},
        {"reality with vision",
         {{"security", "reality"}, {"pbk", key}, {"flow", "xtls-rprx-vision"}},
         false,
         userID,
         443,
         "reality+vision"},
        {"a vision flow with a suffix",
         {{"security", "reality"}, {"pbk", key}, {"flow", "xtls-rprx-vision-udp443"}},
         false,
         userID,
         443,
         "reality+vision"},
        {"UDP on a vision line goes without it",
         {{"security", "reality"}, {"pbk", key}, {"flow", "xtls-rprx-vision"}},
         true,
         userID,
         443,
         "reality"},
        {"padded pbk", {{"security", "reality"}, {"pbk", key + "="}}, false, userID, 443, "reality"},
        {"unknown security", {{"security", "xtls"}}, false, userID, 443, "unsupported:VLESS security"},
        {"credential is not a UUID", {}, false, "not-a-uuid", 443, "invalidProfile"},
        {"pbk of 31 bytes",
         {{"security", "reality"}, {"pbk", encoding::base64UrlEncode(Bytes(31, 7))}},
         false,
         userID,
         443,
         "invalidProfile"},
        {"pbk missing", {{"security", "reality"}}, false, userID, 443, "invalidProfile"},
        {"pbk not base64", {{"security", "reality"}, {"pbk", "!!!"}}, false, userID, 443, "invalidProfile"},
        {"vision over tls",
         {{"security", "tls"}, {"flow", "xtls-rprx-vision"}},
         false,
         userID,
         443,
         "unsupported:Vision with platform TLS"},
        {"vision without security",
         {{"flow", "xtls-rprx-vision"}},
         false,
         userID,
         443,
         "unsupported:Vision with platform TLS"},
        {"unknown fingerprint",
         {{"security", "reality"}, {"pbk", key}, {"fp", "firefox"}},
         false,
         userID,
         443,
         "unsupported:TLS fingerprint"},
        {"port 0", {}, false, userID, 0, "invalidProfile"},
        {"port above 65535", {}, false, userID, 65'536, "invalidProfile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelProfile::Peer peer{
            .protocol = "vless", .host = "127.0.0.1", .port = c.port, .credential = c.credential, .options = c.options};
        std::string got;
        try {
            VLESSStream stream(runtime.executor(), std::make_shared<PhysicalSelection>(), peer, target, c.datagram);
            got = stream.usesReality() ? (stream.usesVision() ? "reality+vision" : "reality") : "apple";
            if (!stream.usesReality() && stream.usesVision()) got = "apple+vision";
        } catch (...) {
            got = codeOf(std::current_exception());
        }
        EXPECT_EQ(got, c.expected);
    }
    runtime.stop();
    runtime.join();
}

// ---- Start ----

TEST_F(VLESSSessionTest, TheFirstMessageIsTheHeaderWithThePayloadInOneWrite) {
    make();
    const Bytes payload = toBytes("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(start(supplying(payload)), "ok");
    const Bytes header = VLESSWire::request(identity, target, false, false);
    EXPECT_EQ(transport->writes(), (std::vector<Write>{{joined({header, payload}), false}}));
}

TEST_F(VLESSSessionTest, ADatagramStreamNeverAsksForAFirstPayload) {
    make(true);
    bool called = false;
    EXPECT_EQ(start(supplying(toBytes("never"), &called)), "ok");
    EXPECT_FALSE(called);
    EXPECT_EQ(transport->writes(), (std::vector<Write>{{VLESSWire::request(identity, target, true, false), false}}));
    // An end of upload sends nothing on a datagram stream; each send is one framed datagram.
    EXPECT_EQ(send(toBytes("dns"), false), "ok");
    EXPECT_EQ(send({}, true), "ok");
    const auto writes = transport->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], (Write{VLESSWire::datagram(toBytes("dns")), false}));
}

TEST_F(VLESSSessionTest, AnOversizedFirstPayloadFailsAndClosesTheSession) {
    make();
    EXPECT_EQ(start(supplying(Bytes(65'537, 1))), "invalidProfile");
    EXPECT_TRUE(transport->writes().empty());
    EXPECT_EQ(start(), "busy");
    EXPECT_EQ(send(toBytes("x")), "VLESS_NOT_READY");
}

TEST_F(VLESSSessionTest, AFirstPayloadOfExactly64KiBIsCarried) {
    make();
    EXPECT_EQ(start(supplying(Bytes(65'536, 1))), "ok");
    const std::size_t header = VLESSWire::request(identity, target, false, false).size();
    EXPECT_EQ(transport->writes().at(0).bytes.size(), header + 65'536);
}

TEST_F(VLESSSessionTest, RefusalsBeforeStartLeaveTheSessionUsable) {
    make();
    EXPECT_EQ(send(toBytes("early")), "VLESS_NOT_READY");
    EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(10); }), "VLESS_READ_STATE");
    EXPECT_EQ(start(), "ok");
    for (std::size_t maximum : {std::size_t{0}, std::size_t{65'537}}) {
        EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(maximum); }),
                  "invalidProfile");
    }
    EXPECT_EQ(send(toBytes("still open")), "ok");
}

// ---- Sending ----

TEST_F(VLESSSessionTest, SixtyFourSendersWaitAndTheNextIsRefused) {
    make();
    ASSERT_EQ(start(), "ok");
    transport->holdWrites(true);
    std::vector<rt::Task<void>> sends;
    for (int i = 0; i < 65; ++i) {
        sends.push_back(rt::spawn(runtime.executor(), sendOne(stream.get(), Bytes(1, static_cast<std::uint8_t>(i)))));
    }
    // Wait until the first holds the transport and the other 64 are queued behind it.
    for (int i = 0; i < 200 && transport->writes().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(send(toBytes("one too many")), "VLESS_WRITE_LIMIT");
    transport->holdWrites(false);
    for (auto& task : sends) {
        EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await task.value(); }), "ok");
    }
    const auto writes = transport->writes();
    ASSERT_EQ(writes.size(), 66u);  // the header and 65 sends
    // Tasks reach the session in whatever order the threads run them: each send is written exactly once.
    std::set<std::uint8_t> seen;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].bytes.size(), 1u);
        seen.insert(writes[i].bytes[0]);
    }
    EXPECT_EQ(seen.size(), 65u);
}

TEST_F(VLESSSessionTest, VisionEndsTheUploadWithTheHeldBytesFramedThenTheEnd) {
    make(false, true);
    ASSERT_EQ(start(), "ok");
    // A partial TLS record header is held by the encoder until the end of the upload frames it.
    EXPECT_EQ(send(Bytes{0x16, 0x03, 0x01}, false), "ok");
    EXPECT_EQ(transport->writes().size(), 1u);
    EXPECT_EQ(send({}, true), "ok");
    const auto writes = transport->writes();
    ASSERT_EQ(writes.size(), 3u);
    VisionWire::Decoder decoder(identity);
    const VisionWire::Chunk framed = decoder.append(writes[1].bytes);
    EXPECT_EQ(framed.data, (Bytes{0x16, 0x03, 0x01}));
    EXPECT_TRUE(decoder.ended());
    EXPECT_EQ(writes[2], (Write{{}, true}));
}

// ---- Receiving ----

TEST_F(VLESSSessionTest, ABlockIsHandedOutInPiecesWithoutReadingAgain) {
    make();
    ASSERT_EQ(start(), "ok");
    transport->script(joined({responseHeader, Bytes(25, 9)}));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i)
        sizes.push_back(receive(10).bytes.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    EXPECT_EQ(transport->readCount(), 1);
}

TEST_F(VLESSSessionTest, TheCallersTimeOutBoundsTheTransportReadsAndAnExpiredOneClosesTheSession) {
    make();
    ASSERT_EQ(start(), "ok");
    transport->script(joined({responseHeader, toBytes("x")}));
    EXPECT_EQ(toString(rt::blockOn(runtime, stream->receive(100, 2s)).bytes), "x");
    EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(100, 2s); }),
              "STREAM_READ_TIMEOUT");
    const std::vector<rt::Duration> seen = transport->timeouts();
    ASSERT_EQ(seen.size(), 2u);
    for (rt::Duration left : seen) {
        EXPECT_LE(left, 2s);
        EXPECT_GT(left, 1s);
    }
    // Part of a block may have been read: the session does not go on after it.
    EXPECT_EQ(send(toBytes("after")), "VLESS_NOT_READY");
}

TEST_F(VLESSSessionTest, QueuedBytesOutliveTheEndOfTheDownload) {
    make();
    ASSERT_EQ(start(), "ok");
    // A header split across reads, then data that ends with the download.
    transport->script({0});
    transport->script(joined({{0}, toBytes("abcdef")}), true);
    StreamChunk first = receive(4);
    EXPECT_EQ(toString(first.bytes), "abcd");
    EXPECT_FALSE(first.ended);
    StreamChunk last = receive(4);
    EXPECT_EQ(toString(last.bytes), "ef");
    EXPECT_TRUE(last.ended);
    for (int i = 0; i < 2; ++i) {
        StreamChunk after = receive(4);
        EXPECT_TRUE(after.bytes.empty());
        EXPECT_TRUE(after.ended);
    }
}

TEST_F(VLESSSessionTest, DatagramsKeepTheirBoundariesAnEmptyOneIncluded) {
    make(true);
    ASSERT_EQ(start(), "ok");
    transport->script(joined({responseHeader, VLESSWire::datagram(toBytes("first")), VLESSWire::datagram({}),
                              VLESSWire::datagram(toBytes("third"))}));
    EXPECT_EQ(toString(receive(100).bytes), "first");
    EXPECT_TRUE(receive(100).bytes.empty());
    EXPECT_EQ(toString(receive(100).bytes), "third");
}

TEST_F(VLESSSessionTest, VisionDownloadFaults) {
    VisionWire::Encoder server(identity);
    struct Case {
        const char* name;
        Bytes download;
        std::string expected;
    };
    // The server's first block asks for direct copy after a TLS 1.3 application record; a stream without REALITY
    // cannot follow it.
    Bytes serverHello = {0x16, 0x03, 0x03, 0x00, 0x01, 0x02};
    Bytes applicationRecord = {0x17, 0x03, 0x03, 0x00, 0x01, 0x00};
    Bytes directBlock;
    for (auto& chunk : server.append(joined({serverHello, applicationRecord}), true, true)) {
        directBlock.insert(directBlock.end(), chunk.data.begin(), chunk.data.end());
    }
    const Bytes identityBytes(identity.bytes().begin(), identity.bytes().end());
    const std::vector<Case> cases = {
        {"ends two bytes into a block header", joined({responseHeader, identityBytes, {0, 0}}), "VISION_TRUNCATED"},
        {"a wrong identity", joined({responseHeader, Bytes(16, 0xEE)}), "VISION_IDENTITY"},
        {"asks for direct without REALITY", joined({responseHeader, directBlock}), "unsupported:Vision direct read"},
        {"a response of another version", {1, 0}, "VLESS_RESPONSE_VERSION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<MemoryTransport>();
        make(false, true);
        ASSERT_EQ(start(), "ok");
        transport->script(c.download, true);
        EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(100); }), c.expected);
        // Any receive failure closes the session.
        EXPECT_EQ(send(toBytes("x")), "VLESS_NOT_READY");
    }
}

// ---- Cancel ----

TEST_F(VLESSSessionTest, CancelFailsAPendingReceiveAndEveryLaterCall) {
    make();
    ASSERT_EQ(start(), "ok");
    auto pending = [&]() -> rt::Awaitable<void> { co_await stream->receive(100); };
    rt::Task<void> reader = rt::spawn(runtime.executor(), pending());
    std::this_thread::sleep_for(50ms);
    stream->cancel();
    const std::string result = outcome(runtime, [&]() -> rt::Awaitable<void> { co_await reader.value(); });
    EXPECT_TRUE(result == "STREAM_READ" || result == "cancelled") << result;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(send(toBytes("after")), "VLESS_NOT_READY");
    EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(100); }), "VLESS_READ_STATE");
    EXPECT_EQ(start(), "busy");
}

TEST_F(VLESSSessionTest, ClosingReleasesQueuedSendersWithACancellation) {
    make();
    ASSERT_EQ(start(), "ok");
    transport->holdWrites(true);
    std::vector<rt::Task<void>> sends;
    for (int i = 0; i < 3; ++i) {
        sends.push_back(rt::spawn(runtime.executor(), sendOne(stream.get(), toBytes("queued"))));
    }
    for (int i = 0; i < 200 && transport->writes().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);
    stream->cancel();
    std::vector<std::string> results;
    for (auto& task : sends) {
        results.push_back(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await task.value(); }));
    }
    // The one holding the transport fails there; the two waiting are released as cancelled.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"STREAM_WRITE", "cancelled", "cancelled"}));
}
