#pragma once

#include <chrono>
#include <compare>

namespace tovek {

// A point in time as seconds (fractions allowed) since the reference date 2001-01-01 00:00:00 UTC, which lies
// 978,307,200 seconds after the Unix epoch. This is also how a Date travels in JSON: a plain number of seconds.
class Date {
public:
    static constexpr double referenceDateUnixSeconds = 978'307'200.0;

    // The reference date itself.
    constexpr Date() noexcept = default;
    constexpr explicit Date(double secondsSinceReferenceDate) noexcept : seconds_(secondsSinceReferenceDate) {}

    static Date now() noexcept;
    // The year 1, the platform's distant past: what a date that was never set stands at.
    static constexpr Date distantPast() noexcept { return Date(-63'113'904'000.0); }
    static constexpr Date fromUnixSeconds(double unixSeconds) noexcept {
        return Date(unixSeconds - referenceDateUnixSeconds);
    }
    // Exact to the precision of a double (about a microsecond for present-day times).
    static Date fromTimePoint(std::chrono::system_clock::time_point point) noexcept;

    constexpr double secondsSinceReferenceDate() const noexcept { return seconds_; }
    constexpr double unixSeconds() const noexcept { return seconds_ + referenceDateUnixSeconds; }
    // Rounded to the clock's resolution; times outside the clock's range (about ±292 years around 1970 with
    // nanosecond ticks) saturate at its limits.
    std::chrono::system_clock::time_point timePoint() const noexcept;

    // Seconds from `earlier` to this date (negative when this date is before it).
    constexpr double secondsSince(Date earlier) const noexcept { return seconds_ - earlier.seconds_; }
    constexpr Date adding(double seconds) const noexcept { return Date(seconds_ + seconds); }

    friend constexpr bool operator==(Date, Date) noexcept = default;
    friend constexpr auto operator<=>(Date, Date) noexcept = default;

private:
    double seconds_ = 0;
};

}  // namespace tovek
