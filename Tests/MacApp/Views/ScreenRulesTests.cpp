// What the screens show, as tables of state records: the connection screen's status word, action area, connect
// button and routing-mode switch; the temporary card's three looks; the connect button's six states with and
// without reduce motion; the login screen's five states; the recovery advice; the headline split and the track's
// fraction.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MacApp/Views/ScreenRules.hpp"

namespace tovek {
namespace {

using P = TunnelPhase;
using R = RuntimePhase;
using B = GuardButtonState;

// The word and the button come from different sources. With the tunnel connected and the core
// still starting, the word already says connected while the button stays at connecting; it becomes
// active only when the core is connected as well. A recovering core overrides the phase for the
// word, the area and the button.
TEST(ScreenRules, TheConnectionScreenFollowsTheTunnelPhaseTheCoreAndTheStore) {
    struct Case {
        const char* what;
        // Designated initializers have to follow the order in which ConnectionInputs declares its
        // fields. Fields left out keep their defaults, so each row shows just what matters to it.
        ConnectionInputs in;
        const char* word;
        ActionArea area;
        B button;
        // No value means the button keeps the title of its state. The cancel title appears while
        // rules are prepared, while the line is prepared or connecting, and during recovery, when
        // a press would call the attempt off.
        std::optional<std::string> title;
        // From idle or failed, starting needs a selected line and a store that is not busy.
        // Cancelling or ending a running connection needs neither, so those rows stay enabled
        // without a line; disconnecting disables the button.
        bool enabled;
        // The mode can change only while the tunnel is idle or failed and the store is not busy.
        // Preparing the rules still counts as idle here, so the switch stays on in that row.
        bool modeSwitch;
    };
    const auto connect = ActionArea::connectButton;
    // A manual resume counts only while the core recovers: there it turns the stop-recovery area
    // into the issue actions and changes the word. The last row sets the same flag on a healthy
    // connection and nothing changes.
    const std::vector<Case> cases{
        {"idle with a line", {.hasSelected = true}, "尚未连接", connect, B::idle, std::nullopt, true, true},
        {"idle without a line", {}, "尚未连接", connect, B::idle, std::nullopt, false, true},
        {"idle while busy",
         {.busy = true, .hasSelected = true},
         "尚未连接",
         connect,
         B::idle,
         std::nullopt,
         false,
         false},
        {"rules prepared before the start",
         {.connectionPreparing = true},
         "尚未连接",
         connect,
         B::preparing,
         "取消连接",
         true,
         true},
        {"preparing", {.phase = P::preparing}, "准备线路", connect, B::connecting, "取消连接", true, false},
        {"connecting",
         {.phase = P::connecting, .runtime = R::starting},
         "正在连接",
         connect,
         B::connecting,
         "取消连接",
         true,
         false},
        {"connected, the core not yet",
         {.phase = P::connected, .runtime = R::starting},
         "守护已开启",
         connect,
         B::connecting,
         std::nullopt,
         true,
         false},
        {"connected",
         {.phase = P::connected, .runtime = R::connected},
         "守护已开启",
         connect,
         B::active,
         std::nullopt,
         true,
         false},
        {"disconnecting",
         {.phase = P::disconnecting, .runtime = R::connected},
         "正在断开",
         connect,
         B::stopping,
         std::nullopt,
         false,
         false},
        {"failed", {.phase = P::failed, .hasSelected = true}, "连接未完成", connect, B::idle, std::nullopt, true, true},
        {"failed while busy",
         {.phase = P::failed, .busy = true, .hasSelected = true},
         "连接未完成",
         connect,
         B::idle,
         std::nullopt,
         false,
         false},
        {"recovering",
         {.phase = P::connecting, .runtime = R::recovering},
         "等待线路恢复",
         ActionArea::stopRecovery,
         B::recovering,
         "取消连接",
         true,
         false},
        {"recovering, waiting for the user",
         {.phase = P::connecting, .runtime = R::recovering, .requiresManualResume = true},
         "连接需要处理",
         ActionArea::issueActions,
         B::recovering,
         "取消连接",
         true,
         false},
        {"a manual resume outside recovery",
         {.phase = P::connected, .runtime = R::connected, .requiresManualResume = true},
         "守护已开启",
         connect,
         B::active,
         std::nullopt,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectionLook look = connectionLook(c.in);
        EXPECT_EQ(look.statusWord, c.word);
        EXPECT_EQ(look.area, c.area);
        EXPECT_EQ(look.button, c.button);
        EXPECT_EQ(look.buttonTitle, c.title);
        EXPECT_EQ(look.buttonEnabled, c.enabled);
        EXPECT_EQ(look.modeSwitchEnabled, c.modeSwitch);
    }
}

TEST(ScreenRules, TheLineRowAndTheTemporaryCardNameWhatCarriesTheTraffic) {
    struct Case {
        const char* what;
        // The lease and the connection are separate flags. No lease reads as not enabled, a lease
        // alone as being restored, and both together as connected, with the exit's label as the
        // subtitle when there is one.
        ConnectionInputs in;
        const char* line;
        bool connected;
        const char* symbol;
        const char* subtitle;
    };
    // The line name depends only on activeName. In the unnamed row the card is connected, yet the
    // line row still shows its placeholder.
    const std::vector<Case> cases{
        {"nothing", {}, "暂无可用线路", false, "link.circle", "未启用"},
        {"a line, no lease", {.activeName = "香港 1"}, "香港 1", false, "link.circle", "未启用"},
        {"a lease not yet carrying",
         {.hasTemporaryLease = true},
         "暂无可用线路",
         false,
         "link.circle",
         "正在恢复临时出口"},
        {"the exit carries, unnamed",
         {.temporaryIsConnected = true, .hasTemporaryLease = true},
         "暂无可用线路",
         true,
         "link.circle.fill",
         "已连接"},
        {"the exit carries, named",
         {.activeName = "临时 1",
          .temporaryIsConnected = true,
          .hasTemporaryLease = true,
          .temporaryExitLabel = "东京 · 203.0.113.7"},
         "临时 1",
         true,
         "link.circle.fill",
         "东京 · 203.0.113.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectionLook look = connectionLook(c.in);
        EXPECT_EQ(look.lineName, c.line);
        EXPECT_EQ(look.temporaryConnected, c.connected);
        EXPECT_EQ(look.temporarySymbol, c.symbol);
        EXPECT_EQ(look.temporarySubtitle, c.subtitle);
    }
}

TEST(ScreenRules, TheConnectButtonDrawsEachOfItsSixStates) {
    struct Case {
        // Preparing, connecting and stopping share one look, with the progress indicator, the
        // shield and the ring, and differ only in their text. Recovering is drawn like idle apart
        // from its words.
        B state;
        const char* title;
        ButtonIndicator indicator;
        const char* symbol;
        bool large;
        // The value read out describes the state, while the title names the action. They part only
        // in the active state, where the title offers to end the session and the value says that
        // it is on.
        const char* value;
        bool ring;
        bool glow;
    };
    const std::vector<Case> cases{
        {B::idle, "开启守护", ButtonIndicator::none, "arrow.right", false, "开启守护", false, false},
        {B::preparing, "正在准备规则…", ButtonIndicator::progress, "shield.lefthalf.filled", false, "正在准备规则…",
         true, false},
        {B::connecting, "正在连接…", ButtonIndicator::progress, "shield.lefthalf.filled", false, "正在连接…", true,
         false},
        {B::stopping, "正在结束守护…", ButtonIndicator::progress, "shield.lefthalf.filled", false, "正在结束守护…",
         true, false},
        {B::active, "结束本次守护", ButtonIndicator::activeDot, "checkmark.shield.fill", true, "守护已开启", false,
         true},
        {B::recovering, "正在恢复连接…", ButtonIndicator::none, "arrow.right", false, "正在恢复连接…", false, false},
    };
    // Each state is drawn with and without reduce motion against the same expectations, so the
    // setting may change nothing but the timeline.
    for (const auto& c : cases) {
        for (bool reduceMotion : {false, true}) {
            SCOPED_TRACE(std::string(c.title) + (reduceMotion ? " with reduce motion" : ""));
            const ButtonLook look = buttonLook(c.state, std::nullopt, reduceMotion);
            EXPECT_EQ(look.title, c.title);
            EXPECT_EQ(look.indicator, c.indicator);
            EXPECT_EQ(look.symbol, c.symbol);
            EXPECT_EQ(look.largeSymbol, c.large);
            EXPECT_EQ(look.accessibilityValue, c.value);
            EXPECT_EQ(look.ring, c.ring) << "the ring stays, fixed, with reduce motion";
            EXPECT_EQ(look.glow, c.glow);
            // The timeline is what makes the ring move, so it runs only where a ring is drawn and
            // motion is allowed. Connecting has it running normally and stopped with reduce
            // motion; idle never runs it.
            EXPECT_EQ(look.timelineRunning, c.ring && !reduceMotion) << "only working states redraw";
            // A caller title replaces the title, never the value read out.
            const ButtonLook titled = buttonLook(c.state, std::string("取消连接"), reduceMotion);
            EXPECT_EQ(titled.title, "取消连接");
            EXPECT_EQ(titled.accessibilityValue, c.value);
        }
    }
}

TEST(ScreenRules, TheRingTurnsOnceEveryThreeSecondsAndStandsAtThirtyDegreesWithReduceMotion) {
    // A turn in three seconds is 120 degrees a second, so 0.75 s gives 90. The angle wraps at a
    // full turn: 3 s would be 360 and reads 0, and 4.5 s would be 540 and reads 180.
    const std::vector<std::pair<double, double>> turns{{0, 0}, {0.75, 90}, {1.5, 180}, {3, 0}, {4.5, 180}};
    for (const auto& [seconds, degrees] : turns) {
        EXPECT_DOUBLE_EQ(ringAngle(seconds, false), degrees) << seconds;
        // With reduce motion the time is ignored, so the same angle has to come out for each of
        // the seconds in the table.
        EXPECT_DOUBLE_EQ(ringAngle(seconds, true), 30) << seconds;
    }
}

TEST(ScreenRules, TheLoginScreenHasFiveStates) {
    struct Case {
        const char* what;
        // The address is judged after trimming Unicode white space, so an ideographic space and a
        // no-break space together count as empty. The password is taken as it is: two spaces are a
        // password.
        LoginInputs in;
        bool canSubmit;
        const char* label;
        // The fields are locked while the store is busy or a catalogue is pending. An unreadable
        // vault alone leaves them open, although nothing typed can be submitted.
        bool fields;
        bool reset;
        // What a press does. It has to agree with canSubmit: in each row the button is enabled
        // exactly when the action is not "nothing".
        LoginSubmit submit;
    };
    // The combined rows fix which state wins. An unreadable vault blocks both the sign-in and the
    // catalogue retry and shows the reset block even while busy. A pending catalogue decides the
    // label, so it keeps its own text during loading instead of the signing-in one.
    const std::vector<Case> cases{
        {"nothing typed", {}, false, "登录并继续", true, false, LoginSubmit::nothing},
        {"both typed", {.email = "a@b.cn", .password = "pw"}, true, "登录并继续", true, false, LoginSubmit::signIn},
        {"an address of spaces",
         {.email = "  \n", .password = "pw"},
         false,
         "登录并继续",
         true,
         false,
         LoginSubmit::nothing},
        {"an address of wide spaces",
         {.email = "\u3000\u00a0", .password = "pw"},
         false,
         "登录并继续",
         true,
         false,
         LoginSubmit::nothing},
        {"an address in spaces",
         {.email = "  a@b.cn \n", .password = "pw"},
         true,
         "登录并继续",
         true,
         false,
         LoginSubmit::signIn},
        {"a password of spaces",
         {.email = "a@b.cn", .password = "  "},
         true,
         "登录并继续",
         true,
         false,
         LoginSubmit::signIn},
        {"no password", {.email = "a@b.cn"}, false, "登录并继续", true, false, LoginSubmit::nothing},
        {"busy",
         {.busy = true, .email = "a@b.cn", .password = "pw"},
         false,
         "正在登录…",
         false,
         false,
         LoginSubmit::nothing},
        {"catalogue pending",
         {.accountCataloguePending = true},
         true,
         "同步线路",
         false,
         false,
         LoginSubmit::resumeCatalogue},
        {"catalogue loading",
         {.busy = true, .accountCataloguePending = true},
         false,
         "同步线路",
         false,
         false,
         LoginSubmit::nothing},
        {"vault unreadable",
         {.localCredentialsUnavailable = true, .email = "a@b.cn", .password = "pw"},
         false,
         "登录并继续",
         true,
         true,
         LoginSubmit::nothing},
        {"vault unreadable while busy",
         {.busy = true, .localCredentialsUnavailable = true},
         false,
         "正在登录…",
         false,
         true,
         LoginSubmit::nothing},
        {"vault unreadable, catalogue pending",
         {.localCredentialsUnavailable = true, .accountCataloguePending = true},
         false,
         "同步线路",
         false,
         true,
         LoginSubmit::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoginLook look = loginLook(c.in);
        EXPECT_EQ(look.canSubmit, c.canSubmit);
        EXPECT_EQ(look.buttonLabel, c.label);
        EXPECT_EQ(look.fieldsEnabled, c.fields);
        EXPECT_EQ(look.resetBlockShown, c.reset);
        // The action is computed from the same inputs by a separate function, so a new condition
        // has to go into both, or the button and its effect would drift apart.
        EXPECT_EQ(loginSubmit(c.in), c.submit);
    }
}

TEST(ScreenRules, TheAdviceNamesTheLocalNetworkPermissionOnlyForItsExactCode) {
    const std::string local = "请在系统设置 → 隐私与安全 → 本地网络中允许托维访问，然后重试。";
    const std::string generic = "请检查所选线路的配置和本机权限。";
    // The code is compared whole and with case. Lower case, a prefix or one trailing space is
    // enough to fall back to the general advice, as does having no code at all.
    const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases{
        {std::nullopt, generic, ""},
        {"LOCAL_NETWORK_PERMISSION_REQUIRED", local, "local-network-permission-required"},
        {"local_network_permission_required", generic, ""},
        {"X_LOCAL_NETWORK_PERMISSION_REQUIRED", generic, ""},
        {"LOCAL_NETWORK_PERMISSION_REQUIRED ", generic, ""},
        {"TUN_OPEN", generic, ""},
    };
    for (const auto& [failure, text, identifier] : cases) {
        SCOPED_TRACE(failure.value_or("none"));
        EXPECT_EQ(issueAdvice(failure).text, text);
        // Only the specific advice carries an identifier; the general one leaves it empty.
        EXPECT_EQ(issueAdvice(failure).identifier, identifier);
    }
    // Either flag alone is enough to disable the retry, and it is offered only when both are
    // false.
    EXPECT_TRUE(retryEnabled(false, false));
    EXPECT_FALSE(retryEnabled(true, false));
    EXPECT_FALSE(retryEnabled(false, true));
}

TEST(ScreenRules, TheHeadlineSplitsAtTheFirstUnicodeWhiteSpaceAfterTheFigure) {
    // Leading white space is skipped, then the first white space ends the figure and just that one
    // character is dropped: "1  MB" gives "1" and " MB", and "1 024 MB" gives "1" and "024 MB". A
    // text with nothing but spaces comes back unchanged as the figure.
    const std::vector<std::tuple<QString, QString, std::optional<QString>>> cases{
        {"12.5 GB", "12.5", "GB"},
        {"980", "980", std::nullopt},
        {"1 024 MB", "1", "024 MB"},
        {"1  MB", "1", " MB"},
        {" 5 GB", "5", "GB"},
        {"", "", std::nullopt},
        {"   ", "   ", std::nullopt},
        {"5 ", "5", std::nullopt},
        {QString::fromUtf8("12.5\u00a0GB"), "12.5", "GB"},
        {QString::fromUtf8("12.5\u202fGB"), "12.5", "GB"},
        {QString::fromUtf8("12.5\u3000GB"), "12.5", "GB"},
        {QString::fromUtf8("\u3000980\tKB"), "980", "KB"},
        {QString::fromUtf8("7\u2009TB"), "7", "TB"},
    };
    for (const auto& [value, figure, unit] : cases) {
        SCOPED_TRACE(value.toStdString());
        const HeadlineParts parts = splitHeadline(value);
        EXPECT_EQ(parts.figure, figure);
        EXPECT_EQ(parts.unit, unit);
    }
}

TEST(ScreenRules, TheTrackClampsItsFractionAndTakesNaNAsIndeterminate) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values are held within 0 to 1, so 1.7 and infinity both fill the track and negative ones
    // leave it empty. NaN compares false with both limits and could slip through a plain clamp, so
    // it needs its own case and yields no fraction.
    const std::vector<std::pair<double, std::optional<double>>> cases{
        {0.25, 0.25}, {0, 0.0},   {1, 1.0},    {-0.5, 0.0},
        {1.7, 1.0},   {inf, 1.0}, {-inf, 0.0}, {std::nan(""), std::nullopt},
    };
    for (const auto& [fraction, fill] : cases) {
        // The optionals are compared exactly, which works because a fraction inside the range
        // passes through unchanged and the others land on 0 or 1.
        EXPECT_EQ(trackFraction(fraction), fill) << fraction;
    }
}

}  // namespace
}  // namespace tovek
