#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CGatewayHTTP/GatewayHTTP.h"
#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// One C transfer handle, shared by the blocking transfer that reads its cancel flag and the cancellation handler
// that raises it; freed when the last of them lets go.
class GatewayTransfer {
public:
    // Null when the handle could not be allocated.
    static std::shared_ptr<GatewayTransfer> make();

    explicit GatewayTransfer(tv_gateway* handle) noexcept : handle(handle) {}
    ~GatewayTransfer() { tv_gateway_free(handle); }
    GatewayTransfer(const GatewayTransfer&) = delete;
    GatewayTransfer& operator=(const GatewayTransfer&) = delete;

    void cancel() noexcept { tv_gateway_cancel(handle); }

    tv_gateway* const handle;
};

// The system's own HTTPS requests through a temporary exit, an HTTP CONNECT gateway with basic proxy
// authentication ("http-connect" peers): DNS over HTTPS for the split resolver and the health probe, and the check
// that the gateway still leaves the Internet from the address that was bought. Each request is one short transfer
// through its own tunnel; the target's certificate and host name are verified.
//
// Failures are GuardError values: invalidProfile for a peer or time-out that cannot be used (before any network
// activity), otherwise a server code that blames either the gateway ("TEMPORARY_GATEWAY_AUTH", "..._REJECTED",
// "..._UNREACHABLE", "PROBE_TIMEOUT") or the target behind a working tunnel ("HEALTH_TARGET",
// "HEALTH_TARGET_TIMEOUT"). Cancelling the caller ends the transfer within about 100 ms with rt::CancellationError.
class TemporaryGatewayHTTP {
public:
    TemporaryGatewayHTTP() = delete;

    static constexpr std::string_view defaultExitEcho = HostContext::defaultExitEcho;

    // "https://<IPv4 address>/dns-query" of each resolver.
    static std::array<std::string, 2> resolverURLs(const PublicResolvers& resolvers);

    // The form the installation's public IP echo service (HostContext::exitEcho, "exitEchoURL") must have: an
    // absolute https URL with a host, without user information or fragment, at most 2,048 bytes.
    static bool usableExitEcho(std::string_view url);

    // Where the requests go, and how the connection to the gateway is made.
    struct Options {
        // The physical interface the connection to the gateway is bound to; none when absent. Ignored when the
        // gateway is reached through the core's local relay.
        std::optional<std::string> interfaceName;
        // DNS-over-HTTPS endpoints addressed by IP ("/dns-query"); the resolver-choice flag picks the second: the
        // host context's public resolvers; by default the shipped ones.
        std::array<std::string, 2> resolvers = resolverURLs(PublicResolvers());
        // Answers a GET with the caller's public address as plain text: the host context's exitEcho (a
        // deployment's choice); by default the shipped one.
        std::string exitEcho{defaultExitEcho};
        // A PEM bundle that replaces the system trust store, for tests against a private CA. Production leaves it
        // empty; verification is on either way.
        std::string trustAnchors;
    };

    // The options of the host's context: its public resolvers and exit echo; the rest as shipped.
    static Options optionsOf(const HostContext& context);

    static constexpr std::size_t dnsLimit = 65535;
    static constexpr std::size_t exitLimit = 128;
    static constexpr double maximumTimeout = 30;

    // Sends a DNS query (wire bytes) as a DNS-over-HTTPS POST and returns the answer, after checking that it
    // answers the query's question (id, name, type, class; "DNS_RESPONSE" otherwise). The query is parsed only
    // after it was sent, so a malformed query costs one transfer and then fails as SplitDNS reports it.
    static rt::Awaitable<Bytes> dns(Bytes query, TunnelProfile::Peer peer, bool secondResolver, double timeout,
                                    Options options);

    // Asks the echo service for the gateway's public address and compares it with the peer's "exitIP" option
    // ("TEMPORARY_EXIT_CHANGED" when they differ). Returns the milliseconds the check took.
    static rt::Awaitable<double> checkExit(TunnelProfile::Peer peer, double timeout, Options options);

    // Whether an echoed address (white space and line breaks around it ignored) names the bought exit: two texts
    // that both parse as addresses are compared as addresses (an IPv4 address equals its IPv4-mapped IPv6 form),
    // anything else as exact text.
    static bool isSameExit(std::string_view echoed, std::string_view bought);

    // The server code for a finished transfer: its CONNECT response code, libcurl result and HTTP response code.
    // Empty for success.
    static std::string_view failureCode(long connectCode, int result, long httpCode) noexcept;

private:
    static rt::Awaitable<Bytes> fetch(std::string url, std::optional<Bytes> body, TunnelProfile::Peer peer,
                                      double timeout, std::size_t limit, Options options);
};

}  // namespace tovek
