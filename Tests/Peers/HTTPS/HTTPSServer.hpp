#pragma once

// The one HTTPS (and plain HTTP) test-server base: Boost.Beast reads the requests, OpenSSL speaks TLS, every
// connection is served on its own thread and kept alive for further requests until the client closes it. The
// handler chooses each answer; the answer can be slow, paced, cut off with a reset, or never come. The server
// records every request with the TLS server name the client sent.
//
//     testpeers::TestCA ca;
//     testpeers::HTTPSServer server({.identity = ca.issue({"127.0.0.1"})}, [](const SeenRequest& r) {
//         return Answer{200, "text/plain", "hello"};
//     });
//     // https://127.0.0.1:<server.port()>/…, trusting ca.certificatePem()

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestCertificates.hpp"

namespace tovek::testpeers {

// One request as the server read it.
struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated field keeps its last value
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // every field in order, names as sent
    std::string serverName;                                   // the TLS SNI, empty for none or plain HTTP
    std::string client;        // the address the connection came from, numeric (an IPv4-mapped one as IPv4)
    std::string host() const;  // the Host field
};

// The answer to one request.
struct Answer {
    unsigned status = 200;
    std::string contentType = "text/plain";
    std::string body;
    // Read the request, then say nothing until the server stops or the client goes away.
    bool stall = false;
    // Further fields, in order (several of one name allowed).
    std::vector<std::pair<std::string, std::string>> headers;
    // Without Content-Length the body is delimited by closing the connection.
    bool announceLength = true;
    // A wait before the head is sent.
    std::chrono::milliseconds headDelay{0};
    // The body in pieces of this size with a wait between them (0: all at once).
    std::size_t pieceSize = 0;
    std::chrono::milliseconds pieceDelay{0};
    // Send only this many body bytes, then reset the connection.
    std::optional<std::size_t> resetAfter;
    // Close the connection after this answer.
    bool close = false;
};

// Socket helpers of the test servers.
// A listening TCP socket on `address` (IPv4 or IPv6 text) and `wanted` (0: the system chooses); the port in `port`.
int listenOn(const std::string& address, std::uint16_t wanted, std::uint16_t& port);
// The next accepted connection (reads time out after 10 s), or -1 after a quiet slice of 50 ms.
int acceptSlice(int listener);
// Waits until stop is raised or the peer sends or closes something.
void stallUntil(const std::atomic<bool>& stop, int fd);

class HTTPSServer {
public:
    using Handler = std::function<Answer(const SeenRequest&)>;
    struct Options {
        std::optional<TestIdentity> identity;  // TLS with this certificate; plain HTTP without
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a port the system chooses
    };
    HTTPSServer(Options options, Handler handler);
    ~HTTPSServer();
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    bool tls() const noexcept { return options_.identity.has_value(); }
    // "https://127.0.0.1:<port><path>" (or http).
    std::string url(const std::string& path) const;
    std::vector<SeenRequest> requests() const;
    void clearRequests();
    // Connections accepted so far.
    int connections() const noexcept { return connections_.load(); }

private:
    void serve();
    void handle(int fd);

    Options options_;
    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace tovek::testpeers
