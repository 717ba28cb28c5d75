#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Stream/SocketStreams.hpp"
#include "RealityClient.hpp"

using namespace tovek;
using namespace tovek::realitytest;
using namespace std::chrono_literals;

namespace {

Bytes ticket(std::size_t size) { return PeerSession::message(4, Bytes(size, 0x5A)); }

// "data:<text>", "end", or the failure.
std::string receiveOne(RealityClient& client) {
    std::string result;
    const std::string failure = client.run([&]() -> rt::Awaitable<void> {
        StreamChunk chunk = co_await client.stream->receive();
        result = chunk.ended ? "end" : "data:" + toString(chunk.bytes);
    });
    return failure == "none" ? result : failure;
}

std::string start(RealityClient& client) {
    return client.run([&]() -> rt::Awaitable<void> { co_await client.stream->start(); });
}

// Runs an operation on the client's runtime in the background.
template <class Make>
std::future<std::string> background(RealityClient& client, Make make) {
    return std::async(std::launch::async, [&client, make] { return client.run(make); });
}

}  // namespace

TEST(RealityTransfer, SendCutsRecordsAndEndsWithCloseNotifyAndFin) {
    std::vector<std::pair<int, std::size_t>> seen;  // (inner type, content size)
    bool ended = false;
    ScriptedPeer peer([&](PeerSession& s) {
        s.handshake();
        for (int i = 0; i < 5; ++i) {
            const auto opened = s.readApplication();
            seen.emplace_back(opened.type, opened.data.size());
            if (opened.type == 21) {
                EXPECT_EQ(opened.data, (Bytes{0x01, 0x00}));
            }
        }
        ended = s.readsEnd();
    });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    client.send(Bytes(40'000, 0x61), false);
    client.send({}, false);  // writes nothing
    client.send(Bytes(10, 0x62), true);
    const Bytes one = {1};
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->send(one, false); }),
              "REALITY_STREAM_CLOSED");
    peer.join();
    ASSERT_EQ(peer.error, "");
    const std::vector<std::pair<int, std::size_t>> expected = {{23, 16384}, {23, 16384}, {23, 7232}, {23, 10}, {21, 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(ended);
    // An end on the record layer rules out the direct switch of the write side.
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectWrite(); }),
              "VISION_DIRECT_WRITE_STATE");
}

TEST(RealityTransfer, ReceiveHandlesAlertsAndPostHandshakeMessages) {
    struct Case {
        const char* name;
        std::function<void(PeerSession&)> afterHandshake;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"close_notify, then more data",
         [](PeerSession& s) {
             s.sendApplication(Bytes{0x01, 0x00}, 21);
             s.sendApplication(toBytes("after"));
         },
         {"end", "data:after"}},
        {"fatal handshake_failure alert",
         [](PeerSession& s) {
             s.sendApplication(Bytes{0x02, 0x28}, 21);
         },
         {"TLS_PEER_ALERT"}},
        {"ticket of 8,192 bytes skipped",
         [](PeerSession& s) {
             s.sendApplication(ticket(8192), 22);
             s.sendApplication(toBytes("x"));
         },
         {"data:x"}},
        {"ticket of 8,193 bytes", [](PeerSession& s) { s.sendApplication(ticket(8193), 22); }, {"TLS_TICKET_LIMIT"}},
        {"ticket split over two records",
         [](PeerSession& s) {
             const Bytes t = ticket(100);
             s.sendApplication(ByteView(t).first(50), 22);
             s.sendApplication(ByteView(t).subspan(50), 22);
             s.sendApplication(toBytes("x"));
         },
         {"data:x"}},
        {"data between the halves of a ticket",
         [](PeerSession& s) {
             const Bytes t = ticket(100);
             s.sendApplication(ByteView(t).first(50), 22);
             s.sendApplication(toBytes("x"));
         },
         {"TLS_POST_HANDSHAKE_BOUNDARY"}},
        {"63 ticket records, then data",
         [](PeerSession& s) {
             for (int i = 0; i < 63; ++i)
                 s.sendApplication(ticket(10), 22);
             s.sendApplication(toBytes("x"));
         },
         {"data:x"}},
        {"64 ticket records",
         [](PeerSession& s) {
             for (int i = 0; i < 64; ++i)
                 s.sendApplication(ticket(10), 22);
         },
         {"TLS_POST_HANDSHAKE_LIMIT"}},
        {"key update with body 2",
         [](PeerSession& s) { s.sendApplication(PeerSession::message(24, Bytes{2}), 22); },
         {"TLS_KEY_UPDATE"}},
        {"key update followed by part of a message",
         [](PeerSession& s) {
             Bytes both = PeerSession::message(24, Bytes{0});
             appendTo(both, Bytes{0x04, 0x00});
             s.sendApplication(both, 22);
         },
         {"TLS_KEY_UPDATE"}},
        {"certificate request after the handshake",
         [](PeerSession& s) {
             s.sendApplication(PeerSession::message(13, Bytes{0, 0, 0}), 22);
         },
         {"TLS_POST_HANDSHAKE_TYPE"}},
        {"unrequested key update: the next record under the new key",
         [](PeerSession& s) {
             s.sendApplication(PeerSession::message(24, Bytes{0}), 22);
             s.writeCipher().update();
             s.sendApplication(toBytes("new key"));
         },
         {"data:new key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&c](PeerSession& s) {
            s.handshake();
            c.afterHandshake(s);
        });
        RealityClient client(peer);
        ASSERT_EQ(start(client), "none");
        for (const std::string& expected : c.expected)
            EXPECT_EQ(receiveOne(client), expected);
        const bool failed = c.expected.back().rfind("TLS_", 0) == 0;
        EXPECT_EQ(client.closed(), failed);
        client.stream->cancel();
        peer.join();
        EXPECT_EQ(peer.error, "");
    }
}

