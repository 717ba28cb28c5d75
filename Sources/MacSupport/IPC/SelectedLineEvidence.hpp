#pragma once

// Does the line the user selected answer at all, independently of what the system does with other traffic? One
// probe, run by the core for the line it carries (the verdict travels in the core's reply) and by the
// application while no core runs. The self-check may later raise a verdict to appResponse when an application
// request was answered through a socket of the core.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct SelectedLineEvidence {
    enum Case : std::uint8_t {
        unchecked,    // not probed, cancelled, or the failure lies in the machine's own network
        responded,    // a probe through the line got a valid answer
        noResponse,   // the probe through the line failed
        appResponse,  // an application request's answer was matched with a core socket of the line
    };

    Case value = unchecked;

    constexpr SelectedLineEvidence(Case c = unchecked) noexcept : value(c) {}

    // The case name; also the JSON form.
    std::string_view rawValue() const noexcept;
    static std::optional<SelectedLineEvidence> fromRawValue(std::string_view text) noexcept;
    // The Chinese sentence shown for the verdict.
    std::string_view detail() const noexcept;

    // Measures the line against the host context's public resolvers over its physical selection
    // (NodeHealthProbe::measure, 4 s, no shared session): responded when it answered, noResponse
    // when it failed for a reason that lies in the line; unchecked when the calling task was cancelled meanwhile
    // (also after an answer), for a cancellation error, and for a failure the health policy puts on the
    // physical network. Never throws.
    static rt::Awaitable<SelectedLineEvidence> probe(TunnelProfile profile, PublicResolvers resolvers,
                                                     PhysicalSelectionPtr selection);
    // The same over another attempt at each health target (tests script the line's answers with it).
    static rt::Awaitable<SelectedLineEvidence> probe(TunnelProfile profile, NodeHealthProbe::TargetAttempt attempt);

    friend bool operator==(SelectedLineEvidence, SelectedLineEvidence) = default;
};

boost::json::value encodeJson(const SelectedLineEvidence& evidence);
SelectedLineEvidence decodeJson(const boost::json::value& value, json::Tag<SelectedLineEvidence>);

}  // namespace tovek
