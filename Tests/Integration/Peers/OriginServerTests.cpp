// The origin server of the road rig against curl (HTTP and HTTPS, IPv4 and IPv6) and raw clients of ours on
// loopback: what its log says of each request, bodies far larger than anything it may hold, its paced and
// held-back answers, pipelined requests, and its echo and sink ports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "Harness/Command.hpp"
#include "PeerClients.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "TestCertificates.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovek;
using namespace tovek::testpeers;

namespace {

const std::string originPath = TOVEK_ORIGIN_SERVER_PATH;

// The origin's body pattern: the byte at offset i is i % 251.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::string sha256Hex(std::string_view bytes) { return hexString(crypto::sha256(asBytes(bytes))); }

// Peak resident memory of a process, in KiB.
long peakKiB(pid_t pid) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class OriginServer : public ::testing::Test {
protected:
    void SetUp() override {
        TestCA ca;
        ca.writeCertificate(dir_ / "ca.pem");
        TestIdentity identity = ca.issue({"origin.test", "127.0.0.1", "::1"});
        std::ofstream(dir_ / "cert.pem") << identity.certificatePem;
        std::ofstream(dir_ / "key.pem") << identity.keyPem;
        origin_ = std::make_unique<PeerProgram>(dir_, std::vector<std::string>{originPath,
                                                                               "--http",
                                                                               "127.0.0.1:0",
                                                                               "--http",
                                                                               "[::1]:0",
                                                                               "--https",
                                                                               "127.0.0.1:0",
                                                                               "--https",
                                                                               "[::1]:0",
                                                                               "--cert",
                                                                               (dir_ / "cert.pem").string(),
                                                                               "--key",
                                                                               (dir_ / "key.pem").string(),
                                                                               "--tcp-echo",
                                                                               "127.0.0.1:0",
                                                                               "--tcp-sink",
                                                                               "127.0.0.1:0",
                                                                               "--udp-echo",
                                                                               "127.0.0.1:0",
                                                                               "--udp-echo",
                                                                               "[::1]:0",
                                                                               "--log",
                                                                               (dir_ / "log.jsonl").string()});
    }
    void TearDown() override { origin_.reset(); }

    std::vector<boost::json::object> logLines() const {
        std::vector<boost::json::object> lines;
        std::istringstream text(readText(dir_ / "log.jsonl"));
        std::string line;
        while (std::getline(text, line))
            lines.push_back(boost::json::parse(line).as_object());
        return lines;
    }

    netns::CommandResult curl(std::vector<std::string> arguments, std::string input = {}) const {
        std::vector<std::string> argv = {"curl", "-sS", "--cacert", (dir_ / "ca.pem").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        netns::CommandOptions options;
        options.timeout = 60s;
        options.input = std::move(input);
        return netns::runCommand(argv, options);
    }

    testsupport::TemporaryDirectory scratch_{"tovek-origin"};
    const fs::path& dir_ = scratch_.path();
    std::unique_ptr<PeerProgram> origin_;
};

// Each listener, as curl reaches it: /ip names the client, and the log line has the client's address and
// port, the Host, the SNI and the head's bytes exactly as sent, bytes 0x80–0xFF of a field included.
TEST_F(OriginServer, LogsEachRequestAsItCame) {
    struct Case {
        std::string listener;
        std::size_t index;
        std::string client;
        bool byName;  // through "origin.test" (SNI, Host by name) rather than the bare address
    };
    const std::vector<Case> cases = {
        {"http", 0, "127.0.0.1", false},
        {"http", 1, "::1", false},
        {"https", 0, "127.0.0.1", false},
        {"https", 1, "::1", true},
    };
    const std::string rawField = "X-Raw: caf\xe9 \x80\xff";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener + " " + c.client);
        PeerEndpoint server = origin_->listener(c.listener, c.index);
        std::string authority = c.byName ? "origin.test:" + std::to_string(server.port) : server.text();
        std::vector<std::string> arguments = {"-H", rawField, "-w", "\n%{local_port}",
                                              c.listener + "://" + authority + "/ip"};
        if (c.byName) {
            arguments.insert(arguments.begin(),
                             {"--resolve", "origin.test:" + std::to_string(server.port) + ":" + server.address});
        }
        auto fetched = curl(arguments);
        ASSERT_TRUE(fetched.ok()) << fetched.describe();
        auto newline = fetched.out.find('\n');
        EXPECT_EQ(fetched.out.substr(0, newline), c.client);
        int clientPort = std::stoi(fetched.out.substr(newline + 1));

        auto line = logLines().back();
        EXPECT_EQ(line.at("server").as_string(), server.text());
        EXPECT_EQ(line.at("tls").as_bool(), c.listener == "https");
        EXPECT_EQ(line.at("serverName").as_string(), c.byName ? "origin.test" : "");
        EXPECT_EQ(line.at("client").as_string(), c.client);
        EXPECT_EQ(line.at("clientPort").as_int64(), clientPort);
        EXPECT_EQ(line.at("method").as_string(), "GET");
        EXPECT_EQ(line.at("target").as_string(), "/ip");
        EXPECT_EQ(line.at("host").as_string(), authority);
        auto head = encoding::base64Decode(line.at("head").as_string());
        ASSERT_TRUE(head);
        std::string raw = toString(*head);
        EXPECT_TRUE(raw.starts_with("GET /ip HTTP/1.1\r\nHost: " + authority + "\r\n")) << raw;
        EXPECT_NE(raw.find("\r\n" + rawField + "\r\n"), std::string::npos) << raw;
        EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
    }
}

