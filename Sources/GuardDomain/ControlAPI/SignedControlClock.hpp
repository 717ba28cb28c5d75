#pragma once

// The control API's clock: the signed issue time of the last verified gateway challenge plus the time elapsed
// since its answer arrived, on the continuous clock (which counts machine sleep). It answers for at most 600 s
// after that answer and never past the document's expiry; after that every reader fails until the next
// challenge installs a new anchor. One per ControlAPI, shared with its main session's trust.
//
//     SignedControlClock clock(runtime.sharedTimeSource());
//     rt::Instant sent = clock.instant();  … verified answer arrives …  clock.install(issued, expires,
//     clock.instant()); Date signedNow = clock.now();        // throws GuardError expiredHealth without a fresh anchor

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Encoding/Date.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

class SignedControlClock {
    // Locked: the anchor under lock_; the time source is constant.
public:
    explicit SignedControlClock(std::shared_ptr<const rt::TimeSource> time);

    // The current signed time. Throws GuardError expiredHealth with no anchor, an anchor received 600 s or more
    // ago (or in the future), or a time at or past the anchor document's expiry. Any thread, outside tasks too.
    Date now() const;

    // The current instant of the clock's continuous clock: what install() compares.
    rt::Instant instant() const;

    // Installs the anchor of a verified challenge answer received at `received`, unless the stored anchor was
    // received later (a slower challenge that finished after a newer one keeps the newer one). Returns whether
    // it was installed.
    bool install(Date issued, Date expires, rt::Instant received);

    // 64 lower-case hexadecimal characters from 32 secure random bytes. Throws GuardError invalidHealth when the
    // random source fails.
    static std::string nonce();

    static constexpr double anchorLifetime = 600;  // seconds

private:
    struct Anchor {
        Date issued;
        Date expires;
        rt::Instant received;
    };
    std::shared_ptr<const rt::TimeSource> time_;
    mutable std::mutex lock_;
    std::optional<Anchor> anchor_;
};

}  // namespace tovek
