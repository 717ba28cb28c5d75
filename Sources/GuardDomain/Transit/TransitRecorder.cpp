#include "GuardDomain/Transit/TransitRecorder.hpp"

#include <algorithm>

#include "GuardDomain/Trace/CaseName.hpp"
#include "Platform/Saturating.hpp"

namespace tovek {

namespace {

std::size_t slot(TransitMetric metric) noexcept { return static_cast<std::size_t>(metric); }

std::int64_t clampCount(std::int64_t count) noexcept {
    return std::clamp<std::int64_t>(count, 0, TransitRecorder::limit);
}

}  // namespace

std::int64_t TransitSnapshot::count(TransitMetric metric) const {
    auto found = counts.find(std::string(caseName(metric)));
    return found == counts.end() ? 0 : found->second;
}

TransitRecorder::TransitRecorder(RoutingMode mode, std::string transport)
    : mode_(mode), transport_(std::move(transport)) {}

void TransitRecorder::add(TransitMetric metric, std::int64_t count) noexcept {
    const std::int64_t amount = clampCount(count);
    std::lock_guard guard(lock_);
    auto& total = counts_[slot(metric)];
    total = addSaturating(total, amount);
}

void TransitRecorder::add(std::initializer_list<Count> counts) noexcept {
    std::lock_guard guard(lock_);
    for (const auto& [metric, count] : counts) {
        auto& total = counts_[slot(metric)];
        total = addSaturating(total, clampCount(count));
    }
}

void TransitRecorder::flows(std::int64_t tcp, std::int64_t udp, std::int64_t dns) noexcept {
    tcp = clampCount(tcp);
    udp = clampCount(udp);
    dns = clampCount(dns);
    std::lock_guard guard(lock_);
    counts_[slot(TransitMetric::activeTCP)] = tcp;
    counts_[slot(TransitMetric::activeUDP)] = udp;
    counts_[slot(TransitMetric::activeDNS)] = dns;
    auto& peak = counts_[slot(TransitMetric::peakFlows)];
    peak = std::max(peak, std::min(tcp + udp + dns, limit));
}

std::int64_t TransitRecorder::count(TransitMetric metric) const noexcept {
    std::lock_guard guard(lock_);
    return counts_[slot(metric)];
}

TransitSnapshot TransitRecorder::snapshot() const {
    std::array<std::int64_t, transitMetricCount> copy;
    {
        std::lock_guard guard(lock_);
        copy = counts_;
    }
    TransitSnapshot result{mode_, transport_, {}};
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<TransitMetric>>(
        [&](auto e) { result.counts.emplace(e.name, copy[slot(e.value)]); });
    return result;
}

}  // namespace tovek
