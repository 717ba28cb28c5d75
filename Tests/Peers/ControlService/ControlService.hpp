#pragma once

// The fake control-API service, in process, on loopback: one HTTPS server (a certificate of a per-run test CA for
// every gateway name it serves) and one plain HTTP server (the default gateways' challenge over HTTP). The client
// reaches it through its configuration's connect-to entries (each name's port 443 and 80 to the service's ports),
// so URLs keep no port and Host and SNI carry the gateway's name. It signs with a per-run Ed25519 key through
// OpenSSL and writes its canonical texts itself.
//
//     controlservice::ControlService service({seed, other});
//     service.scenario(other, {.status = 503});
//     http::SessionConfiguration configuration = service.configuration();   // trust, connect-to
//     EntranceTrust trust(service.publicKey(), keyID);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HTTPSServer.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "ServiceSigning.hpp"

namespace tovek::controlservice {

// How one gateway answers its health requests.
struct Scenario {
    unsigned status = 200;               // another status: that status, no document
    std::chrono::milliseconds delay{0};  // before the head
    std::int64_t generation = 1;
    std::int64_t eternalGeneration = 1;
    std::vector<std::string> domains;
    std::string keyId;                        // empty: the trust's key id
    std::optional<std::string> documentHost;  // another host named in the document
    double issuedOffset = 0;                  // seconds from the service's now
    double lifetime = 300;                    // expiry after issue, seconds
    bool badSignature = false;                // signed with another key
    bool wrongLabel = false;                  // a challenged answer signed over the v3 text
    bool malformed = false;                   // a body that is not JSON
    bool refuseChallenge = false;             // 404 to v4, the document on v3 only
    bool reset = false;                       // cut off in the middle of the body
    std::chrono::milliseconds pace{0};        // the body in four pieces this far apart
};

class ControlService {
public:
    struct Options {
        std::string keyId;
        // The service's clock: its signed times and its certificate's validity this far from the machine's clock.
        double clockOffset = 0;
        // Where it listens (in a namespace: the gateways' address, ports 443 and 80); 0 lets the system choose.
        std::string address = "127.0.0.1";
        std::uint16_t httpsPort = 0;
        std::uint16_t httpPort = 0;
        // The signing key as PEM (the build's generated test key, TOVEK_TEST_CONTROL_KEY); a fresh one when empty.
        std::string signingKeyPem;
        // The HTTPS certificate and key, from a CA of the caller's for the gateways (the road rig's); one of the
        // service's per-run CA when none.
        std::optional<testpeers::TestIdentity> identity;
        // Every request also appended to this file as one JSON line ("client", "tls", "method", "target", "host",
        // "cookie", "body"), for a test outside the process; none when empty.
        std::string logFile;
    };
    ControlService(std::vector<std::string> gateways, Options options);
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    const Bytes& publicKey() const noexcept { return key_.publicKey(); }
    // The per-run CA, which the HTTPS certificate chains to unless Options::identity named another.
    const std::string& caPem() const noexcept { return ca_.certificatePem(); }
    const std::vector<std::string>& gateways() const noexcept { return gateways_; }
    std::uint16_t httpsPort() const noexcept { return https_->port(); }
    std::uint16_t httpPort() const noexcept { return http_->port(); }

    // Trust of the service's CA and connect-to entries for every gateway (ports 443 and 80).
    http::SessionConfiguration configuration() const;

    void scenario(const std::string& host, Scenario scenario);

    // The answers of every other request (the control API's endpoints): the client tests script them. Without a
    // handler such a request gets a 404 envelope.
    using Endpoints = std::function<testpeers::Answer(const testpeers::SeenRequest&)>;
    void endpoints(Endpoints handler);

    // A request as seen (its client's address included), with whether it came over TLS.
    struct Logged {
        testpeers::SeenRequest request;
        bool tls = false;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Logged> log() const;
    void clearLog();

    // The largest number of health requests the service held open at once.
    int peakInFlight() const;

    // A body of `bytes` bytes on "/rules/<bytes>" of any gateway, for downloads.
    static std::string rulesPath(std::size_t bytes) { return "/rules/" + std::to_string(bytes); }

private:
    testpeers::Answer answer(const testpeers::SeenRequest& request, bool tls);
    testpeers::Answer health(const testpeers::SeenRequest& request, const std::string& host, bool challenged);

    std::vector<std::string> gateways_;
    Options options_;
    ServiceKey key_;
    ServiceKey otherKey_;
    testpeers::TestCA ca_;
    mutable std::mutex mutex_;
    std::map<std::string, Scenario> scenarios_;
    Endpoints endpoints_;
    std::vector<Logged> log_;
    int inFlight_ = 0;
    int peakInFlight_ = 0;
    std::map<std::size_t, std::string> bodies_;
    std::unique_ptr<testpeers::HTTPSServer> https_;
    std::unique_ptr<testpeers::HTTPSServer> http_;
};

}  // namespace tovek::controlservice
