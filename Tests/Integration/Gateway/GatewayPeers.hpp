#pragma once

// The peers of the gateway tests, all on loopback: a private CA with a certificate for 127.0.0.1 and ::1, the HTTPS
// test server (Tests/Peers/HTTPS) whose answers the test chooses, a scripted CONNECT gateway for the refusals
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

#include "HTTPSServer.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek::gatewaytest {

using testsupport::TemporaryDirectory;

using testpeers::Answer;
using testpeers::SeenRequest;

// The test CA as the gateway tests use it: a server certificate for 127.0.0.1 and ::1 only, and the CA
// certificate in a file (the trust anchors of TemporaryGatewayHTTP::Options are a path).
struct TestCA {
    explicit TestCA(const std::filesystem::path& directory);
    testpeers::TestCA authority;
    testpeers::TestIdentity identity;
    std::filesystem::path caFile;
};

// The HTTPS test server on 127.0.0.1 with the CA's certificate.
class HTTPSServer : public testpeers::HTTPSServer {
public:
    HTTPSServer(const TestCA& ca, Handler handler)
        : testpeers::HTTPSServer(Options{.identity = ca.identity}, std::move(handler)) {}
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
