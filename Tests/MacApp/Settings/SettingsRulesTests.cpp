// The settings pages' rules as tables of state records: the TUN status line and the two switches' and the
// failover menu's enable rules over (phase, runtime phase, flags); the code filter and the resend count-down.

#include <gtest/gtest.h>

#include "MacApp/Views/SettingsRules.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

TEST(SettingsRules, TheTunStatusLineAndTheEnableRulesFollowPhaseRuntimeAndFlags) {
    // One row of inputs and the full look expected for them. A field the row leaves out keeps the
    // default of ConnectionSettingsInputs, so the idle row is the defaults alone.
    struct Case {
        const char* what;
        ConnectionSettingsInputs in;
        const char* status;
        bool tunDisabled;
        bool proxyDisabled;
        bool menuEnabled;
    };
    using P = TunnelPhase;
    using R = RuntimePhase;
    // Recovering counts only when the phase is connecting and the runtime phase is recovering
    // together. Then the status follows runtimeTun, not the stored switch, with an absent value
    // read as not capturing, and TUN stays enabled while the proxy is disabled. The menu is open
    // only when idle or failed and not busy; a running preparation disables both switches but
    // leaves an idle menu open.
    const std::vector<Case> cases{
        {"idle", {}, "独立开关；全部关闭时停止连接", false, false, true},
        {"failed", {.phase = P::failed}, "独立开关；全部关闭时停止连接", false, false, true},
        {"connected, TUN on",
         {.phase = P::connected, .runtime = R::connected, .tunEnabled = true},
         "已开启 · 接管系统流量",
         false,
         false,
         false},
        {"connected, proxy only",
         {.phase = P::connected, .runtime = R::connected, .systemProxyEnabled = true},
         "已关闭 · 系统代理继续工作",
         false,
         false,
         false},
        {"connected, both off", {.phase = P::connected, .runtime = R::connected}, "已关闭", false, false, false},
        {"recovering, the core still captures (the switch is off)",
         {.phase = P::connecting, .runtime = R::recovering, .runtimeTun = true, .systemProxyEnabled = true},
         "等待恢复 · TUN 仍在接管流量",
         false,
         true,
         false},
        {"recovering, the core does not capture",
         {.phase = P::connecting, .runtime = R::recovering, .runtimeTun = false, .tunEnabled = true},
         "等待恢复 · 暂未通过 TUN 接管流量",
         false,
         true,
         false},
        {"recovering, the core says nothing of TUN",
         {.phase = P::connecting, .runtime = R::recovering},
         "等待恢复 · 暂未通过 TUN 接管流量",
         false,
         true,
         false},
        {"recovering seen only by the core (not connecting)",
         {.phase = P::connected, .runtime = R::recovering, .runtimeTun = true, .tunEnabled = true},
         "已开启 · 接管系统流量",
         false,
         false,
         false},
        {"connecting",
         {.phase = P::connecting, .runtime = R::starting},
         "独立开关；全部关闭时停止连接",
         true,
         true,
         false},
        {"preparing", {.phase = P::preparing}, "独立开关；全部关闭时停止连接", true, true, false},
        {"preparing while the core recovers",
         {.phase = P::preparing, .runtime = R::recovering},
         "独立开关；全部关闭时停止连接",
         true,
         true,
         false},
        {"disconnecting", {.phase = P::disconnecting}, "独立开关；全部关闭时停止连接", true, true, false},
        {"a mode change applies",
         {.phase = P::connected, .tunEnabled = true, .tunChanging = true},
         "已开启 · 接管系统流量",
         true,
         true,
         false},
        {"a preparation runs", {.connectionPreparing = true}, "独立开关；全部关闭时停止连接", true, true, true},
        {"recovering with a preparation",
         {.phase = P::connecting, .runtime = R::recovering, .connectionPreparing = true},
         "等待恢复 · 暂未通过 TUN 接管流量",
         true,
         true,
         false},
        {"busy", {.busy = true}, "独立开关；全部关闭时停止连接", true, true, false},
        {"busy after a failure", {.phase = P::failed, .busy = true}, "独立开关；全部关闭时停止连接", true, true, false},
    };
    for (const auto& c : cases) {
        // Puts the row's name into every failure message below, as the checks themselves look
        // alike for all rows.
        SCOPED_TRACE(c.what);
        const auto look = connectionSettingsLook(c.in);
        EXPECT_EQ(look.tunStatus, c.status);
        EXPECT_EQ(look.tunDisabled, c.tunDisabled);
        EXPECT_EQ(look.proxyDisabled, c.proxyDisabled);
        EXPECT_EQ(look.policyMenuEnabled, c.menuEnabled);
    }
}

