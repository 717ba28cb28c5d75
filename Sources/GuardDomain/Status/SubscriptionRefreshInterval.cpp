#include "GuardDomain/Status/SubscriptionRefreshInterval.hpp"

namespace tovek {

std::optional<SubscriptionRefreshInterval> subscriptionRefreshInterval(int minutes) noexcept {
    for (auto interval : allSubscriptionRefreshIntervals) {
        if (rawValue(interval) == minutes) return interval;
    }
    return std::nullopt;
}

std::string_view title(SubscriptionRefreshInterval interval) noexcept {
    switch (interval) {
        case SubscriptionRefreshInterval::hourly:
            return "60 分钟";
        case SubscriptionRefreshInterval::sixHours:
            return "6 小时";
        case SubscriptionRefreshInterval::daily:
            return "24 小时";
    }
    return "";
}

}  // namespace tovek
