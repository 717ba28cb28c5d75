#pragma once

// The two public DNS-over-HTTPS resolvers that every check and probe of the self-check aims at, and the local
// socket of one connection to them. The application's probe records the socket its request used; the core
// returns the sockets of the resolver connections it carried during a diagnostic round; the request check finds
// the one among the others.
//
// A resolver is its IPv4 address text, its raw value and its JSON form. The two are the public resolvers of the
// host's context (the installation settings' "diagnosticResolvers"), which the application and the core each
// build from the same file, so both compare the same two texts. A decoded resolver is known by its address: which of
// the two it is, is the reader's context's question (allCases).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

struct DiagnosticResolver {
    enum Case : std::uint8_t { cloudflare, google };

    // The resolver's IPv4 address in dotted decimal.
    std::string address;

    DiagnosticResolver() = default;
    // The resolver of case `c` among `resolvers` (first, second); named by its case alone, the shipped one.
    DiagnosticResolver(Case c, const PublicResolvers& resolvers = {});

    // cloudflare, then google: the order in which both are always probed.
    static std::array<DiagnosticResolver, 2> allCases(const PublicResolvers& resolvers);
    // The resolver whose raw value is `text`: an IPv4 address in dotted decimal as rawValue writes it; nothing
    // for any other text.
    static std::optional<DiagnosticResolver> fromRawValue(std::string_view text);

    const std::string& rawValue() const noexcept { return address; }
    // "Cloudflare" or "Google".
    static std::string_view title(Case c) noexcept;
    // "https://" + raw value + "/dns-query".
    std::string url() const;

    friend bool operator==(const DiagnosticResolver&, const DiagnosticResolver&) = default;
};

boost::json::value encodeJson(const DiagnosticResolver& resolver);
DiagnosticResolver decodeJson(const boost::json::value& value, json::Tag<DiagnosticResolver>);

// The local end of one connection to a resolver. `proxy`: the connection went to the core's local HTTP proxy on
// loopback (localAddress "127.0.0.1") rather than straight to the resolver's port 443 through the tunnel.
// Addresses compare as text, without normalisation.
struct DiagnosticSocket {
    DiagnosticResolver resolver;
    std::string localAddress;
    std::int64_t localPort = 0;
    bool proxy = false;

    DiagnosticSocket() = default;
    DiagnosticSocket(DiagnosticResolver resolver, std::string address, std::int64_t port, bool proxy)
        : resolver(resolver), localAddress(std::move(address)), localPort(port), proxy(proxy) {}

    friend bool operator==(const DiagnosticSocket&, const DiagnosticSocket&) = default;
};
BOOST_DESCRIBE_STRUCT(DiagnosticSocket, (), (resolver, localAddress, localPort, proxy))

}  // namespace tovek

template <>
struct std::hash<tovek::DiagnosticResolver> {
    std::size_t operator()(const tovek::DiagnosticResolver& resolver) const {
        return std::hash<std::string>()(resolver.rawValue());
    }
};

template <>
struct std::hash<tovek::DiagnosticSocket> {
    std::size_t operator()(const tovek::DiagnosticSocket& socket) const;
};
