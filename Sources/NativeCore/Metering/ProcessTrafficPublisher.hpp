#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"

namespace tovek {

// What per-process usage each reply to the application carries: the last snapshot again until the application
// confirms its id, else the rows whose cumulative totals changed since they were last confirmed, 32 a reply in
// key order, resuming after the last row sent and wrapping round. The reply to stop or disconnect carries every
// changed row the meter can hold. Used from the core host's executor only; no lock.
class ProcessTrafficPublisher {
    // Confined to the core host's strand.
public:
    struct Key {
        std::string owner;
        std::int64_t bucket = 0;
        // Owner in byte order of its UTF-8 (Unicode scalar order), then bucket.
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    static constexpr std::size_t pageRows = 32;
    // Every row a meter can hold: its cells (the programs, "other" and the unknown owner) × their buckets.
    static constexpr std::size_t finalPageRows = (ProcessTrafficMeter::cellLimit + 2) * ProcessTrafficCell::bucketLimit;

    // `current` is the meter's whole snapshot (its id is ignored); `ack` the id the application confirmed;
    // `final` for the reply to stop and disconnect. Always returns a snapshot, possibly without rows.
    ProcessUsageSnapshot publish(const ProcessUsageSnapshot& current, const std::optional<Uuid>& ack, bool final);

private:
    std::map<Key, std::pair<std::int64_t, std::int64_t>> acknowledged_;
    std::optional<ProcessUsageSnapshot> pending_;
    std::optional<Key> cursor_;
};

}  // namespace tovek
