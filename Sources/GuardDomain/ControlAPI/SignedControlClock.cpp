#include "GuardDomain/ControlAPI/SignedControlClock.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek {

SignedControlClock::SignedControlClock(std::shared_ptr<const rt::TimeSource> time) : time_(std::move(time)) {}

rt::Instant SignedControlClock::instant() const { return time_->now(rt::ClockKind::continuous); }

Date SignedControlClock::now() const {
    std::optional<Anchor> anchor;
    {
        std::lock_guard guard(lock_);
        anchor = anchor_;
    }
    if (!anchor) throw GuardError::expiredHealth();
    rt::Duration elapsed = instant() - anchor->received;
    double seconds = std::chrono::duration<double>(elapsed).count();
    if (elapsed.count() < 0 || seconds >= anchorLifetime) throw GuardError::expiredHealth();
    Date signedNow = anchor->issued.adding(seconds);
    if (!(signedNow < anchor->expires)) throw GuardError::expiredHealth();
    return signedNow;
}

bool SignedControlClock::install(Date issued, Date expires, rt::Instant received) {
    std::lock_guard guard(lock_);
    if (anchor_ && anchor_->received > received) return false;
    anchor_ = Anchor{issued, expires, received};
    return true;
}

std::string SignedControlClock::nonce() {
    Bytes bytes;
    try {
        bytes = crypto::randomBytes(32);
    } catch (const std::exception&) {
        throw GuardError::invalidHealth();
    }
    return hexString(bytes);
}

}  // namespace tovek
