#include "Platform/Encoding/Date.hpp"

#include <cmath>
#include <limits>

namespace tovek {

Date Date::now() noexcept { return fromTimePoint(std::chrono::system_clock::now()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point point) noexcept {
    // Split into whole seconds and the remainder so the sum loses no more than the final rounding.
    auto sinceEpoch = point.time_since_epoch();
    auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    double fraction = std::chrono::duration<double>(sinceEpoch - whole).count();
    double seconds = static_cast<double>(whole.count()) - referenceDateUnixSeconds;
    return Date(seconds + fraction);
}

std::chrono::system_clock::time_point Date::timePoint() const noexcept {
    using Clock = std::chrono::system_clock;
    using Ticks = Clock::duration;
    static_assert(Ticks::period::num == 1 && std::numeric_limits<Ticks::rep>::digits == 63);
    constexpr auto ticksPerSecond = static_cast<Ticks::rep>(Ticks::period::den);
    if (std::isnan(seconds_)) {
        return Clock::time_point{};
    }
    // Whole seconds and the fraction apart: the fraction of a present-day time keeps its full precision.
    double whole = std::floor(seconds_);
    double fraction = seconds_ - whole;
    double unixWhole = whole + referenceDateUnixSeconds;
    constexpr double limitSeconds = static_cast<double>(std::numeric_limits<Ticks::rep>::max() / ticksPerSecond) - 1;
    if (unixWhole > limitSeconds) {
        return Clock::time_point::max();
    }
    if (unixWhole < -limitSeconds) {
        return Clock::time_point::min();
    }
    auto ticks = static_cast<Ticks::rep>(unixWhole) * ticksPerSecond +
                 static_cast<Ticks::rep>(std::llround(fraction * static_cast<double>(ticksPerSecond)));
    return Clock::time_point(Ticks(ticks));
}

}  // namespace tovek
