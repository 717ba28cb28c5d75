#pragma once

// The two public resolvers behind every exit: the line probes' health targets (IPv4, DNS over TCP on port 53)
// and, for the exit address-family test, their IPv6 addresses; the temporary gateway's DNS-over-HTTPS endpoints
// name the same two. Cloudflare's and Google's unless the program set others at start from its installation
// settings (use), which is also how tests aim every probe and gateway fetch at addresses inside their
// namespaces. One store for the process, safe from any thread; NodeHealthProbe exposes it under its own names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tovek {

struct PublicResolvers {
    PublicResolvers() = delete;

    struct Resolver {
        std::array<std::uint8_t, 4> ipv4;
        std::array<std::uint8_t, 16> ipv6;
        friend bool operator==(const Resolver&, const Resolver&) = default;
    };

    // The configured two, first then second.
    static std::array<Resolver, 2> configured();
    static void use(const std::array<Resolver, 2>& resolvers);
    static const std::array<Resolver, 2>& defaults();
    // The configured resolver `index` (0 or 1) as address text ("1.1.1.1", "2606:4700:4700::1111").
    static std::string ipv4Text(std::size_t index);
    static std::string ipv6Text(std::size_t index);
};

}  // namespace tovek