TEST(SettingsRules, EachPolicysExplanationSaysItTakesEffectAtTheNextConnection) {
    // Runs over the full list of modes, so a mode added to it is held to the same ending.
    for (ReconnectMode mode : allReconnectModes) {
        EXPECT_TRUE(reconnectExplanation(mode).ends_with("设置下次连接生效。")) << reconnectModeTitle(mode);
    }
    // The one text compared in full: its last clause follows a comma rather than a full stop, and
    // the ending rule must accept that too.
    EXPECT_EQ(reconnectExplanation(ReconnectMode::off), "固定当前节点。新请求会继续尝试这条线路，设置下次连接生效。");
}

TEST(SettingsRules, TheCodeFieldKeepsAtMostSixAsciiDigits) {
    // Filtering comes before the cut to six: "123 456" has seven characters but keeps all six
    // digits, while "12345678" loses its last two. A full-width digit takes three bytes in UTF-8,
    // none of them in the ASCII range, so nothing of it is left.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"", ""},
        {"123456", "123456"},
        {"1234567", "123456"},           // a seventh digit
        {"123 456", "123456"},           // a pasted code with a space
        {"12345678", "123456"},          // eight pasted digits
        {"a1b2-c3.", "123"},             // letters and punctuation vanish
        {"１２３４５６", ""},            // full-width digits
        {"٣٤٥", ""},                     // another script's digits
        {"12\n34\r\n56\t7", "123456"},   // line breaks
        {"验证码：654321。", "654321"},  // a pasted sentence
    };
    for (const auto& [typed, kept] : cases)
        EXPECT_EQ(filteredCode(typed), kept) << typed;
}

TEST(SettingsRules, TheResendCountDownRoundsUpAndOpensWithinASecondOfItsPoint) {
    // Both points are on the monotonic clock. The row a day in the past lands at 1000 - 86400 =
    // -85400 s, so a point below the clock's zero is covered as well.
    const rt::Instant now{rt::ClockKind::monotonic, 1000s};
    struct Case {
        const char* what;
        std::optional<rt::Instant> nextSend;
        bool busy;
        const char* label;
        bool enabled;
    };
    // Part seconds round up: 59.2 s reads 60 and 0.5 s reads 1, so the label never shows 0 while
    // the button is still closed. A wait of zero or less brings back the plain label. Busy only
    // closes the button; a running count-down stays readable.
    const std::vector<Case> cases{
        {"never sent", std::nullopt, false, "获取验证码", true},
        {"just sent", now + 60s, false, "60s 后重发", false},
        {"59.2 s left", now + 59200ms, false, "60s 后重发", false},
        {"half a second left", now + 500ms, false, "1s 后重发", false},
        {"exactly now", now, false, "获取验证码", true},
        {"passed", now - 3s, false, "获取验证码", true},
        {"passed a day ago", now - 86400s, false, "获取验证码", true},
        {"busy with no wait", std::nullopt, true, "获取验证码", false},
        {"busy and waiting", now + 5s, true, "5s 后重发", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The label and the enable rule share this one number, so they cannot disagree about
        // whether the wait is over.
        const long long wait = resendWait(c.nextSend, now);
        EXPECT_EQ(resendLabel(wait), c.label);
        EXPECT_EQ(resendEnabled(wait, c.busy), c.enabled);
    }
    // Here the point is 0.5 s past, and -0.5 rounds up to 0, which already opens the button.
    EXPECT_EQ(resendWait(now + 500ms, now + 1s), 0) << "one tick after half a second ahead";
    // Rounding goes up below zero too: -1.5 becomes -1, not -2.
    EXPECT_EQ(resendWait(now - 1500ms, now), -1);
}

}  // namespace
}  // namespace tovek
