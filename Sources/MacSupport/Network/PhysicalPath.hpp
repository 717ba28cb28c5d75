#pragma once

// The real network under the tunnel: the physical interface of the default route, the network service that owns
// it, and the interfaces of the IPv4 and IPv6 default routes. Discovered afresh by each caller that needs it
// (no caching), through the host network's back end.

#include <optional>
#include <string>
#include <string_view>

#include "MacSupport/Network/PhysicalInterfacePattern.hpp"

namespace tovek {

class HostNetwork;

class PhysicalPath {
public:
    struct Defaults {
        std::optional<std::string> ipv4;
        std::optional<std::string> ipv6;
        friend bool operator==(const Defaults&, const Defaults&) = default;
    };

    // MacError invalid "PHYSICAL_PATH": an interface outside `pattern`; a service that is empty, over 256 bytes,
    // holds a line feed or begins with "-"; defaults with neither family, a family outside the pattern, or a
    // first family (IPv4, else IPv6) other than `interface`.
    PhysicalPath(std::string interface, std::string service, std::optional<Defaults> defaults,
                 const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host());

    // Empty and unchecked, for decoding.
    PhysicalPath() = default;
    // The same values unchecked, as a stored record holds them until it is validated.
    static PhysicalPath unchecked(std::string interface, std::string service, std::optional<Defaults> defaults);
    // The constructor's check of the values held.
    void validate(const PhysicalInterfacePattern& pattern = PhysicalInterfacePattern::host()) const;

    const std::string& interface() const noexcept { return interface_; }
    const std::string& service() const noexcept { return service_; }
    const std::optional<Defaults>& defaults() const noexcept { return defaults_; }

    // The interface for one address family: that family's default-route interface when known, else `interface`.
    const std::string& interface(bool ipv6) const;

    // The default-route interfaces of both families, then the service of the first one (IPv4, else IPv6).
    // MacError system "NO_PHYSICAL_NETWORK" when neither family has a default route through a physical
    // interface; the back end's errors pass through.
    static PhysicalPath discover(HostNetwork& host);

    // The value of the first line "name: value" of a tool's output (pieces trimmed of spaces and tabs; a value
    // may hold further colons; an empty value counts as none).
    static std::optional<std::string> field(std::string_view name, std::string_view output);

    friend bool operator==(const PhysicalPath&, const PhysicalPath&) = default;

private:
    std::string interface_;
    std::string service_;
    std::optional<Defaults> defaults_;
};

}  // namespace tovek
