#include "GuardDomain/Transport/PhysicalTransport.hpp"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Platform/Net/Socket.hpp"

namespace tovek {
namespace {

std::optional<std::string> readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

NetworkInterface::Type typeOf(const std::filesystem::path& device) {
    std::error_code error;
    auto arpType = readLine(device / "type");
    int type = arpType ? std::atoi(arpType->c_str()) : -1;
    if (type == ARPHRD_LOOPBACK) {
        return NetworkInterface::Type::loopback;
    }
    if (std::filesystem::exists(device / "tun_flags", error)) {
        return NetworkInterface::Type::other;  // a TUN/TAP device is never the physical path
    }
    if (std::filesystem::exists(device / "wireless", error) || std::filesystem::exists(device / "phy80211", error)) {
        return NetworkInterface::Type::wifi;
    }
    auto uevent = std::ifstream(device / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") {
            return NetworkInterface::Type::cellular;
        }
    }
    if (type == ARPHRD_ETHER) {
        return NetworkInterface::Type::wiredEthernet;
    }
    return NetworkInterface::Type::other;
}

}  // namespace

std::optional<NetworkInterface> PhysicalSelection::chosenFor(std::string_view host) const {
    std::optional<NetworkInterface> candidate;
    if (auto literal = platform::net::numericAddress(host)) {
        candidate = literal->is_v6() ? ipv6_ : ipv4_;
    }
    return candidate ? candidate : primary_;
}

void PhysicalSelection::select(NetworkInterface primary, std::optional<NetworkInterface> ipv4,
                               std::optional<NetworkInterface> ipv6) {
    std::lock_guard guard(lock_);
    primary_ = std::move(primary);
    ipv4_ = std::move(ipv4);
    ipv6_ = std::move(ipv6);
}

ConnectionParameters& PhysicalSelection::parameters(ConnectionParameters& parameters, std::string_view host) const {
    std::lock_guard guard(lock_);
    if (parameters.transport == ConnectionParameters::Transport::tcp) {
        parameters.noDelay = true;
    }
    parameters.requiredInterface = chosenFor(host);
    parameters.preferNoProxies = true;
    return parameters;
}

std::optional<std::string> PhysicalSelection::interfaceName(std::string_view host) const {
    std::lock_guard guard(lock_);
    auto chosen = chosenFor(host);
    return chosen ? std::optional<std::string>(chosen->name) : std::nullopt;
}

AddressFamilies PhysicalSelection::defaultFamilies() const {
    std::lock_guard guard(lock_);
    return {.ipv4 = !primary_ || ipv4_.has_value(), .ipv6 = ipv6_.has_value()};
}

std::vector<NetworkInterface> PhysicalTransport::systemInterfaces() {
    std::vector<NetworkInterface> result;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        if (auto interface = systemInterface(entry.path().filename().string())) {
            result.push_back(std::move(*interface));
        }
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return result;
}

std::optional<NetworkInterface> PhysicalTransport::systemInterface(std::string_view name) {
    std::string text(name);
    unsigned index = ::if_nametoindex(text.c_str());
    if (index == 0 || text.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return NetworkInterface{
        .name = text, .index = index, .type = typeOf(std::filesystem::path("/sys/class/net") / text)};
}

bool PhysicalTransport::isPhysical(const NetworkInterface& interface) noexcept {
    using Type = NetworkInterface::Type;
    return interface.type == Type::wifi || interface.type == Type::wiredEthernet || interface.type == Type::cellular;
}

}  // namespace tovek