// 80 MiB down over HTTP and HTTPS and 80 MiB up: every byte intact, while the server's peak memory stays far
// below one body.
TEST_F(OriginServer, StreamsBodiesLargerThanItHolds) {
    constexpr std::size_t size = 80u << 20;
    const std::string expected = pattern(size);
    for (const auto& kind : {"http", "https"}) {
        SCOPED_TRACE(kind);
        auto fetched =
            curl({std::string(kind) + "://" + origin_->listener(kind).text() + "/bytes/" + std::to_string(size)});
        ASSERT_TRUE(fetched.ok()) << fetched.describe();
        ASSERT_EQ(fetched.out.size(), size);
        EXPECT_TRUE(fetched.out == expected) << "the body differs from the pattern";
    }
    std::string upload = expected;
    upload[12345] = 'x';  // not the pattern, so an echo of ours could not pass for it
    for (const auto& kind : {"http", "https"}) {
        SCOPED_TRACE(kind);
        auto sent = curl({"-T", "-", std::string(kind) + "://" + origin_->listener(kind).text() + "/upload"}, upload);
        ASSERT_TRUE(sent.ok()) << sent.describe();
        auto answer = boost::json::parse(sent.out).as_object();
        EXPECT_EQ(answer.at("bytes").as_int64(), static_cast<std::int64_t>(size));
        EXPECT_EQ(answer.at("sha256").as_string(), sha256Hex(upload));
    }
    long peak = peakKiB(origin_->pid());
    EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine and adds its shadow, so the bound holds for a plain build.
    EXPECT_LT(peak, 16 * 1024) << "the origin's peak resident memory, KiB";
#endif
}

// /slow paces its body: half of it by about half the time, all of it by about the whole time, and no sooner.
TEST_F(OriginServer, PacesTheSlowBody) {
    int fd = connectTo(origin_->listener("http"));
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(fd, "GET /slow?rate=40000&seconds=3 HTTP/1.1\r\nHost: slow\r\n\r\n"));
    auto head = receiveFor(fd, 2s, 1);
    ASSERT_FALSE(head.bytes.empty());
    std::string bytes = head.bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos)
        bytes += receiveFor(fd, 1s, 1).bytes;
    std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
    EXPECT_NE(bytes.find("Content-Length: 120000\r\n"), std::string::npos);
    body += receiveFor(fd, 10s, 60000 - body.size()).bytes;
    double half = secondsSince(start);
    body += receiveFor(fd, 10s, 120000 - body.size()).bytes;
    double whole = secondsSince(start);
    ::close(fd);
    EXPECT_TRUE(body == pattern(120000));
    EXPECT_GT(half, 1.2);
    EXPECT_LT(half, 2.1);
    EXPECT_GT(whole, 2.7);
    EXPECT_LT(whole, 3.8);
}