TEST(RealityTransfer, RequestedKeyUpdateIsAnsweredUnderTheOldKeyBeforeFurtherData) {
    ScriptedPeer peer([](PeerSession& s) {
        s.handshake();
        s.sendApplication(PeerSession::message(24, Bytes{1}), 22);
        s.writeCipher().update();
        s.sendApplication(toBytes("one"));
        const auto reply = s.readApplication();
        EXPECT_EQ(reply.type, 22);
        EXPECT_EQ(reply.data, PeerSession::message(24, Bytes{0}));
        s.readCipher().update();
        const auto two = s.readApplication();
        EXPECT_EQ(toString(two.data), "two");
        s.sendApplication(toBytes("ok"));
    });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    EXPECT_EQ(receiveOne(client), "data:one");
    client.send(toBytes("two"), false);
    EXPECT_EQ(receiveOne(client), "data:ok");
    peer.join();
    EXPECT_EQ(peer.error, "");
}

// Once the write side has ended, or moved to raw TCP, a requested key update is not
// answered with a record: after our FIN it could not be sent at all, and in direct
// mode it would corrupt the raw stream. The read key is still updated.
TEST(RealityTransfer, RequestedKeyUpdateIsNotAnsweredOnceTheWriteSideLeftTheRecordLayer) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct write" : "write side ended");
        std::promise<void> switched;
        auto ready = switched.get_future();
        Bytes raw;
        ScriptedPeer peer([&](PeerSession& s) {
            s.handshake();
            if (!direct) {
                EXPECT_EQ(s.readApplication().type, 21);
                EXPECT_TRUE(s.readsEnd());
            }
            ready.wait();
            s.sendApplication(PeerSession::message(24, Bytes{1}), 22);
            s.writeCipher().update();
            s.sendApplication(toBytes("late"));
            if (direct) raw = s.readExact(3).value_or(Bytes{});
        });
        RealityClient client(peer);
        ASSERT_EQ(start(client), "none");
        if (direct) {
            EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectWrite(); }),
                      "none");
        } else {
            client.send({}, true);
        }
        switched.set_value();
        EXPECT_EQ(receiveOne(client), "data:late");
        if (direct) client.send(toBytes("RAW"), false);
        peer.join();
        EXPECT_EQ(peer.error, "");
        if (direct) {
            EXPECT_EQ(toString(raw), "RAW");
        }
    }
}

TEST(RealityTransfer, DirectReadReturnsBufferedBytesRawThenTheSocketsBytes) {
    std::promise<void> switched;
    auto ready = switched.get_future();
    const Bytes fragment = {0x17, 0x03, 0x03, 0x00, 0x05, 'r', 'a', 'w'};
    ScriptedPeer peer([&](PeerSession& s) {
        s.handshake();
        Bytes both = s.sealApplication(toBytes("A"));
        appendTo(both, fragment);
        s.write(both);
        ready.wait();
        s.write(toBytes("more"));
        s.shutdownWrite();
    });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    EXPECT_EQ(receiveOne(client), "data:A");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectRead(); }), "none");
    switched.set_value();
    Bytes received;
    bool ended = false;
    while (!ended) {
        const StreamChunk chunk = client.receive();
        appendTo(received, chunk.bytes);
        ended = chunk.ended;
    }
    Bytes expected = fragment;
    appendTo(expected, toBytes("more"));
    EXPECT_EQ(received, expected);
    peer.join();
    EXPECT_EQ(peer.error, "");
}

TEST(RealityTransfer, OneReceiveAtATimeAndNoDirectReadDuringIt) {
    std::promise<void> checked;
    auto ready = checked.get_future();
    ScriptedPeer peer([&](PeerSession& s) {
        s.handshake();
        ready.wait();
        s.sendApplication(toBytes("x"));
    });
    RealityClient client(peer);
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectRead(); }),
              "VISION_DIRECT_READ_STATE");
    ASSERT_EQ(start(client), "none");
    std::string first;
    auto pending = background(client, [&]() -> rt::Awaitable<void> {
        StreamChunk chunk = co_await client.stream->receive();
        first = toString(chunk.bytes);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiveOne(client), "REALITY_READ_STATE");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->enableDirectRead(); }),
              "VISION_DIRECT_READ_STATE");
    checked.set_value();
    EXPECT_EQ(pending.get(), "none");
    EXPECT_EQ(first, "x");
    peer.join();
}

