/*
 * Turns the text of an address or name into a binary target, lets it through when it is loopback
 * or inside an added range, and converts targets to socket addresses. `allow` and `loadHosts` fill
 * the two tables, and the `resolve` overloads only read them, so both must be called before the
 * lookups that depend on them. Text goes through `splitHostPort`, then `numeric` or the hosts
 * table, then `allowed`. `numericEndpoint` shares the parsing but consults no policy.
 */
#include "PeerDestinations.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace tovek::peerdest {
namespace {

std::optional<Target> numeric(std::string_view text) {
    std::string host(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Target target;
    if (inet_pton(AF_INET, host.c_str(), target.address) == 1) {
        target.family = AF_INET;
        return target;
    }
    if (inet_pton(AF_INET6, host.c_str(), target.address) == 1) {
        target.family = AF_INET6;
        return target;
    }
    return std::nullopt;
}

bool loopback(const Target& target) {
    if (target.family == AF_INET) return target.address[0] == 127;
    static const std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(target.address, one, 16) == 0;
}

// "host:port" into its host and port; a bare IPv6 address has colons of its own, so it needs its brackets.
std::optional<std::pair<std::string_view, std::uint16_t>> splitHostPort(std::string_view hostPort) {
    const auto colon = hostPort.rfind(':');
    // The distance of 6 is the colon plus five digits, so the sum below cannot pass 99999 and
    // never overflows.
    if (colon == std::string_view::npos || colon == 0 || hostPort.size() - colon > 6 || colon + 1 == hostPort.size())
        return std::nullopt;
    unsigned long port = 0;
    for (char c : hostPort.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    const auto host = hostPort.substr(0, colon);
    // "2001:db8::1:443" splits at its last colon and leaves a host with colons but no bracket, so
    // it is refused as ambiguous.
    if (port > 65535 || (host.find(':') != std::string_view::npos && host.front() != '[')) return std::nullopt;
    return std::pair{host, static_cast<std::uint16_t>(port)};
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

}  // namespace

bool DestinationPolicy::allow(std::string_view cidr) {
    const auto slash = cidr.find('/');
    const auto address = numeric(cidr.substr(0, slash));
    if (!address) return false;
    const int bits = address->family == AF_INET ? 32 : 128;
    int length = bits;
    if (slash != std::string_view::npos) {
        const std::string digits(cidr.substr(slash + 1));
        // At most three digits reach `stoi`, which therefore cannot throw. Without a slash the
        // length stays 32 or 128, a single address.
        if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
        length = std::stoi(digits);
        if (length > bits) return false;
    }
    Range range;
    range.family = address->family;
    std::memcpy(range.address, address->address, 16);
    range.length = length;
    ranges_.push_back(range);
    return true;
}

bool DestinationPolicy::loadHosts(const std::string& path) {
    std::ifstream file(path);
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address;
        if (!(words >> address)) continue;
        const auto target = numeric(address);
        // Stops at the first bad address; names from earlier lines remain stored.
        if (!target) return false;
        for (std::string name; words >> name;)
            hosts_.emplace(lower(name), *target);
    }
    return true;
}

bool DestinationPolicy::allowed(const Target& target) const {
    if (loopback(target)) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
        if (range.family != target.family) return false;
        const int whole = range.length / 8;
        const int rest = range.length % 8;
        if (std::memcmp(range.address, target.address, static_cast<std::size_t>(whole)) != 0) return false;
        // Also keeps a /128 from reading past the sixteenth byte.
        if (rest == 0) return true;
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
        return (range.address[whole] & mask) == (target.address[whole] & mask);
    });
}

std::optional<Target> DestinationPolicy::resolve(std::string_view host, std::uint16_t port) const {
    if (port == 0) return std::nullopt;
    auto target = numeric(host);
    if (!target) {
        const auto known = hosts_.find(lower(host));
        if (known != hosts_.end()) {
            // A copy, so setting the port below leaves the table unchanged.
            target = known->second;
        } else if (lower(host) == "localhost") {
            target = numeric("127.0.0.1");
        }
    }
    if (!target || !allowed(*target)) return std::nullopt;
    target->port = port;
    return target;
}

std::optional<Target> DestinationPolicy::resolve(std::string_view hostPort) const {
    const auto split = splitHostPort(hostPort);
    if (!split) return std::nullopt;
    return resolve(split->first, split->second);
}

std::optional<Target> numericEndpoint(std::string_view hostPort) {
    const auto split = splitHostPort(hostPort);
    if (!split) return std::nullopt;
    auto target = numeric(split->first);
    if (target) target->port = split->second;
    return target;
}

socklen_t toSockaddr(const Target& target, sockaddr_storage& out) {
    // Zeroing clears the fields not set here, such as the IPv6 scope. Only the port needs a byte
    // swap.
    std::memset(&out, 0, sizeof out);
    if (target.family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(target.port);
        std::memcpy(&v6.sin6_addr, target.address, 16);
        return sizeof(sockaddr_in6);
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(target.port);
    std::memcpy(&v4.sin_addr, target.address, 4);
    return sizeof(sockaddr_in);
}

}  // namespace tovek::peerdest
