#pragma once

// The peers of the gateway tests, all on loopback: a private CA with a certificate for 127.0.0.1 and ::1, an HTTPS
// server (Boost.Beast over OpenSSL) whose answers the test chooses, a scripted CONNECT gateway for the refusals
// v2ray never gives. Debian's v2ray itself, the real HTTP CONNECT gateway, comes from the harness (Harness/V2Ray.hpp).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/TemporaryDirectory.hpp"

namespace tovek::gatewaytest {

using testsupport::TemporaryDirectory;

// A throw-away CA (made with the openssl tool) and a server certificate it signed, valid for the IP addresses
// 127.0.0.1 and ::1 only.
struct TestCA {
    explicit TestCA(const std::filesystem::path& directory);
    std::filesystem::path caFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
};

// One request as the HTTPS server read it.
struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// The HTTPS server's answer to one request.
struct Answer {
    unsigned status = 200;
    std::string contentType = "text/plain";
    std::string body;
    // Read the request, then say nothing until the server stops or the client goes away.
    bool stall = false;
};

// An HTTPS server on 127.0.0.1; each connection serves one request on its own thread.
class HTTPSServer {
public:
    using Handler = std::function<Answer(const SeenRequest&)>;
    HTTPSServer(const TestCA& ca, Handler handler);
    ~HTTPSServer();
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string url(const std::string& path) const;
    std::vector<SeenRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    const TestCA& ca_;
    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::set<int> live_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// A plain TCP gateway that reads one request head per connection and then answers with a fixed status line and
// closes, or (status 0) never answers.
class ScriptedGateway {
public:
    ScriptedGateway(unsigned status, bool ipv6 = false);
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    int connections() const noexcept { return connections_.load(); }
    std::vector<std::string> heads() const;

private:
    void serve();

    unsigned status_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t closedPort();

// Whether a socket can be bound to ::1.
bool hasIPv6Loopback();

}  // namespace tovek::gatewaytest
