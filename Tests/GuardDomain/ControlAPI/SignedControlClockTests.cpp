// The signed clock on a manual clock: the 600 s and expiry limits, the newest-received rule, the nonce.

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/SignedControlClock.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testsupport::thrownCode;

const Date issued = Date::fromUnixSeconds(1'800'000'000);

TEST(SignedControlClock, AnswersForAtMost600SecondsAndNeverPastTheExpiry) {
    auto time = std::make_shared<rt::ManualClock>();
    SignedControlClock clock(time);
    EXPECT_EQ(thrownCode([&] { clock.now(); }), "expiredHealth");

    clock.install(issued, issued.adding(900), clock.instant());
    EXPECT_EQ(clock.now(), issued);
    time->advance(599'900ms);
    EXPECT_NEAR(clock.now().secondsSince(issued), 599.9, 1e-6);
    time->advance(100ms);
    EXPECT_EQ(thrownCode([&] { clock.now(); }), "expiredHealth");

    SignedControlClock short_(time);
    short_.install(issued, issued.adding(30), short_.instant());
    time->advance(29'999ms);
    EXPECT_NO_THROW(short_.now());
    time->advance(1ms);
    EXPECT_EQ(thrownCode([&] { short_.now(); }), "expiredHealth");
}

TEST(SignedControlClock, SleepCountsAndAnAnchorFromTheFutureIsRefused) {
    auto time = std::make_shared<rt::ManualClock>();
    SignedControlClock clock(time);
    clock.install(issued, issued.adding(900), clock.instant());
    time->advanceWhileAsleep(300s);
    EXPECT_NEAR(clock.now().secondsSince(issued), 300, 1e-6);

    SignedControlClock ahead(time);
    ahead.install(issued, issued.adding(900), ahead.instant() + 1s);
    EXPECT_EQ(thrownCode([&] { ahead.now(); }), "expiredHealth");
}

TEST(SignedControlClock, TheAnswerReceivedLastKeepsTheAnchor) {
    auto time = std::make_shared<rt::ManualClock>();
    SignedControlClock clock(time);
    rt::Instant first = clock.instant();
    time->advance(2s);
    rt::Instant second = clock.instant();
    EXPECT_TRUE(clock.install(issued.adding(100), issued.adding(700), second));
    EXPECT_FALSE(clock.install(issued, issued.adding(600), first)) << "a slower challenge finished later";
    EXPECT_EQ(clock.now(), issued.adding(100));
    EXPECT_TRUE(clock.install(issued.adding(50), issued.adding(700), second)) << "the same instant replaces";
    EXPECT_EQ(clock.now(), issued.adding(50));
}

TEST(SignedControlClock, NonceIsSixtyFourLowerCaseHexDigits) {
    std::string a = SignedControlClock::nonce();
    std::string b = SignedControlClock::nonce();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovek
