#include "MacSupport/IPC/DiagnosticResolver.hpp"

#include "GuardDomain/Probes/NodeHealthProbe.hpp"

namespace tovek {

std::optional<DiagnosticResolver> DiagnosticResolver::fromRawValue(std::string_view text) {
    for (DiagnosticResolver resolver : allCases()) {
        if (resolver.rawValue() == text) return resolver;
    }
    return std::nullopt;
}

std::string DiagnosticResolver::rawValue() const { return NodeHealthProbe::ipv4Text(value == cloudflare ? 0 : 1); }

std::string_view DiagnosticResolver::title() const noexcept { return value == cloudflare ? "Cloudflare" : "Google"; }

std::string DiagnosticResolver::url() const { return "https://" + rawValue() + "/dns-query"; }

boost::json::value encodeJson(const DiagnosticResolver& resolver) { return json::toValue(resolver.rawValue()); }

DiagnosticResolver decodeJson(const boost::json::value& value, json::Tag<DiagnosticResolver>) {
    const std::string text = json::fromValue<std::string>(value);
    if (auto resolver = DiagnosticResolver::fromRawValue(text)) return *resolver;
    throw json::DecodeError("\"" + text + "\" is neither diagnostic resolver");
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