// /upload says nothing while the body comes, however slowly, nor during its hold; then it answers for all of it.
TEST_F(OriginServer, HoldsTheAnswerWhileTheBodyIsRead) {
    struct Case {
        std::string query;
        double atLeast;  // seconds from the body's last byte to the answer
        double atMost;
    };
    // At 50000 B/s the body's 100000 bytes are read 2 s after the head, which is 1 s after its last byte.
    const std::vector<Case> cases = {{"", 0.0, 0.5}, {"?hold=2", 1.9, 2.8}, {"?rate=50000", 0.7, 1.6}};
    const std::string body = pattern(100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        int fd = connectTo(origin_->listener("http"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "POST /upload" + c.query +
                                    " HTTP/1.1\r\nHost: up\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                                    body.substr(0, 40000)));
        EXPECT_EQ(receiveFor(fd, 1s).bytes, "") << "an answer before the body was whole";
        ASSERT_TRUE(sendAll(fd, body.substr(40000)));
        auto sent = std::chrono::steady_clock::now();
        auto answer = receiveFor(fd, 5s, 1);
        double waited = secondsSince(sent);
        answer.bytes += receiveFor(fd, 2s).bytes;
        ::close(fd);
        EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answer.bytes;
        EXPECT_NE(answer.bytes.find("{\"bytes\":100000,\"sha256\":\"" + sha256Hex(body) + "\"}"), std::string::npos);
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LE(waited, c.atMost);
    }
}

// Five requests in one write, the first in absolute form as a proxy forwards it, bodies by length and chunked
// among them: answered in order on one connection, and logged in order with the Host each one named.
TEST_F(OriginServer, AnswersPipelinedRequestsInOrder) {
    int fd = connectTo(origin_->listener("http"));
    ASSERT_GE(fd, 0);
    const std::string last = "GET /head HTTP/1.1\r\nHost: e.test\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(sendAll(fd,
                        "GET http://a.test/ip HTTP/1.1\r\nHost: a.test\r\n\r\n"
                        "POST /upload HTTP/1.1\r\nHost: b.test\r\nContent-Length: 5\r\n\r\nhello"
                        "POST / HTTP/1.1\r\nHost: c.test\r\nContent-Length: 4\r\n\r\nGET "
                        "PUT /upload HTTP/1.1\r\nHost: d.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                            last));
    auto received = receiveFor(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(received.closed);
    const std::vector<std::string> bodies = {
        "127.0.0.1", "{\"bytes\":5,\"sha256\":\"" + sha256Hex("hello") + "\"}",
        "ok\n",      "{\"bytes\":5,\"sha256\":\"" + sha256Hex("abcde") + "\"}",
        last,
    };
    std::string_view rest = received.bytes;
    for (const auto& body : bodies) {
        auto end = rest.find("\r\n\r\n");
        ASSERT_NE(end, std::string_view::npos) << rest;
        std::string_view head = rest.substr(0, end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string_view::npos);
        EXPECT_EQ(rest.substr(end + 4, body.size()), body);
        rest.remove_prefix(std::min(rest.size(), end + 4 + body.size()));
    }
    EXPECT_TRUE(rest.empty());

    auto lines = logLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::string> hosts = {"a.test", "b.test", "c.test", "d.test", "e.test"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("host").as_string(), hosts[i]);
        EXPECT_EQ(lines[i].at("clientPort"), lines[0].at("clientPort"));
    }
}

// The TCP echo sends a megabyte back intact; the sink takes a megabyte and says nothing; the UDP echo answers
// each datagram, on both families.
TEST_F(OriginServer, EchoesAndSinks) {
    const std::string megabyte = pattern(1 << 20);
    int echo = connectTo(origin_->listener("tcp-echo"));
    ASSERT_GE(echo, 0);
    std::thread writer([&] { sendAll(echo, megabyte); });
    auto echoed = receiveFor(echo, 10s, megabyte.size());
    writer.join();
    EXPECT_TRUE(echoed.bytes == megabyte);
    ::shutdown(echo, SHUT_WR);
    EXPECT_TRUE(receiveFor(echo, 2s).closed);
    ::close(echo);

    int sink = connectTo(origin_->listener("tcp-sink"));
    ASSERT_GE(sink, 0);
    EXPECT_TRUE(sendAll(sink, megabyte));
    auto answered = receiveFor(sink, 300ms);
    EXPECT_EQ(answered.bytes, "");
    EXPECT_FALSE(answered.closed);
    ::close(sink);

    for (std::size_t i = 0; i < 2; ++i) {
        int udp = connectTo(origin_->listener("udp-echo", i), SOCK_DGRAM);
        ASSERT_GE(udp, 0);
        const std::string datagram = "datagram " + std::to_string(i) + std::string(1200, 'u');
        ASSERT_TRUE(sendAll(udp, datagram));
        EXPECT_EQ(receiveDatagram(udp, 2s), datagram);
        ::close(udp);
    }
}

}  // namespace