// With a writer stuck in the socket (the peer does not read), 64 more wait in arrival
// order and a 65th is turned away; the peer then sees them in that order. A second
// round closes the connection instead, which fails every waiter.
TEST(RealityTransfer, WriteSlotQueuesSixtyFourWritersInOrder) {
    for (const bool closeWhileWaiting : {false, true}) {
        SCOPED_TRACE(closeWhileWaiting ? "closed while waiting" : "served");
        std::promise<void> queued;
        auto ready = queued.get_future();
        constexpr std::size_t big = 8 << 20;
        std::vector<int> order;
        ScriptedPeer peer([&](PeerSession& s) {
            s.handshake();
            ready.wait();
            if (closeWhileWaiting) return;
            std::size_t bulk = 0;
            while (bulk < big)
                bulk += s.readApplication().data.size();
            for (int i = 0; i < 64; ++i)
                order.push_back(s.readApplication().data.at(0));
        });
        RealityClient client(peer);
        ASSERT_EQ(start(client), "none");
        std::vector<std::future<std::string>> writers;
        writers.push_back(background(
            client, [&]() -> rt::Awaitable<void> { co_await client.stream->send(Bytes(big, 0x33), false); }));
        // The writers are separate threads: the pauses let each one reach the queue before the next starts,
        // generously, because a loaded machine (the whole suite runs in parallel) delays thread starts.
        std::this_thread::sleep_for(1000ms);
        for (int i = 0; i < 64; ++i) {
            writers.push_back(background(client, [&client, i]() -> rt::Awaitable<void> {
                Bytes mark(1, static_cast<std::uint8_t>(i));
                co_await client.stream->send(std::move(mark), false);
            }));
            std::this_thread::sleep_for(25ms);
        }
        const Bytes extra = {0xFF};
        EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->send(extra, false); }),
                  "TLS_WRITE_QUEUE_LIMIT");
        if (closeWhileWaiting) client.stream->cancel();
        queued.set_value();
        for (std::size_t i = 1; i < writers.size(); ++i) {
            EXPECT_EQ(writers[i].get(), closeWhileWaiting ? "cancelled" : "none") << i;
        }
        const std::string bulk = writers[0].get();
        if (!closeWhileWaiting) {
            EXPECT_EQ(bulk, "none");
        }
        peer.join();
        EXPECT_EQ(peer.error, "");
        if (!closeWhileWaiting) {
            std::vector<int> expected(64);
            for (int i = 0; i < 64; ++i)
                expected[static_cast<std::size_t>(i)] = i;
            EXPECT_EQ(order, expected);
        }
    }
}

TEST(RealityTransfer, ReceiveHandsOutAtMostTheMaximumInOrderAndATimeOutClosesTheConnection) {
    ScriptedPeer peer([](PeerSession& s) {
        s.handshake();
        s.sendApplication(toBytes("abcdefghij"));
        s.sendApplication(toBytes("kl"));
        s.sendApplication(Bytes{0x01, 0x00}, 21);
    });
    RealityClient client(peer);
    ASSERT_EQ(start(client), "none");
    std::vector<std::string> pieces;
    std::string all;
    for (bool ended = false; !ended && pieces.size() < 10;) {
        const std::string failure = client.run([&]() -> rt::Awaitable<void> {
            StreamChunk chunk = co_await client.stream->receive(4);
            EXPECT_LE(chunk.bytes.size(), 4u);
            EXPECT_TRUE(chunk.ended || !chunk.bytes.empty());
            pieces.push_back(toString(chunk.bytes));
            all += toString(chunk.bytes);
            ended = chunk.ended;
        });
        ASSERT_EQ(failure, "none");
    }
    // What a record brought beyond the maximum came first, in order; the end after the last byte.
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], "abcd");
    EXPECT_EQ(pieces[1], "efgh");
    EXPECT_EQ(all, "abcdefghijkl");
    EXPECT_EQ(pieces.back(), "");
    EXPECT_EQ(client.run([&]() -> rt::Awaitable<void> { co_await client.stream->receive(0); }), "invalidProfile");
    peer.join();
    EXPECT_EQ(peer.error, "");

    ScriptedPeer silent([](PeerSession& s) {
        s.handshake();
        EXPECT_TRUE(s.readsEnd());  // until the client gives up
    });
    // Over the TCP socket kind, which honours read time-outs.
    rt::Runtime runtime({.ioThreads = 2});
    auto stream =
        std::make_shared<RealityStream>(runtime.executor(), TcpStream::loopbackRelay(runtime.executor(), silent.port),
                                        "reality.test", silent.serverPublicKey, "0123abcd", "native");
    EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->start(); }), "none");
    EXPECT_EQ(outcome(runtime, [&]() -> rt::Awaitable<void> { co_await stream->receive(4, 50ms); }),
              "STREAM_READ_TIMEOUT");
    auto connection = stream->connection();
    auto closed = [connection]() -> rt::Awaitable<bool> { co_return (co_await connection->status()).closed; };
    EXPECT_TRUE(rt::blockOn(runtime, closed));
    silent.join();
    EXPECT_EQ(silent.error, "");
}
