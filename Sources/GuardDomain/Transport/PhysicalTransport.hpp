#pragma once

// The physical interfaces the core has chosen. While the tunnel captures the machine's traffic,
// every connection the system itself makes to a line, a domestic destination or a domestic
// resolver must leave through the physical network and never loop back into the TUN device;
// each such connection takes its parameters from the host's PhysicalSelection, which the host
// context carries to every stream maker. Only the core selects interfaces; in the application
// process nothing is selected and the parameters only switch proxies and the TCP delay off.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek {

// One network interface as the kernel names it.
struct NetworkInterface {
    enum class Type { wifi, wiredEthernet, cellular, loopback, other };
    std::string name;
    unsigned index = 0;
    Type type = Type::other;
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// How a connection is to be made; the stream kinds apply it to their socket.
struct ConnectionParameters {
    enum class Transport { tcp, udp };
    Transport transport = Transport::tcp;
    // SO_BINDTODEVICE to this interface; none: whatever the routing table picks.
    std::optional<NetworkInterface> requiredInterface;
    bool noDelay = false;
    // Never through a proxy. Sockets here never go through one; kept so that the choice is explicit
    // and visible to code that hands the parameters to a library which might (an HTTP transfer).
    bool preferNoProxies = false;

    static ConnectionParameters tcp() { return {}; }
    static ConnectionParameters udp() { return {.transport = Transport::udp}; }
};

struct AddressFamilies {
    bool ipv4 = true;
    bool ipv6 = false;
    friend bool operator==(const AddressFamilies&, const AddressFamilies&) = default;
};

// One host's choice of interfaces: shared by everything the host builds, safe from any thread. A new
// selection has nothing selected.
class PhysicalSelection {
public:
    // Replaces the whole selection at once; only connections made afterwards use it.
    void select(NetworkInterface primary, std::optional<NetworkInterface> ipv4, std::optional<NetworkInterface> ipv6);

    // Binds `parameters` for a connection to `host` (a name or an address literal): the interface
    // of the host's family (an IPv6 literal: the IPv6 one; a dotted quad: the IPv4 one), else the
    // primary; a host name always gets the primary. TCP also gets no-delay; every kind no proxies.
    ConnectionParameters& parameters(ConnectionParameters& parameters, std::string_view host) const;
    ConnectionParameters parameters(ConnectionParameters&& given, std::string_view host) const {
        parameters(given, host);
        return std::move(given);
    }

    // The name of the interface parameters() would require for `host`, if any.
    std::optional<std::string> interfaceName(std::string_view host) const;

    // Which families the physical network carries: (true, false) before any selection; IPv4 when
    // an IPv4 interface is selected, IPv6 only when an IPv6 interface is.
    AddressFamilies defaultFamilies() const;

private:
    // Called with the lock held.
    std::optional<NetworkInterface> chosenFor(std::string_view host) const;

    // Locked: every member under lock_.
    mutable std::mutex lock_;
    std::optional<NetworkInterface> primary_;
    std::optional<NetworkInterface> ipv4_;
    std::optional<NetworkInterface> ipv6_;
};

using PhysicalSelectionPtr = std::shared_ptr<PhysicalSelection>;

// What the kernel shows of the machine's interfaces (pure reads).
class PhysicalTransport {
public:
    PhysicalTransport() = delete;

    // The interfaces sysfs shows (those of the network namespace /sys was mounted in) with their
    // kind, read from /sys/class/net: Wi-Fi has a wireless/ directory, wired is ARPHRD_ETHER (so veth
    // counts), cellular is a wwan device. Loopback is reported as such; TUN and other virtual
    // point-to-point devices are "other".
    static std::vector<NetworkInterface> systemInterfaces();
    // One interface by name, or nullopt when the kernel does not know it.
    static std::optional<NetworkInterface> systemInterface(std::string_view name);
    // Whether an interface of this kind can carry the physical path (Wi-Fi, wired, cellular).
    static bool isPhysical(const NetworkInterface& interface) noexcept;
};

}  // namespace tovek
