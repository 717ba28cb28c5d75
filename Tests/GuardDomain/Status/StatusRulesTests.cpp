#include <gtest/gtest.h>

#include "GuardDomain/Status/DesktopStatus.hpp"
#include "GuardDomain/Status/GuardButtonState.hpp"
#include "GuardDomain/Status/SubscriptionRefreshInterval.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"
#include "GuardDomain/Trace/CaseName.hpp"

using namespace tovek;

namespace {

constexpr TunnelPhase allTunnelPhases[] = {TunnelPhase::disconnected,  TunnelPhase::preparing,
                                           TunnelPhase::connecting,    TunnelPhase::connected,
                                           TunnelPhase::disconnecting, TunnelPhase::failed};
constexpr RuntimePhase allRuntimePhases[] = {RuntimePhase::starting, RuntimePhase::connected, RuntimePhase::recovering,
                                             RuntimePhase::stopped};

}  // namespace

TEST(TunnelPhase, OnlyTheThreeChangingPhasesAreBusy) {
    for (auto phase : allTunnelPhases) {
        const bool expected =
            phase == TunnelPhase::preparing || phase == TunnelPhase::connecting || phase == TunnelPhase::disconnecting;
        EXPECT_EQ(isBusy(phase), expected) << caseName(phase);
    }
}

// The full table: every application phase against every core phase.
TEST(DesktopStatus, ResolvesEveryPairOfPhases) {
    using D = DesktopStatus;
    // Rows in TunnelPhase order, columns starting, connected, recovering, stopped.
    const D expected[6][4] = {
        {D::disconnected, D::disconnected, D::disconnected, D::disconnected},
        {D::preparing, D::preparing, D::preparing, D::preparing},
        {D::connecting, D::connecting, D::recovering, D::connecting},
        {D::connecting, D::connected, D::recovering, D::connecting},
        {D::disconnecting, D::disconnecting, D::disconnecting, D::disconnecting},
        {D::failed, D::failed, D::failed, D::failed},
    };
    for (int p = 0; p < 6; ++p) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(resolveDesktopStatus(allTunnelPhases[p], allRuntimePhases[r]), expected[p][r])
                << caseName(allTunnelPhases[p]) << " / " << caseName(allRuntimePhases[r]);
        }
    }
}

TEST(DesktopStatus, TitlesInCaseOrder) {
    const std::pair<DesktopStatus, const char*> titles[] = {
        {DesktopStatus::disconnected, "未连接"}, {DesktopStatus::preparing, "准备中"},
        {DesktopStatus::connecting, "连接中"},   {DesktopStatus::connected, "已连接"},
        {DesktopStatus::recovering, "正在重连"}, {DesktopStatus::disconnecting, "正在断开"},
        {DesktopStatus::failed, "连接异常"},
    };
    for (const auto& [status, text] : titles)
        EXPECT_EQ(title(status), text) << caseName(status);
}

TEST(GuardButtonState, ResolvesEveryPairOfPhasesWithAndWithoutRulePreparation) {
    using B = GuardButtonState;
    // Rows in TunnelPhase order, columns starting, connected, recovering, stopped; without rule preparation.
    const B expected[6][4] = {
        {B::idle, B::idle, B::idle, B::idle},
        {B::connecting, B::connecting, B::connecting, B::connecting},
        {B::connecting, B::connecting, B::recovering, B::connecting},
        {B::connecting, B::active, B::connecting, B::connecting},
        {B::stopping, B::stopping, B::stopping, B::stopping},
        {B::idle, B::idle, B::idle, B::idle},
    };
    for (int p = 0; p < 6; ++p) {
        for (int r = 0; r < 4; ++r) {
            const auto phase = allTunnelPhases[p];
            const auto runtime = allRuntimePhases[r];
            EXPECT_EQ(resolveGuardButtonState(phase, runtime, false), expected[p][r])
                << caseName(phase) << " / " << caseName(runtime);
            // Rule preparation only shows where no other rule applies.
            const B withRules = expected[p][r] == B::idle ? B::preparing : expected[p][r];
            EXPECT_EQ(resolveGuardButtonState(phase, runtime, true), withRules)
                << caseName(phase) << " / " << caseName(runtime) << " preparing rules";
        }
    }
}

TEST(SubscriptionRefreshInterval, RawValuesTitlesAndUnknownMinutes) {
    ASSERT_EQ(allSubscriptionRefreshIntervals.size(), 3u);
    EXPECT_EQ(allSubscriptionRefreshIntervals[0], SubscriptionRefreshInterval::hourly);
    EXPECT_EQ(allSubscriptionRefreshIntervals[1], SubscriptionRefreshInterval::sixHours);
    EXPECT_EQ(allSubscriptionRefreshIntervals[2], SubscriptionRefreshInterval::daily);
    const std::tuple<int, SubscriptionRefreshInterval, const char*> rows[] = {
        {60, SubscriptionRefreshInterval::hourly, "60 分钟"},
        {360, SubscriptionRefreshInterval::sixHours, "6 小时"},
        {1440, SubscriptionRefreshInterval::daily, "24 小时"},
    };
    for (const auto& [minutes, interval, text] : rows) {
        EXPECT_EQ(rawValue(interval), minutes);
        EXPECT_EQ(subscriptionRefreshInterval(minutes), interval);
        EXPECT_EQ(title(interval), text);
    }
    for (int other : {0, 30, 59, 61, 720, 1441, -60}) {
        EXPECT_FALSE(subscriptionRefreshInterval(other).has_value()) << other;
    }
}
