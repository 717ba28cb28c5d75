#pragma once

// The two public resolvers behind every exit: the line probes' health targets (IPv4, DNS over TCP on port 53)
// and, for the exit address-family test, their IPv6 addresses; the temporary gateway's DNS-over-HTTPS endpoints
// and the self-check's resolvers name the same two. Cloudflare's and Google's unless the installation settings
// name others; a value in the host's context (HostContext::publicResolvers), handed to every part that aims at
// them, which is also how tests aim every probe and gateway fetch at addresses inside their namespaces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tovek {

struct PublicResolvers {
    struct Resolver {
        std::array<std::uint8_t, 4> ipv4;
        std::array<std::uint8_t, 16> ipv6;
        friend bool operator==(const Resolver&, const Resolver&) = default;
    };

    // First then second.
    std::array<Resolver, 2> all = defaults();

    static const std::array<Resolver, 2>& defaults();

    const Resolver& at(std::size_t index) const { return all.at(index); }
    // Resolver `index` (0 or 1) as address text ("1.1.1.1", "2606:4700:4700::1111").
    std::string ipv4Text(std::size_t index) const;
    std::string ipv6Text(std::size_t index) const;

    friend bool operator==(const PublicResolvers&, const PublicResolvers&) = default;
};

}  // namespace tovek
