#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "GuardDomain/Plan/RoutingMode.hpp"
#include "GuardDomain/Transit/TransitMetric.hpp"
#include "GuardDomain/Transit/TransitSnapshot.hpp"

namespace tovek {

// The counters of one engine or one local proxy. Shared by reference between the flows that count and the
// host that reports; every member is safe from any thread.
class TransitRecorder {
    // Locked: every member under lock_.
public:
    // A single addition never adds more than this. Totals saturate at the largest signed 64-bit value, so byte
    // counters of a long session keep counting past any per-call bound.
    static constexpr std::int64_t limit = 1'000'000'000;
    using Count = std::pair<TransitMetric, std::int64_t>;

    // All counters start at 0.
    TransitRecorder(RoutingMode mode, std::string transport);
    TransitRecorder(const TransitRecorder&) = delete;
    TransitRecorder& operator=(const TransitRecorder&) = delete;

    // An engine's label: `rules` for the route mode "rules", `global` for every other text.
    static RoutingMode modeOfRoute(std::string_view routeMode) noexcept {
        return routeMode == "rules" ? RoutingMode::rules : RoutingMode::global;
    }

    RoutingMode mode() const noexcept { return mode_; }
    const std::string& transport() const noexcept { return transport_; }

    // Adds `count`, clamped to 0 … limit; the total saturates.
    void add(TransitMetric metric, std::int64_t count) noexcept;
    // Adds several counts, each as above, under one lock (a packet's counters in one visit).
    void add(std::initializer_list<Count> counts) noexcept;
    // Sets the active-flow gauges and raises peakFlows to their sum when the sum is larger.
    void flows(std::int64_t tcp, std::int64_t udp, std::int64_t dns) noexcept;

    std::int64_t count(TransitMetric metric) const noexcept;
    // Every counter, zeros included, so readers never meet a missing key.
    TransitSnapshot snapshot() const;

private:
    const RoutingMode mode_;
    const std::string transport_;
    mutable std::mutex lock_;
    std::array<std::int64_t, transitMetricCount> counts_{};
};

}  // namespace tovek
