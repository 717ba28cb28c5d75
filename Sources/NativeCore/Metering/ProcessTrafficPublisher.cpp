/*
 * Turns the meter's cumulative rows into pages of changes and holds each page until its id comes
 * back. A confirmed page becomes the baseline in acknowledged_, the next call compares current
 * rows with that baseline, and cursor_ carries the position in key order between pages.
 */
#include "NativeCore/Metering/ProcessTrafficPublisher.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace tovek {

ProcessUsageSnapshot ProcessTrafficPublisher::publish(const ProcessUsageSnapshot& current,
                                                      const std::optional<Uuid>& ack, bool final) {
    // An id other than the pending page's changes nothing, so a late or repeated confirmation
    // cannot move the baseline.
    if (pending_ && ack && *ack == pending_->id) {
        for (const auto& row : pending_->totals) {
            acknowledged_[Key{row.owner, row.bucket}] = {row.upload, row.download};
        }
        pending_.reset();
    }
    // A final call builds anew instead: unconfirmed rows still differ from the baseline, so those
    // still in current are included again.
    if (pending_ && !final) {
        return *pending_;
    }

    std::set<Key> present;
    for (const auto& row : current.totals) {
        present.insert(Key{row.owner, row.bucket});
    }
    // Baselines of rows gone from current are dropped, which keeps the map from growing with old
    // buckets.
    std::erase_if(acknowledged_, [&](const auto& entry) { return !present.contains(entry.first); });

    std::vector<const ProcessTrafficTotal*> changed;
    for (const auto& row : current.totals) {
        auto found = acknowledged_.find(Key{row.owner, row.bucket});
        const bool differs = found != acknowledged_.end()
                                 ? found->second != std::pair<std::int64_t, std::int64_t>{row.upload, row.download}
                                 : row.upload > 0 || row.download > 0;
        if (differs) {
            changed.push_back(&row);
        }
    }
    auto keyOf = [](const ProcessTrafficTotal* row) { return Key{row->owner, row->bucket}; };
    std::stable_sort(changed.begin(), changed.end(), [&](auto a, auto b) { return keyOf(a) < keyOf(b); });
    // With changed keys A, B, C, D and the cursor at B, the order becomes C, D, A, B, so busy
    // early keys cannot starve later ones.
    if (!final && cursor_) {
        auto after =
            std::partition_point(changed.begin(), changed.end(), [&](auto row) { return !(*cursor_ < keyOf(row)); });
        std::rotate(changed.begin(), after, changed.end());
    }
    const std::size_t size = std::min(changed.size(), final ? finalPageRows : pageRows);
    ProcessUsageSnapshot result{Uuid::random(), current.session, {}};
    result.totals.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        result.totals.push_back(*changed[i]);
    }
    if (size > 0) {
        cursor_ = keyOf(changed[size - 1]);
    }
    pending_ = result;
    return result;
}

}  // namespace tovek
