// The streaming test-server base in process, through raw clients on loopback: the answers its users shape
// (a reset inside the body, a body delimited by closing, HEAD), the heads it refuses, and a stop while a
// handler waits.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "PeerClients.hpp"
#include "StreamingHTTPServer.hpp"

using namespace std::chrono_literals;
using namespace tovek::testpeers;

namespace {

struct Case {
    std::string name;
    std::string request;
    std::string answerStart;  // the bytes the answer begins with
    std::string answerHas;    // and holds somewhere
    bool reset = false;       // it ends with a reset
    bool closed = true;       // it ends with a FIN (else the connection stays open)
};

TEST(StreamingHTTPServer, ShapesAndRefusesAnswers) {
    std::mutex mutex;
    std::vector<std::string> observed;
    StreamingHTTPServer server({.observer =
                                    [&](const RequestHead& head, const Exchange&) {
                                        std::lock_guard lock(mutex);
                                        observed.push_back(head.raw);
                                    }},
                               [](Exchange& exchange) {
                                   const std::string path = exchange.head().path();
                                   if (path == "/reset") {
                                       exchange.writeHead(200, {{"Content-Type", "text/plain"}}, 1000);
                                       exchange.writeBody(std::string(100, 'r'));
                                       exchange.reset();
                                   }
                                   if (path == "/unbounded") {
                                       exchange.writeHead(200, {{"Content-Type", "text/plain"}}, std::nullopt);
                                       return exchange.writeBody("until the end");
                                   }
                                   if (path == "/nothing") return;
                                   exchange.respond(200, "text/plain", "hello");
                               });
    const std::string bigField = "X-Big: " + std::string(70 * 1024, 'b') + "\r\n";
    const std::vector<Case> cases = {
        {"reset inside the body", "GET /reset HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Content-Length: 1000\r\nConnection: keep-alive\r\n\r\n" + std::string(100, 'r'), true, false},
        {"delimited by closing", "GET /unbounded HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Connection: close\r\n\r\nuntil the end"},
        {"HEAD keeps the connection", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close\r\n\r\nhello"},
        {"no answer from the handler", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 500 ", "no answer\n",
         false, false},
        {"unread body before a close",
         "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'u'),
         "HTTP/1.1 200 OK\r\n", "Connection: close\r\n\r\nhello"},
        {"malformed head", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n"},
        {"head too large", "GET / HTTP/1.1\r\nHost: t\r\n" + bigField + "\r\n", "HTTP/1.1 431 ",
         "Connection: close\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(server.endpoint());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.request);  // may fail when the server refused the rest
        Received answer = receiveFor(fd, 1s);
        ::close(fd);
        EXPECT_TRUE(answer.bytes.starts_with(c.answerStart)) << answer.bytes.substr(0, 200);
        EXPECT_NE(answer.bytes.find(c.answerHas), std::string::npos) << answer.bytes.substr(0, 200);
        EXPECT_EQ(answer.error == ECONNRESET, c.reset);
        EXPECT_EQ(answer.closed, c.closed);
    }
    // Every head that arrived whole was seen first, the malformed one too.
    std::lock_guard lock(mutex);
    ASSERT_EQ(observed.size(), 7u);
    EXPECT_EQ(observed[6], "GARBAGE\r\n\r\n");
}

// A stopping server ends a handler's wait and a connection in the middle of a body, and returns promptly.
TEST(StreamingHTTPServer, StopsUnderWaitingHandlers) {
    auto server = std::make_unique<StreamingHTTPServer>(StreamingHTTPServer::Options{}, [](Exchange& exchange) {
        if (exchange.head().path() == "/wait") exchange.pause(1h);
        exchange.readBody([](std::string_view) {});
        exchange.respond(200, "text/plain", "late");
    });
    int waiting = connectTo(server->endpoint());
    int uploading = connectTo(server->endpoint());
    ASSERT_GE(waiting, 0);
    ASSERT_GE(uploading, 0);
    ASSERT_TRUE(sendAll(waiting, "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(sendAll(uploading, "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\npartial"));
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (int fd : {waiting, uploading}) {
        Received end = receiveFor(fd, 1s);
        EXPECT_EQ(end.bytes, "");
        EXPECT_TRUE(end.closed || end.error != 0);
        ::close(fd);
    }
}

}  // namespace
