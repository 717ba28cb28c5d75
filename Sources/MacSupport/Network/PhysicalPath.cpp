/*
 * A physical path is put together from the host's default routes and checked before anyone can use
 * it. discover() asks the host for both families' interfaces, then for the service of the first
 * one, and passes them to the checking constructor. unchecked() skips that check, so its caller
 * has to run validate() before relying on the values.
 */
#include "MacSupport/Network/PhysicalPath.hpp"

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/ToolText.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

PhysicalPath::PhysicalPath(std::string interface, std::string service, std::optional<Defaults> defaults,
                           const PhysicalInterfacePattern& pattern)
    : interface_(std::move(interface)), service_(std::move(service)), defaults_(std::move(defaults)) {
    validate(pattern);
}

PhysicalPath PhysicalPath::unchecked(std::string interface, std::string service, std::optional<Defaults> defaults) {
    PhysicalPath path;
    path.interface_ = std::move(interface);
    path.service_ = std::move(service);
    path.defaults_ = std::move(defaults);
    return path;
}

void PhysicalPath::validate(const PhysicalInterfacePattern& pattern) const {
    const auto refuse = [] { return MacError::invalid(code::PHYSICAL_PATH); };
    if (defaults_) {
        if ((defaults_->ipv4 && !pattern.matches(*defaults_->ipv4)) ||
            (defaults_->ipv6 && !pattern.matches(*defaults_->ipv6))) {
            throw refuse();
        }
        // This has to come before the next check, which dereferences the IPv6 name whenever the
        // IPv4 one is absent.
        if (!defaults_->ipv4 && !defaults_->ipv6) throw refuse();
        if ((defaults_->ipv4 ? *defaults_->ipv4 : *defaults_->ipv6) != interface_) throw refuse();
    }
    if (!pattern.matches(interface_)) throw refuse();
    if (service_.empty() || service_.size() > 256 || service_.find('\n') != std::string::npos || service_[0] == '-') {
        throw refuse();
    }
}

const std::string& PhysicalPath::interface(bool ipv6) const {
    if (defaults_) {
        const auto& chosen = ipv6 ? defaults_->ipv6 : defaults_->ipv4;
        if (chosen) return *chosen;
    }
    return interface_;
}

PhysicalPath PhysicalPath::discover(HostNetwork& host) {
    auto ipv4 = host.defaultRouteInterface(false);
    auto ipv6 = host.defaultRouteInterface(true);
    if (!ipv4 && !ipv6) throw MacError::system(code::NO_PHYSICAL_NETWORK);
    // IPv4 goes first here because validate() compares the interface with the families in the same
    // order.
    std::string interface = ipv4 ? *ipv4 : *ipv6;
    std::string service = host.serviceOf(interface);
    return PhysicalPath(std::move(interface), std::move(service), Defaults{std::move(ipv4), std::move(ipv6)},
                        host.physicalPattern());
}

// The loop ends because takeLine shortens the output by a line each time. Only the first colon
// splits, so "router: fe80::1" gives "fe80::1" for "router". A matching line with an empty value
// is passed over, and a later line of the same name can still answer.
std::optional<std::string> PhysicalPath::field(std::string_view name, std::string_view output) {
    while (!output.empty()) {
        const auto line = takeLine(output);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = asciiTrimmed(line.substr(0, colon), asciiBlanks);
        const auto value = asciiTrimmed(line.substr(colon + 1), asciiBlanks);
        if (!key.empty() && !value.empty() && key == name) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace tovek
