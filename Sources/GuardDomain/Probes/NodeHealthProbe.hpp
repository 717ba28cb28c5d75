#pragma once

// Does a line carry traffic right now, and how long does a complete round trip through it take? The probe
// does not ping the line's server: through the line's own protocol it asks two public DNS resolvers behind
// the line's exit, at once, for the root name servers, and reports the milliseconds until the first valid
// answer, measured on the monotonic clock from the start of the attempt (connection set-up included).
//
// Errors are GuardError server codes that ConnectionHealthPolicy::failure sorts into failure kinds:
// "PROBE_TIMEOUT" (the path through the line was not ready in time), "HEALTH_TARGET_TIMEOUT" (the request was
// written but no answer came), "HEALTH_TARGET" (a bad answer, or the stream ended first), "EXIT_EOF" (with the
// exit check: the exit ended the stream before a single byte), and whatever the sessions, streams and decoders
// underneath report. Nothing stays open after a probe: each tears down what it opened, also when it fails,
// times out or is cancelled; a shared Hysteria 2 session is only borrowed.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Probes/SingleDestinationProbe.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct NodeHealthProbe {
    NodeHealthProbe() = delete;

    static constexpr double maximumTimeout = 24;
    static constexpr std::size_t readSize = 16384;
    static constexpr std::uint16_t gatewayQueryIdentifier = 0x2153;

    // One attempt against health target 0 or 1 (tests replace it).
    using TargetAttempt = std::function<rt::Awaitable<double>(const TunnelProfile& profile, int target, double timeout,
                                                              std::shared_ptr<HysteriaSession> shared)>;

    // The line measurement against the two public resolvers behind every exit (the host context's): both
    // targets at once, the first answer wins and the other attempt is cancelled and awaited; when both fail,
    // preferredFailure of their errors. Time-outs outside (0, 24] (and NaN) are GuardError::invalidProfile before
    // anything is opened. `sharedSession`, the core's session to this same line, is used instead of a new one for
    // a Hysteria 2 line and ignored otherwise. What it opens binds to the interface `selection` chooses.
    static rt::Awaitable<double> measure(TunnelProfile profile, double timeout, PublicResolvers resolvers,
                                         PhysicalSelectionPtr selection,
                                         std::shared_ptr<HysteriaSession> sharedSession = nullptr);
    static rt::Awaitable<double> measure(TunnelProfile profile, double timeout,
                                         std::shared_ptr<HysteriaSession> sharedSession, TargetAttempt attempt);

    // The real attempt against `resolvers`: the gateway's DNS over HTTPS for "http-connect" lines, else the
    // single-destination DNS probe to the target's IPv4 address on port 53.
    static TargetAttempt attemptTarget(PublicResolvers resolvers, PhysicalSelectionPtr selection);
    static rt::Awaitable<double> attemptTarget(PublicResolvers resolvers, PhysicalSelectionPtr selection,
                                               const TunnelProfile& profile, int target, double timeout,
                                               std::shared_ptr<HysteriaSession> sharedSession);

    // The one error to report of several, in arrival order: the first authentication failure, else the first
    // physical-network one, else the first proxy-path one; "HEALTH_TARGET_TIMEOUT" when all are that; else the
    // first probe time-out; else "HEALTH_TARGET". An empty list gives "PROBE_RESPONSE".
    static std::exception_ptr preferredFailure(const std::vector<std::exception_ptr>& errors);

    // The single-destination probe: one request to one destination through the line within `timeout`. With an
    // HTTP authority it sends a HEAD request and returns 1.0 for any HTTP/1.x status line; without, it sends the
    // root NS query framed for TCP and returns the milliseconds until a healthy answer. `exitCheck` reports a
    // stream that ended before a single byte as "EXIT_EOF". The line's capability check runs first.
    static rt::Awaitable<double> measure(TunnelProfile profile, Destination destination, std::string socketAddress,
                                         std::optional<Bytes> additionalTrustAnchor,
                                         std::optional<std::string> httpAuthority, bool exitCheck, double timeout,
                                         std::shared_ptr<HysteriaSession> sharedSession, ProbeConnector connector);

    // Refuses a time-out outside (0, 24] or NaN with GuardError::invalidProfile.
    static void checkTimeout(double timeout);
    // Milliseconds of a monotonic duration.
    static double milliseconds(rt::Duration elapsed) noexcept;
};

}  // namespace tovek
