#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/url/parse.hpp>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/UTF8.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {
namespace {

// libcurl result codes the outcome depends on.
constexpr int curlOK = 0;
constexpr int curlTimedOut = 28;

bool hasNul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The host is handed to libcurl, which reads its proxy setting as a URL: only a numeric address or a plain host
// name may reach it, so that no text can pick another proxy scheme or carry its own credentials.
bool isAcceptableHost(std::string_view host) { return isNumericAddress(host) || ChinaRules::domain(host).has_value(); }

void validate(const TunnelProfile::Peer& peer, double timeout) {
    bool usable = peer.isHTTPConnect() && !peer.options.empty() && peer.options.contains("username") &&
                  peer.port >= 1 && peer.port <= 65535 && timeout > 0 &&
                  timeout <= TemporaryGatewayHTTP::maximumTimeout && isAcceptableHost(peer.host) &&
                  !hasNul(peer.options.at("username")) && !hasNul(peer.credential);
    if (!usable) {
        throw GuardError::invalidProfile();
    }
}

// The proxy endpoint as libcurl takes it.
struct ProxyEndpoint {
    std::string host;
    std::int32_t port = 0;
    std::string interfaceName;
};

ProxyEndpoint proxyEndpoint(const TunnelProfile::Peer& peer, const TemporaryGatewayHTTP::Options& options) {
    if (peer.localGatewayPort) {
        // The core's relay forwards to the gateway, bound as it must be; the hop to it stays on loopback.
        return {"127.0.0.1", *peer.localGatewayPort, {}};
    }
    return {platform::net::bracketedHost(peer.host), peer.port, options.interfaceName.value_or(std::string())};
}

// An address as 16 bytes, IPv4 in its IPv4-mapped form; absent when the text is not an address.
std::optional<std::array<std::uint8_t, 16>> parsedAddress(std::string_view text) {
    if (text.empty() || text.size() > 45 || hasNul(text)) {
        return std::nullopt;
    }
    char buffer[46] = {};
    text.copy(buffer, text.size());
    std::array<std::uint8_t, 16> address{};
    if (inet_pton(AF_INET6, buffer, address.data()) == 1) {
        return address;
    }
    std::uint8_t ipv4[4];
    if (inet_pton(AF_INET, buffer, ipv4) == 1) {
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(address.data() + 12, ipv4, 4);
        return address;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<GatewayTransfer> GatewayTransfer::make() {
    tv_gateway* handle = tv_gateway_new();
    if (handle == nullptr) {
        return nullptr;
    }
    return std::make_shared<GatewayTransfer>(handle);
}

std::string_view TemporaryGatewayHTTP::failureCode(long connectCode, int result, long httpCode) noexcept {
    if (connectCode == 407) return "TEMPORARY_GATEWAY_AUTH";
    if (connectCode >= 1 && connectCode != 200) return "TEMPORARY_GATEWAY_REJECTED";
    if (connectCode == 200) {
        if (result == curlTimedOut) return "HEALTH_TARGET_TIMEOUT";
        if (result != curlOK || httpCode != 200) return "HEALTH_TARGET";
        return {};
    }
    // No CONNECT answer: the gateway never let the request through.
    if (result == curlTimedOut) return "PROBE_TIMEOUT";
    if (result != curlOK) return "TEMPORARY_GATEWAY_UNREACHABLE";
    return "HEALTH_TARGET";
}

bool TemporaryGatewayHTTP::isSameExit(std::string_view echoed, std::string_view bought) {
    std::string_view answer = asciiTrimmed(echoed, asciiWhitespace);
    auto answerAddress = parsedAddress(answer);
    auto boughtAddress = parsedAddress(bought);
    if (answerAddress && boughtAddress) {
        return *answerAddress == *boughtAddress;
    }
    return answer == bought;
}

rt::Awaitable<Bytes> TemporaryGatewayHTTP::fetch(std::string url, std::optional<Bytes> body, TunnelProfile::Peer peer,
                                                 double timeout, std::size_t limit, Options options) {
    validate(peer, timeout);
    std::shared_ptr<GatewayTransfer> transfer = GatewayTransfer::make();
    if (!transfer || tv_gateway_trust(transfer->handle, options.trustAnchors.c_str()) != 0) {
        throw GuardError::server(code::TEMPORARY_GATEWAY_UNAVAILABLE);
    }
    auto work = [transfer, url = std::move(url), body = std::move(body), endpoint = proxyEndpoint(peer, options),
                 user = peer.options.at("username"), password = peer.credential,
                 timeoutMs = static_cast<long>(timeout * 1000), limit](const rt::CancelFlag& flag) -> Bytes {
        Bytes buffer(limit, 0);
        std::size_t length = 0;
        long httpCode = 0;
        long connectCode = 0;
        int result = tv_gateway_fetch(transfer->handle, url.c_str(), endpoint.host.c_str(), endpoint.port, user.c_str(),
                                      password.c_str(), endpoint.interfaceName.c_str(), body ? body->data() : nullptr,
                                      body ? body->size() : 0, timeoutMs, buffer.data(), buffer.size(), &length,
                                      &httpCode, &connectCode);
        flag.throwIfCancelled();
        std::string_view failure = failureCode(connectCode, result, httpCode);
        if (!failure.empty()) {
            throw GuardError::server(std::string(failure));
        }
        buffer.resize(length);
        return buffer;
    };
    // The transfer polls its own flag; the runtime's flag only tells afterwards that the caller gave up.
    rt::CancellationHandler onCancel([transfer] { transfer->cancel(); });
    // Named first: GCC 12 destroys temporaries that share a full-expression with co_await twice.
    auto blocking = rt::runBlocking(std::move(work));
    co_return co_await std::move(blocking);
}

bool TemporaryGatewayHTTP::usableExitEcho(std::string_view url) {
    if (url.size() > 2048) return false;
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return false;
    return parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() && !parsed->host().empty() &&
           !parsed->has_userinfo() && !parsed->has_fragment();
}

TemporaryGatewayHTTP::Options TemporaryGatewayHTTP::optionsOf(const HostContext& context) {
    Options options;
    options.resolvers = resolverURLs(context.publicResolvers);
    options.exitEcho = context.exitEcho;
    return options;
}

std::array<std::string, 2> TemporaryGatewayHTTP::resolverURLs(const PublicResolvers& resolvers) {
    return {"https://" + resolvers.ipv4Text(0) + "/dns-query", "https://" + resolvers.ipv4Text(1) + "/dns-query"};
}

rt::Awaitable<Bytes> TemporaryGatewayHTTP::dns(Bytes query, TunnelProfile::Peer peer, bool secondResolver,
                                               double timeout, Options options) {
    std::string url = options.resolvers[secondResolver ? 1 : 0];
    auto sending = fetch(std::move(url), query, std::move(peer), timeout, dnsLimit, std::move(options));
    Bytes answer = co_await std::move(sending);
    SplitDNS::Question asked = SplitDNS::question(query, false);
    SplitDNS::Question answered = SplitDNS::question(answer, true);
    if (asked != answered) {
        throw GuardError::server(code::DNS_RESPONSE);
    }
    co_return answer;
}

rt::Awaitable<double> TemporaryGatewayHTTP::checkExit(TunnelProfile::Peer peer, double timeout, Options options) {
    auto bought = peer.options.find("exitIP");
    if (bought == peer.options.end()) {
        throw GuardError::invalidProfile();
    }
    std::string exitIP = bought->second;
    auto started = std::chrono::steady_clock::now();
    std::string url = options.exitEcho;
    auto asking = fetch(std::move(url), std::nullopt, std::move(peer), timeout, exitLimit, std::move(options));
    Bytes answer = co_await std::move(asking);
    if (!isSameExit(utf8::lossy(toString(answer)), exitIP)) {
        throw GuardError::server(code::TEMPORARY_EXIT_CHANGED);
    }
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    co_return elapsed.count();
}

}  // namespace tovek
