#pragma once

// Would the system right now hand traffic to the two diagnostic resolvers, or default traffic, to someone other
// than the guard? A sample records the raw choices (the proxy picked for each resolver URL, the interface each
// of four routes leaves by); attribution judges each one against who held the capture while it was taken: the
// guard's own capture, something outside this session, or an ordinary path. The result carries the Chinese
// texts of the self-check screen and a one-line report of raw values for the diagnostic log.
//
// Interfaces are classified from the kernel's own view of the calling thread's network namespace (rtnetlink's
// link kind, hardware type and lower device), never from sysfs, which shows the namespace it was mounted in.
// Linux VPNs use TUN/TAP and WireGuard devices where others use utun, IPsec shows as xfrm or vti devices.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "MacSupport/Diagnostics/CaptureOwnership.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Net/Netlink.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// One entry of the platform's proxies-for-URL answer: what it says of one proxy to use, field by field as
// given (a field it leaves out, or gives in another form, is absent here).
struct ProxyEntry {
    enum class Type : std::uint8_t { none, http, https, socks, autoConfigurationURL, autoConfigurationScript, other };
    std::optional<Type> type;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

// One copy of the system's proxy settings and the answers they give. The desktop's provider lives with the
// application (it reads the desktop's settings library); the rules here take it through this interface.
class ProxySettings {
public:
    virtual ~ProxySettings() = default;
    // The proxies that apply to `url` under these settings, in order of use; nothing when the answer cannot be
    // read.
    virtual std::optional<std::vector<ProxyEntry>> proxiesFor(const std::string& url) const = 0;
    // "ProxyAutoDiscoveryEnable" when the settings give it as a number (its boolean value); nothing otherwise.
    virtual std::optional<bool> autoDiscovery() const = 0;
};

// The proxy a request to `url` takes under `settings`, as the HTTP sessions take it: the endpoint of the
// settings' choice (an HTTP or HTTPS proxy through CONNECT, SOCKS as SOCKS5); direct for a direct choice, for
// automatic configuration (not evaluated here) and for settings that are absent or cannot be read.
http::Proxy requestProxy(const std::string& url, const ProxySettings* settings);

struct NetworkCoexistence {
    struct PathUse {
        enum Case : std::uint8_t {
            direct,         // no proxy is used for the URL
            ordinary,       // an ordinary Ethernet or Wi-Fi interface
            virtualUplink,  // a bridge, VLAN, aggregate, dial-up or IP tunnel uplink
            own,            // the guard's own capture of this session
            external,       // a proxy or tunnel outside the guard's session
            unownedProxy,   // a proxy is chosen but cannot be attributed
            unownedTunnel,  // a tunnel carries the route but cannot be attributed
            unresolved,     // automatic proxy configuration in force, not evaluated
            unknown,        // the choice could not be read
            noRoute,        // no usable route
        };
        Case value = unknown;
        constexpr PathUse(Case c = unknown) noexcept : value(c) {}
        // The case name, used in the report.
        std::string_view rawValue() const noexcept;
        std::string_view description() const noexcept;
        friend bool operator==(PathUse, PathUse) = default;
    };

    struct ProxyChoice {
        enum class Kind : std::uint8_t { endpoint, direct, pac, unknown };
        Kind kind = Kind::unknown;
        std::string host;   // endpoint only
        int port = 0;       // endpoint only
        bool http = false;  // endpoint only: an HTTP or HTTPS proxy; false for SOCKS

        static ProxyChoice endpoint(std::string host, int port, bool http) {
            return {Kind::endpoint, std::move(host), port, http};
        }
        static ProxyChoice direct() { return {Kind::direct, {}, 0, false}; }
        static ProxyChoice pac() { return {Kind::pac, {}, 0, false}; }
        static ProxyChoice unknown() { return {Kind::unknown, {}, 0, false}; }

        PathUse use(const CaptureOwnership& owner) const;
        friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
    };

    struct RouteChoice {
        enum class Kind : std::uint8_t { tunnel, ordinary, noRoute, unknown, virtualUplink };
        Kind kind = Kind::unknown;
        std::string interface;  // tunnel only: the interface name

        static RouteChoice tunnel(std::string name) { return {Kind::tunnel, std::move(name)}; }
        static RouteChoice ordinary() { return {Kind::ordinary, {}}; }
        static RouteChoice noRoute() { return {Kind::noRoute, {}}; }
        static RouteChoice unknown() { return {Kind::unknown, {}}; }
        static RouteChoice virtualUplink() { return {Kind::virtualUplink, {}}; }

        // A tunnel is the guard's own when it is the live capture's utun; outside the session when another one
        // or when nobody holds the capture; unattributable when ownership is unknown.
        PathUse use(const CaptureOwnership& owner) const;
        friend bool operator==(const RouteChoice&, const RouteChoice&) = default;
        // "tunnel(utun7)", "ordinary" …, for logs and test output.
        std::string description() const;
    };

    // Raw observation: one proxy choice per resolver (in DiagnosticResolver::allCases order) and four route
    // choices (IPv4 default, IPv6 default, first resolver, second resolver).
    struct Sample {
        std::vector<ProxyChoice> proxy;
        std::vector<RouteChoice> routes;

