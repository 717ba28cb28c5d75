#pragma once

// Where a relaying test server may connect for a client. Loopback is always allowed; `allow` adds ranges
// ("198.51.100.0/24", "2001:db8:2::/48"); a name is looked up only in the hosts file given to `loadHosts`
// (lines "ADDRESS NAME [NAME...]", '#' starts a comment), never in a resolver, and "localhost" is 127.0.0.1
// unless that file says otherwise. A name's first address in file order wins. What a name resolves to must be
// allowed as well.
//
//     tovek::peerdest::DestinationPolicy policy;
//     policy.allow("198.51.100.0/24");
//     policy.loadHosts("/tmp/rig/hosts");
//     auto target = policy.resolve("www.foreign.test", 443);   // nullopt: unknown name or a refused range

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::peerdest {

struct Target {
    int family = 0;  // AF_INET or AF_INET6
    std::uint8_t address[16] = {};
    std::uint16_t port = 0;
};

class DestinationPolicy {
public:
    // False for a malformed range.
    bool allow(std::string_view cidr);
    // False when the file cannot be read or holds a malformed line.
    bool loadHosts(const std::string& path);

    // A numeric address (IPv6 with or without brackets) or a name, when it is allowed.
    std::optional<Target> resolve(std::string_view host, std::uint16_t port) const;
    // "host:port", the host of an IPv6 address in brackets.
    std::optional<Target> resolve(std::string_view hostPort) const;

    bool allowed(const Target& target) const;

private:
    struct Range {
        int family = 0;
        std::uint8_t address[16] = {};
        int length = 0;
    };
    std::vector<Range> ranges_;
    std::map<std::string, Target> hosts_;
};

// "ADDRESS:PORT" of a numeric address (IPv6 in brackets), port 0 allowed: a listening address.
std::optional<Target> numericEndpoint(std::string_view hostPort);

// The socket address of `target`; returns its length.
socklen_t toSockaddr(const Target& target, sockaddr_storage& out);

}  // namespace tovek::peerdest
