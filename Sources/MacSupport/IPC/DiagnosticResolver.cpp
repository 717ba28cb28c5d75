#include "MacSupport/IPC/DiagnosticResolver.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace tovek {

DiagnosticResolver::DiagnosticResolver(Case c, const PublicResolvers& resolvers)
    : address(resolvers.ipv4Text(c == cloudflare ? 0 : 1)) {}

std::array<DiagnosticResolver, 2> DiagnosticResolver::allCases(const PublicResolvers& resolvers) {
    return {DiagnosticResolver(cloudflare, resolvers), DiagnosticResolver(google, resolvers)};
}

std::optional<DiagnosticResolver> DiagnosticResolver::fromRawValue(std::string_view text) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address_v4(std::string(text), error);
    // Only the canonical text: "1.1.1.01" or "1.1.1.1 " name no resolver.
    if (error || parsed.to_string() != text) return std::nullopt;
    DiagnosticResolver resolver;
    resolver.address = std::string(text);
    return resolver;
}

std::string_view DiagnosticResolver::title(Case c) noexcept { return c == cloudflare ? "Cloudflare" : "Google"; }

std::string DiagnosticResolver::url() const { return "https://" + rawValue() + "/dns-query"; }

boost::json::value encodeJson(const DiagnosticResolver& resolver) { return json::toValue(resolver.rawValue()); }

DiagnosticResolver decodeJson(const boost::json::value& value, json::Tag<DiagnosticResolver>) {
    const std::string text = json::fromValue<std::string>(value);
    if (auto resolver = DiagnosticResolver::fromRawValue(text)) return *resolver;
    throw json::DecodeError("\"" + text + "\" is no diagnostic resolver's address");
}

}  // namespace tovek

std::size_t std::hash<tovek::DiagnosticSocket>::operator()(const tovek::DiagnosticSocket& socket) const {
    std::size_t seed = std::hash<tovek::DiagnosticResolver>()(socket.resolver);
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>()(socket.localAddress));
    mix(std::hash<std::int64_t>()(socket.localPort));
    mix(std::hash<bool>()(socket.proxy));
    return seed;
}
