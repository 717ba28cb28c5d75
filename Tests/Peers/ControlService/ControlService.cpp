/*
 * Answers a client under test as its gateways would: an HTTPS and a plain HTTP server pass their
 * requests to answer(), which logs each one and routes it by path. Health paths go to health(),
 * which builds and signs a document as the Scenario stored for the requested host says, faults
 * included; other paths get filler bodies, the test's own handler or a 404. configuration() points
 * a client here. Requests and the test's calls share scenarios, log, counters and handler under
 * mutex_, which is released before a scenario's delay or the test's handler runs.
 */
#include "ControlService.hpp"

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include <boost/url/parse.hpp>

namespace tovek::controlservice {
namespace {

using testpeers::Answer;
using testpeers::SeenRequest;

// The host a request was for: the Host field without a port.
std::string hostOf(const SeenRequest& request) {
    // "a.example:443" becomes "a.example", the form scenarios_ is keyed by. A bracketed IPv6 host
    // is left whole, port included, as its own colons would mislead the search.
    std::string host = request.host();
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
}

}  // namespace

ControlService::ControlService(std::vector<std::string> gateways, Options options)
    : gateways_(std::move(gateways)),
      options_(std::move(options)),
      key_(options_.signingKeyPem.empty() ? ServiceKey() : ServiceKey(options_.signingKeyPem)),
      ca_("Tovek control service test CA") {
    // The certificate's window moves with the service's clock: a clockOffset of 3600 gives 0 to 49
    // hours. The cast drops fractions of a second.
    auto offset = std::chrono::seconds(static_cast<std::int64_t>(options_.clockOffset));
    testpeers::TestIdentity identity =
        options_.identity ? *options_.identity
                          : ca_.issue(gateways_, {offset - std::chrono::hours(1), offset + std::chrono::hours(48)});
    https_ = std::make_unique<testpeers::HTTPSServer>(
        testpeers::HTTPSServer::Options{identity, options_.address, options_.httpsPort},
        [this](const SeenRequest& r) { return answer(r, true); });
    http_ = std::make_unique<testpeers::HTTPSServer>(
        testpeers::HTTPSServer::Options{std::nullopt, options_.address, options_.httpPort},
        [this](const SeenRequest& r) { return answer(r, false); });
}

ControlService::~ControlService() {
    // The servers go first, because their handlers use the other members through `this`.
    https_.reset();
    http_.reset();
}

http::SessionConfiguration ControlService::configuration() const {
    http::SessionConfiguration configuration;
    configuration.extraTrustAnchors = ca_.certificatePem();
    for (const auto& host : gateways_) {
        // Redirects only the connection, so the client still asks for the gateway by name. The
        // ports are those the servers report.
        configuration.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(https_->port()));
        configuration.connectTo.push_back(host + ":80:127.0.0.1:" + std::to_string(http_->port()));
    }
    return configuration;
}

void ControlService::scenario(const std::string& host, Scenario scenario) {
    std::lock_guard lock(mutex_);
    scenarios_[host] = std::move(scenario);
}

void ControlService::endpoints(Endpoints handler) {
    std::lock_guard lock(mutex_);
    endpoints_ = std::move(handler);
}

std::vector<ControlService::Logged> ControlService::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void ControlService::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    // inFlight_ is kept, as those requests are still running: with two of them open, the next
    // arrival sets the peak to 3.
    peakInFlight_ = 0;
}

int ControlService::peakInFlight() const {
    std::lock_guard lock(mutex_);
    return peakInFlight_;
}

