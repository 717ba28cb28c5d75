#pragma once

#include <exception>
#include <optional>

namespace tovek {

// Turns failed line health probes into decisions for line recovery, and sorts any error of the protocol clients
// and probes into the failure kind that drives those decisions. A plain value without I/O or a clock: every time
// is a reading in seconds of the caller's monotonic clock.
//
// An outage begins at the start of the first failed probe that blames the line. After detectionSeconds the
// recovery window opens (look for another line while this one may still come back); after detectionSeconds +
// recoverySeconds the traffic is handed over. Failures that do not speak against the line (the local network,
// the probe's target, or proxied data still flowing during the probe) end the outage instead.
class ConnectionHealthPolicy {
public:
    static constexpr double probeTimeout = 10;
    static constexpr double detectionSeconds = 10;
    static constexpr double recoverySeconds = 20;
    // The outage age at which the traffic is handed over.
    static constexpr double handoverSeconds = detectionSeconds + recoverySeconds;

    enum class Failure { proxyPath, probeTimeout, healthTarget, authentication, physicalNetwork };
    enum class Decision { retry, recoveryWindow, probeDegraded, disconnect };
    // A failure of the health target or of the local network speaks against no line.
    static constexpr bool blamesLine(Failure failure) noexcept {
        return failure != Failure::healthTarget && failure != Failure::physicalNetwork;
    }

    ConnectionHealthPolicy() = default;

    // Seconds allowed to the periodic probe of the active line.
    double periodicProbeTimeout() const noexcept { return probeTimeout; }

    // After a successful probe: the line is available again.
    void healthy() noexcept { unavailableSince.reset(); }

    // True once the current outage has lasted detection + recovery seconds.
    bool handoverDue(double now) const noexcept;

    // The decision after a failed probe that started at `since` and failed at `now`.
    Decision failed(Failure failure, bool proxyReadDuringProbe, double since, double now) noexcept;

    static Failure failure(const std::exception& error) noexcept;
    static Failure failure(const std::exception_ptr& error) noexcept;

    // The monotonic time at which the current outage began; absent while the line is available.
    std::optional<double> unavailableSince;
};

}  // namespace tovek
