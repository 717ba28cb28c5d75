#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Status/DiagnosticEvent.hpp"
#include "GuardDomain/Status/GuardEvent.hpp"
#include "GuardDomain/Status/RuntimePhase.hpp"
#include "GuardDomain/Transit/TransitSnapshot.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {

// The core's status, sent with every reply. Everything but the phase and the events is optional; `events` is
// always sent, even when empty.
struct RuntimeStatus {
    static constexpr std::size_t eventLimit = 48;

    RuntimePhase phase = RuntimePhase::stopped;
    std::optional<std::string> activeID;  // opaque id of the line carrying traffic
    std::optional<double> latencyMs;
    std::optional<TransitSnapshot> traffic;
    std::optional<bool> requiresManualResume;  // only an explicit true counts; it blocks recovery
    std::optional<Date> lastHealthCheck;
    std::optional<Date> lastRecoveryAttempt;
    std::optional<std::int64_t> recoveryAttempts;  // absent counts as 0
    std::optional<Uuid> connectionGeneration;
    std::optional<std::int64_t> networkRevision;
    std::optional<std::string> routeMode;       // the RoutingMode case name
    std::optional<std::string> startupFailure;  // upper-case failure codes
    std::optional<std::string> lastFailure;
    std::optional<bool> tunEnabled;
    std::optional<std::int64_t> systemProxyPort;
    std::vector<DiagnosticEvent> events;  // oldest first, the newest eventLimit

    RuntimeStatus() = default;
    // A status with these values, every other optional absent, and the newest eventLimit of `events`.
    RuntimeStatus(RuntimePhase phase, std::optional<std::string> activeID, std::optional<double> latencyMs,
                  std::vector<DiagnosticEvent> events);

    bool needsManualResume() const noexcept { return requiresManualResume == true; }

    // Appends the event at the current wall-clock time (or at `time`) and keeps the newest eventLimit.
    void record(GuardEvent code);
    void record(GuardEvent code, Date time);

    // key=value lines for a diagnostic report, in this order: build, phase, activeID, latencyMs (whole
    // milliseconds), lastHealthCheck, recoveryAttempts, lastRecoveryAttempt, requiresManualResume, tunEnabled,
    // systemProxyPort, routeMode, startupFailure, lastFailure; "none" for an absent value; then one
    // "event=<UTC time> <code>" line per event, newest last. Never fails.
    std::string report() const;

    friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(RuntimeStatus, (),
                      (phase, activeID, latencyMs, traffic, requiresManualResume, lastHealthCheck, lastRecoveryAttempt,
                       recoveryAttempts, connectionGeneration, networkRevision, routeMode, startupFailure, lastFailure,
                       tunEnabled, systemProxyPort, events))

}  // namespace tovek
