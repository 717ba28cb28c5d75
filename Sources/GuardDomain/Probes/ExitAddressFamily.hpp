#pragma once

// Whether the exit of the line in use reaches IPv6 destinations at all. Some exits have no IPv6 route, so a
// connection to an IPv6 destination through them fails or stalls; the local HTTP proxy and the packet engine
// ask this before they send a global IPv6 destination through the line, and refuse it when the answer is
// true. The answer comes from probes through the line itself (single-destination probes with the exit check
// on) and is cached for a short time: only a confirmed refusal of IPv6 together with a working IPv4 path says
// "IPv4-only" (for 30 s); an IPv6 answer says otherwise for 120 s, anything else for 5 s.
//
// Concurrent questions share one measurement, which runs as its own task: cancelling a caller does not stop
// it. The core keeps one instance per packet engine and per local HTTP proxy and replaces it when the line
// or the physical path changes; nothing else invalidates the cache.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ExitAddressFamily : public rt::Actor {
    // Actor: its state is touched only on its strand.
public:
    enum class Reply { reachable, closed, unknown };

    // (destination text, HTTP flag) → the reply of one probe; callable from any thread, never fails.
    using ProbeFunction = std::function<rt::Awaitable<Reply>(std::string destination, bool http)>;

    // Where the probes go: an HTTP HEAD to the first public resolver's IPv6 address, a DNS query to the
    // second's, and, after both IPv6 probes were refused, an HTTP HEAD to the first resolver's IPv4 address.
    // By default the shipped resolvers'; the core's are those of its host context (of).
    struct Destinations {
        std::string firstIPv6 = PublicResolvers().ipv6Text(0);
        std::string secondIPv6 = PublicResolvers().ipv6Text(1);
        std::string controlIPv4 = PublicResolvers().ipv4Text(0);

        static Destinations of(const PublicResolvers& resolvers);
    };

    static constexpr double reachableLifetime = 120;
    static constexpr double ipv4OnlyLifetime = 30;
    static constexpr double undecidedLifetime = 5;
    static constexpr double probeTimeout = 2;

    // Its probes bind to the physical interface `selection` chooses.
    ExitAddressFamily(const rt::any_io_executor& executor, Destinations destinations, PhysicalSelectionPtr selection);
    virtual ~ExitAddressFamily() = default;

    // True when the line's exit is IPv4-only. Never fails.
    virtual rt::Awaitable<bool> ipv4Only(TunnelProfile profile);
    // The cache and the measurement over any probe function.
    virtual rt::Awaitable<bool> ipv4Only(ProbeFunction probe);
    // Cancels the measurement in flight: its probes end early, and its answer is still delivered and cached.
    virtual rt::Awaitable<void> cancel();

    // True for a global unicast IPv6 address (2000::/3): exactly 16 bytes with the top three bits 001.
    static bool internetIPv6(ByteView address) noexcept;

    // One probe through the line: an address destination with port 80 (HTTP) or 53 (DNS), 2 s, exit check on.
    // Text that is not an address gives unknown without a connection.
    static rt::Awaitable<Reply> probe(PhysicalSelectionPtr selection, TunnelProfile profile, std::string destination,
                                      bool http);
    // The reply a probe's failure gives: closed for a refusal by the line or its exit, else unknown.
    static Reply reply(const std::exception_ptr& error) noexcept;

private:
    using Answer = std::pair<bool, double>;  // IPv4-only, lifetime in seconds
    rt::Awaitable<Answer> measure(ProbeFunction probe) const;
    static double uptime();

    Destinations destinations_;
    PhysicalSelectionPtr selection_;
    std::optional<rt::Task<Answer>> measurement_;
    double expires_ = 0;
    bool cached_ = false;
};

}  // namespace tovek
