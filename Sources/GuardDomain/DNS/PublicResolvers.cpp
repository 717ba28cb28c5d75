#include "GuardDomain/DNS/PublicResolvers.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tovek {

const std::array<PublicResolvers::Resolver, 2>& PublicResolvers::defaults() {
    // Cloudflare's and Google's public resolvers: both answer DNS over TCP on 53 and HTTP on 80 over both
    // families, and serve DNS over HTTPS at "/dns-query" (the gateway's endpoints name the same two).
    static const std::array<Resolver, 2> all{{
        {{1, 1, 1, 1}, {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}},
        {{8, 8, 8, 8}, {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}},
    }};
    return all;
}

std::string PublicResolvers::ipv4Text(std::size_t index) const {
    return boost::asio::ip::address_v4(at(index).ipv4).to_string();
}

std::string PublicResolvers::ipv6Text(std::size_t index) const {
    return boost::asio::ip::address_v6(at(index).ipv6).to_string();
}

}  // namespace tovek
