#include "GuardDomain/Packets/Destination.hpp"

#include <array>
#include <cstdio>

#include "Platform/ByteOrder.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {

namespace {

void appendDotted(std::string& out, const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        out += std::to_string(p[i]);
    }
}

std::string ipv6Text(const std::uint8_t* p) {
    std::array<std::uint16_t, 8> groups{};
    for (int i = 0; i < 8; ++i)
        groups[i] = wire::load16(p + 2 * i);

    bool mapped =
        groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff;
    int hexGroups = mapped ? 6 : 8;

    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < hexGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hexGroups && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2) bestStart = -1;

    std::string out;
    char buffer[8];
    for (int i = 0; i < hexGroups; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
    if (mapped) {
        if (out.back() != ':') out.push_back(':');
        appendDotted(out, p + 12);
    }
    return out;
}

}  // namespace

std::optional<std::string> ipAddressText(ByteView address) {
    if (address.size() == 4) {
        std::string out;
        appendDotted(out, address.data());
        return out;
    }
    if (address.size() == 16) return ipv6Text(address.data());
    return std::nullopt;
}

std::optional<Destination> Destination::address(ByteView address, std::uint16_t port) {
    if (address.size() == 4) return ipv4(Bytes(address.begin(), address.end()), port);
    if (address.size() == 16) return ipv6(Bytes(address.begin(), address.end()), port);
    return std::nullopt;
}

std::string Destination::hostText() const {
    if (kind_ == Kind::domain) return host_;
    return ipAddressText(address_).value_or(std::string());
}

std::string Destination::socketAddressText() const {
    return platform::net::bracketedHost(hostText()) + ":" + std::to_string(port_);
}

}  // namespace tovek
