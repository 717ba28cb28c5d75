#pragma once

// The self-check's read-only checks of the machine's own network configuration while the guard runs: do the
// routes to the test destinations leave through the guard's utun, are the system resolvers the ones the lease
// set, does the system resolver give genuine public answers, and do the system proxy settings send HTTPS to the
// guard's local proxy when system proxy mode is on. They read system state and run tools through a
// CommandRunning; they change nothing and keep no state.
//
// Each tool check blocks for up to the runner's time-out per run (6 s with SystemCommands), so callers run it on
// the worker pool and hand over the job's flag; it is tested before every tool run:
//
//     bool ok = co_await rt::runBlocking([&](const rt::CancelFlag& flag) {
//         return DiagnosticNetwork::routesMatch(context.publicResolvers, utun, lease.dns, commands, flag);
//     });
//
// The tools are those of the system the program runs on (Tools::host). Linux: "/usr/bin/getent ahosts <name>"
// for the lookup (every line led by an address) and "/usr/sbin/ip -j route get <address>" for a route (the
// kernel's own lookup, policy rules and split routes included; "dev" is the interface). macOS:
// "/usr/bin/dscacheutil -q host -a name <name>" and "/sbin/route -n get [-inet6] <address>" ("interface:").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Settings/HostContext.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "Platform/Runtime/Blocking.hpp"

namespace tovek {

class ProxySettings;

struct DiagnosticNetwork {
    DiagnosticNetwork() = delete;

    enum class ProxyAgreement : std::uint8_t {
        matches,     // the system's proxy choice for both resolver URLs is what the guard expects
        differs,     // some choice contradicts the expectation
        unverified,  // some choice cannot be evaluated and none contradicts
    };

    // Which system's tools answer the lookup and route checks.
    enum class Tools : std::uint8_t { linuxHost, darwin };
#ifdef __APPLE__
    static constexpr Tools host = Tools::darwin;
#else
    static constexpr Tools host = Tools::linuxHost;
#endif

    static constexpr const char* getent = "/usr/bin/getent";
    static constexpr const char* dscacheutil = "/usr/bin/dscacheutil";
    static constexpr const char* route = "/sbin/route";
    static constexpr const char* ip = "/usr/sbin/ip";

    // A name the tools may be given: 1 to 253 bytes of letters, digits, "-" and ".", not led by "-" or ".".
    static bool usableTestName(std::string_view name);

    // True when the system resolver answers one of the context's test names (the installation settings'
    // "lookupTestNames") with a public address. Per name: the tool's
    // time-out (MacError timeout) or a non-zero exit is no answer; any other runner error is thrown;
    // rt::CancellationError when `cancel` is raised before a run.
    static bool systemLookup(const HostContext& context, CommandRunning& runner, const rt::CancelFlag& cancel,
                             Tools tools = host);
    // True when every route checked leaves through `interface` (exact text): both resolvers' IPv4 addresses, the
    // first resolver's IPv6 address, then every address of `dns`, each distinct destination once, in that
    // order. False at the first other interface. MacError system "DIAGNOSTIC_ROUTE_UNAVAILABLE" when a tool
    // exits non-zero (Linux: no route, an unreachable, prohibit or blackhole one) or names no interface;
    // runner errors are thrown; rt::CancellationError when `cancel` is raised before a run.
    static bool routesMatch(const PublicResolvers& resolvers, const std::string& interface,
                            const std::vector<std::string>& dns, CommandRunning& runner, const rt::CancelFlag& cancel,
                            Tools tools = host);
    // True when the system's DNS server list (the nameserver lines of resolv.conf, in order, where the lease
    // writes them) equals `dns` element by element. False when it cannot be read, is systemd-resolved's stub,
    // or lists other servers.
    static bool resolverMatches(const std::vector<std::string>& dns,
                                const std::filesystem::path& resolvConf = "/etc/resolv.conf");
    // The system's proxy choice for both resolver URLs against the expected local proxy port (the core's when
    // system proxy mode is on): none expected wants direct; one expected wants an HTTP proxy at 127.0.0.1 on
    // that port. No settings: unverified. The resolvers are the host context's public resolvers.
    static ProxyAgreement proxyAgreement(const PublicResolvers& resolvers, std::optional<int> expectedPort,
                                         const ProxySettings* settings);
    static bool proxyMatches(const PublicResolvers& resolvers, std::optional<int> expectedPort,
                             const ProxySettings* settings);

    // Readers of the tools' answers, pure (the fuzzers drive them).
    // The addresses a lookup answer names, in order. Linux (getent ahosts): the first piece of every line.
    // macOS (dscacheutil): the second piece of each line of exactly two pieces led by "ip_address:" or
    // "ipv6_address:". Lines end at every kind of line break; pieces are split at blanks.
    static std::vector<std::string> lookupAddresses(std::string_view output, Tools tools);
    // The interface a route answer names: Linux, the "dev" of the first entry of "ip -j route get"; macOS, the
    // "interface:" field. Nothing when there is none or it is empty.
    static std::optional<std::string> routeInterface(std::string_view output, Tools tools);
    // An IPv4 address outside 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 198.18/15 and 224/3 and
    // above, or an IPv6 address in 2000::/3. Any other text is not public.
    static bool isPublicAddress(const std::string& text);
};

}  // namespace tovek