        // Judged under `before` when it equals `after`, otherwise under unknown ownership; line unchecked.
        NetworkCoexistence attributed(const CaptureOwnership& before, const CaptureOwnership& after) const;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    std::vector<PathUse> proxy;   // two entries, per resolver
    std::vector<PathUse> routes;  // four entries, as in Sample
    SelectedLineEvidence line = SelectedLineEvidence::unchecked;

    using Classifier = std::function<RouteChoice(const std::string& interface)>;

    // The proxy choice for `url` from the first entry of the settings' answer: no settings, no readable or an
    // empty answer, no type: unknown; automatic configuration: pac; none: pac when automatic discovery is on,
    // else direct; HTTP, HTTPS or SOCKS: an endpoint when the host is non-empty and the port 1 to 65535, else
    // unknown; any other type unknown.
    static ProxyChoice proxyChoice(const std::string& url, const ProxySettings* settings);
    // The proxy choice for each resolver URL and the four routes (sampleRoutes); the resolvers are the host
    // context's public resolvers.
    static Sample sample(const PublicResolvers& resolvers, const ProxySettings* settings, CommandRunning& runner,
                         const Classifier& classify);
    // The application's sample: that of `settings` (a copy of the current system proxy settings, or none) with
    // the system's tools (SystemCommands) and classifyInterface, run on the worker pool. Throws only
    // rt::CancellationError, when the calling task is cancelled.
    static rt::Awaitable<Sample> sample(PublicResolvers resolvers, std::shared_ptr<const ProxySettings> settings);
    // The quick evidence at the start of a connection attempt: the proxy uses for both resolver URLs under
    // `owner`, four unknown routes, line unchecked. Runs no tool.
    static NetworkCoexistence proxyBeforeStart(const PublicResolvers& resolvers, const CaptureOwnership& owner,
                                               const ProxySettings* settings);

    // The four route choices of a sample, read with "/usr/sbin/ip" through `runner`: "-j -4 route show default"
    // and "-j -6 route show default" (the entry in use: the lowest metric of the main table's default routes;
    // none: noRoute), then "-j route get" with each resolver's IPv4 address (the kernel's own lookup, policy
    // rules and split routes included). Each interface is classified once per call. A tool that cannot run is
    // unknown at its position; the kernel's answers for no route, an unreachable, prohibit or blackhole route
    // are noRoute; an entry of such a type too.
    static std::vector<RouteChoice> sampleRoutes(const PublicResolvers& resolvers, CommandRunning& runner,
                                                 const Classifier& classify);
    // One position of sampleRoutes from the tool's result; `classify` is asked for the interface the entry
    // leaves by.
    static RouteChoice routeChoice(const CommandResult& result, const Classifier& classify);

    // The route choice of an interface of the calling thread's network namespace: unknown when the name has no
    // interface index, else classifyLink over the kernel verdict of tv_routed_virtual_link and the interface's
    // chain of types from an rtnetlink dump (empty when the dump fails or lists no link of that name).
    static RouteChoice classifyInterface(const std::string& name);

    // First match wins: a utun name, or a TUN/TAP or WireGuard device: tunnel; an IPsec, L2TP or PPTP type
    // (xfrm, vti, vti6 devices): tunnel; the kernel calls it a virtual uplink; a PPP, 6to4, VLAN or bond type
    // (also the IP-in-IP, GRE and SIT tunnels): virtual uplink; the kernel cannot tell, or no types: unknown;
    // the link's own type Ethernet or IEEE80211: ordinary; anything else unknown.
    static RouteChoice classifyLink(std::string_view name, std::optional<bool> kernelVirtual,
                                    const std::vector<std::string>& types);

    // The type name of one link: "PPP" for the PPP hardware type; the driver's kind for the kinds that decide a
    // class ("tun", "wireguard", "xfrm", "vti", "vti6", "ipip", "gre", "ip6gre", "sit", "bridge", "vlan",
    // "bond"); for the Ethernet hardware type "IEEE80211" when linkType calls it Wi-Fi, else "Ethernet" (veth,
    // macvlan, vxlan and hardware alike); otherwise the kind, empty when it has none (a link without a type).
    static std::string linkTypeName(const platform::net::NetlinkLink& link);
    // The chain of type names of the link called `name`: its own, then that of the link it is layered on
    // (lowerIndex) and so on, at most 12, stopping at a link without a type, without a lower link in the
    // snapshot, or one already visited (a veth pair names each other). Empty when no link has that name.
    static std::vector<std::string> linkTypes(const platform::net::NetlinkSnapshot& snapshot, std::string_view name);

    // "部分无法验证", "未见外部接管" …: the verdict line of the self-check.
    std::string status() const;
    // The proxy choice per resolver and the four routes, in words.
    std::string pathDetails() const;
    // pathDetails followed by the line's detail.
    std::string details() const;
    std::string advice() const;
    // "coexist proxy[1,2]=… route[v4,v6,1,2]=… line=…"
    std::string report() const;

    friend bool operator==(const NetworkCoexistence&, const NetworkCoexistence&) = default;
};

// The raw value of a use, the description of a route choice: for logs and failed comparisons.
std::ostream& operator<<(std::ostream& out, NetworkCoexistence::PathUse use);
std::ostream& operator<<(std::ostream& out, const NetworkCoexistence::RouteChoice& choice);

}  // namespace tovek
