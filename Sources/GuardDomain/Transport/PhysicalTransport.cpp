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

struct State {
    // Locked: every member under lock.
    std::mutex lock;
    std::optional<NetworkInterface> primary;
    std::optional<NetworkInterface> ipv4;
    std::optional<NetworkInterface> ipv6;
};

State& state() {
    static State shared;
    return shared;
}

// Called with the lock held.
std::optional<NetworkInterface> chosenFor(State& s, std::string_view host) {
    std::optional<NetworkInterface> candidate;
    if (auto literal = platform::net::numericAddress(host)) {
        candidate = literal->is_v6() ? s.ipv6 : s.ipv4;
    }
    return candidate ? candidate : s.primary;
}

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

void PhysicalTransport::select(NetworkInterface primary, std::optional<NetworkInterface> ipv4,
                               std::optional<NetworkInterface> ipv6) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.primary = std::move(primary);
    s.ipv4 = std::move(ipv4);
    s.ipv6 = std::move(ipv6);
}

ConnectionParameters& PhysicalTransport::parameters(ConnectionParameters& parameters, std::string_view host) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (parameters.transport == ConnectionParameters::Transport::tcp) {
        parameters.noDelay = true;
    }
    parameters.requiredInterface = chosenFor(s, host);
    parameters.preferNoProxies = true;
    return parameters;
}

std::optional<std::string> PhysicalTransport::interfaceName(std::string_view host) {
    State& s = state();
    std::lock_guard guard(s.lock);
    auto chosen = chosenFor(s, host);
    return chosen ? std::optional<std::string>(chosen->name) : std::nullopt;
}

AddressFamilies PhysicalTransport::defaultFamilies() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return {.ipv4 = !s.primary || s.ipv4.has_value(), .ipv6 = s.ipv6.has_value()};
}

void PhysicalTransport::resetForTesting() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.primary.reset();
    s.ipv4.reset();
    s.ipv6.reset();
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