Answer ControlService::answer(const SeenRequest& request, bool tls) {
    std::string host = hostOf(request);
    {
        std::lock_guard lock(mutex_);
        log_.push_back({request, tls, std::chrono::steady_clock::now()});
        if (!options_.logFile.empty()) {
            auto cookie = request.headers.find("cookie");
            boost::json::object line{{"client", request.client},
                                     {"tls", tls},
                                     {"method", request.method},
                                     {"target", request.target},
                                     {"host", host},
                                     {"cookie", cookie == request.headers.end() ? "" : cookie->second},
                                     {"body", request.body}};
            // Written under the lock so that lines cannot mix. The temporary stream closes with
            // this statement, which puts the line in the file before the request is answered.
            std::ofstream(options_.logFile, std::ios::app) << boost::json::serialize(line) << "\n";
        }
    }
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/api/client/v4/domain-health") return health(request, host, true);
    if (path == "/api/client/v3/domain-health") return health(request, host, false);
    if (path.starts_with("/rules/")) {
        std::size_t size = std::stoull(path.substr(7));
        std::lock_guard lock(mutex_);
        // Filled on the first request for a size and reused afterwards: "/rules/1024" gives 1024
        // times 'r'.
        auto& body = bodies_[size];
        if (body.size() != size) body.assign(size, 'r');
        return Answer{200, "application/octet-stream", body};
    }
    Endpoints handler;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the handler runs with mutex_ free and may itself call log() or
        // scenario().
        handler = endpoints_;
    }
    if (handler) return handler(request);
    return Answer{404, "application/json", R"({"success":false,"error":{"code":"NOT_FOUND"}})"};
}

Answer ControlService::health(const SeenRequest& request, const std::string& host, bool challenged) {
    Scenario scenario;
    {
        std::lock_guard lock(mutex_);
        if (auto found = scenarios_.find(host); found != scenarios_.end()) scenario = found->second;
        peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
    }
    // Counts the request out on whichever return is taken. That is before the server sends the
    // answer, so paced sending is not part of the in-flight time.
    struct Leave {
        ControlService& service;
        ~Leave() {
            std::lock_guard lock(service.mutex_);
            --service.inFlight_;
        }
    } leave{*this};
    // The wait happens here, while the request counts as in flight.
    std::this_thread::sleep_for(scenario.delay);

    // The first fault that applies wins, so a status other than 200 hides the ones below.
    if (scenario.status != 200) return Answer{scenario.status, "text/plain", "unavailable"};
    if (challenged && scenario.refuseChallenge) return Answer{404, "text/plain", "no challenge here"};
    if (scenario.malformed) return Answer{200, "application/json", "{\"host\":"};
    std::optional<std::string> nonce;
    if (challenged) {
        auto parsed = boost::urls::parse_origin_form(request.target);
        if (parsed) {
            auto params = parsed->params();
            if (auto found = params.find("nonce"); found != params.end()) nonce = std::string((*found).value);
        }
    }
    HealthDocument document;
    document.host = scenario.documentHost.value_or(host);
    document.generation = scenario.generation;
    document.eternalGeneration = scenario.eternalGeneration;
    document.domains = scenario.domains;
    // Offsets add up in seconds: clockOffset 10, issuedOffset -30 and lifetime 60 give -20 for
    // issuedAt and 40 for expiresAt.
    double issued = options_.clockOffset + scenario.issuedOffset;
    document.issuedAt = timestamp(issued);
    document.expiresAt = timestamp(issued + scenario.lifetime);
    document.keyId = scenario.keyId.empty() ? options_.keyId : scenario.keyId;
    document.nonce = nonce;
    // With wrongLabel the document still carries the nonce, but the signed text is made without
    // it.
    std::optional<std::string> signedChallenge = scenario.wrongLabel ? std::nullopt : nonce;
    const ServiceKey& signer = scenario.badSignature ? otherKey_ : key_;
    // Comes last because canonicalText reads the fields set above. A bad signature is a real one
    // by otherKey_ under the unchanged keyId.
    document.signature = signer.sign(canonicalText(document, signedChallenge));
    Answer answer{200, "application/json", json(document)};
    if (scenario.reset) answer.resetAfter = answer.body.size() / 2;
    if (scenario.pace.count() > 0) {
        // Rounded up to make at most four pieces: 10 bytes go as 3, 3, 3 and 1.
        answer.pieceSize = (answer.body.size() + 3) / 4;
        answer.pieceDelay = scenario.pace;
    }
    return answer;
}

}  // namespace tovek::controlservice
