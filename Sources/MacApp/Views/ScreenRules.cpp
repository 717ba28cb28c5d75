/*
 * Pure functions that turn plain input records into what the connection and login screens show;
 * they keep no state between calls. connectionLook works out the status word, the action area and
 * the enabled flags, and its button state and optional title are the values buttonLook takes to
 * choose wording, symbol and animation. loginLook asks loginSubmit whether submitting would do
 * anything, so the enabled flag and the action cannot disagree. The remaining functions choose
 * advice for a failure, split a headline text and clamp a fraction.
 */
#include "MacApp/Views/ScreenRules.hpp"

#include <cmath>

namespace tovek {

// ---- Connection screen ----

namespace {

// Recovery is tested before the phase: it runs under the connecting phase, which would otherwise
// read "正在连接".
std::string statusWord(const ConnectionInputs& in, bool recovering) {
    if (recovering) return in.requiresManualResume ? "连接需要处理" : "等待线路恢复";
    switch (in.phase) {
        case TunnelPhase::disconnected:
            return "尚未连接";
        case TunnelPhase::preparing:
            return "准备线路";
        case TunnelPhase::connecting:
            return "正在连接";
        case TunnelPhase::connected:
            return "守护已开启";
        case TunnelPhase::disconnecting:
            return "正在断开";
        case TunnelPhase::failed:
            return "连接未完成";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a phase is added.
    return "尚未连接";
}

bool settled(TunnelPhase phase) { return phase == TunnelPhase::disconnected || phase == TunnelPhase::failed; }

}  // namespace

ConnectionLook connectionLook(const ConnectionInputs& in) {
    ConnectionLook look;
    // Both conditions are needed: a recovering runtime under another phase gets the ordinary word
    // and the connect button.
    const bool recovering = in.phase == TunnelPhase::connecting && in.runtime == RuntimePhase::recovering;
    look.statusWord = statusWord(in, recovering);
    look.area = !recovering               ? ActionArea::connectButton
                : in.requiresManualResume ? ActionArea::issueActions
                                          : ActionArea::stopRecovery;
    look.button = resolveGuardButtonState(in.phase, in.runtime, in.connectionPreparing);
    // A preparing start counts as cancellable even while the phase is still disconnected, so the
    // title becomes "取消连接" and the button works without a selected line.
    const bool cancellable = in.connectionPreparing || isBusy(in.phase);
    if (in.phase != TunnelPhase::disconnecting && cancellable) look.buttonTitle = "取消连接";
    // Disconnecting comes first, so a teardown cannot be pressed even if connectionPreparing is
    // set. Cancelling and stopping ignore busy; only a new start needs a selected line and an idle
    // store.
    if (in.phase == TunnelPhase::disconnecting) {
        look.buttonEnabled = false;
    } else if (cancellable || in.phase == TunnelPhase::connected) {
        look.buttonEnabled = true;
    } else {
        look.buttonEnabled = in.hasSelected && !in.busy;
    }
    look.modeSwitchEnabled = settled(in.phase) && !in.busy;
    look.lineName = in.activeName.value_or("暂无可用线路");
    look.temporaryConnected = in.temporaryIsConnected;
    look.temporarySymbol = in.temporaryIsConnected ? "link.circle.fill" : "link.circle";
    // A lease without a connection reads as recovering; the exit label is used only once
    // connected.
    look.temporarySubtitle = in.temporaryIsConnected ? in.temporaryExitLabel.value_or("已连接")
                             : in.hasTemporaryLease  ? "正在恢复临时出口"
                                                     : "未启用";
    return look;
}

// ---- Connect button ----

ButtonLook buttonLook(GuardButtonState state, const std::optional<std::string>& title, bool reduceMotion) {
    ButtonLook look;
    bool working = false;
    switch (state) {
        case GuardButtonState::idle:
            look = {.title = "开启守护", .symbol = "arrow.right"};
            break;
        case GuardButtonState::preparing:
            look = {
                .title = "正在准备规则…", .indicator = ButtonIndicator::progress, .symbol = "shield.lefthalf.filled"};
            working = true;
            break;
        case GuardButtonState::connecting:
            look = {.title = "正在连接…", .indicator = ButtonIndicator::progress, .symbol = "shield.lefthalf.filled"};
            working = true;
            break;
        case GuardButtonState::stopping:
            look = {
                .title = "正在结束守护…", .indicator = ButtonIndicator::progress, .symbol = "shield.lefthalf.filled"};
            working = true;
            break;
        case GuardButtonState::active:
            look = {.title = "结束本次守护",
                    .indicator = ButtonIndicator::activeDot,
                    .symbol = "checkmark.shield.fill",
                    .largeSymbol = true,
                    .glow = true};
            break;
        // Recovering leaves working false, so it has neither ring nor timeline.
        case GuardButtonState::recovering:
            look = {.title = "正在恢复连接…", .symbol = "arrow.right"};
            break;
    }
    // Taken before the caller's title is applied below. Connecting with the title "取消连接" shows
    // that title but keeps "正在连接…" as accessibility value.
    look.accessibilityValue = state == GuardButtonState::active ? "守护已开启" : look.title;
    look.ring = working;
    look.timelineRunning = working && !reduceMotion;
    if (title) look.title = *title;
    return look;
}

double ringAngle(double seconds, bool reduceMotion) {
    if (reduceMotion) return 30;
    // fmod keeps the sign of its first argument, so negative times are shifted up: -0.5 becomes
    // 2.5 and gives 300 degrees, while 4.5 becomes 1.5 and gives 180.
    const double within = std::fmod(seconds, 3.0);
    return (within < 0 ? within + 3.0 : within) * 120.0;
}

// ---- Login screen ----

LoginLook loginLook(const LoginInputs& in) {
    LoginLook look;
    look.canSubmit = loginSubmit(in) != LoginSubmit::nothing;
    // Pending is tested before busy, so a state with both reads "同步线路" although loginSubmit then
    // returns nothing.
    look.buttonLabel = in.accountCataloguePending ? "同步线路" : in.busy ? "正在登录…" : "登录并继续";
    look.fieldsEnabled = !in.busy && !in.accountCataloguePending;
    look.resetBlockShown = in.localCredentialsUnavailable;
    return look;
}

LoginSubmit loginSubmit(const LoginInputs& in) {
    if (in.busy || in.localCredentialsUnavailable) return LoginSubmit::nothing;
    // Tested before the fields, which may be empty when only the catalogue is left to fetch.
    if (in.accountCataloguePending) return LoginSubmit::resumeCatalogue;
    // The store trims the e-mail (Unicode white space and line ends) and takes the password as typed.
    const bool filled = !QString::fromStdString(in.email).trimmed().isEmpty() && !in.password.empty();
    return filled ? LoginSubmit::signIn : LoginSubmit::nothing;
}

// ---- Connection issue actions ----

IssueAdvice issueAdvice(const std::optional<std::string>& lastFailure) {
    // An empty optional compares unequal to the text, so a missing failure gets the general
    // advice.
    if (lastFailure == "LOCAL_NETWORK_PERMISSION_REQUIRED") {
        return {"请在系统设置 → 隐私与安全 → 本地网络中允许托维访问，然后重试。", "local-network-permission-required"};
    }
    return {"请检查所选线路的配置和本机权限。", ""};
}

// ---- Traffic headline and allowance track ----

HeadlineParts splitHeadline(const QString& value) {
    qsizetype start = 0;
    while (start < value.size() && value.at(start).isSpace())
        ++start;
    // Empty or all-space input comes back unchanged as the figure.
    if (start == value.size()) return {value, std::nullopt};
    qsizetype end = start;
    while (end < value.size() && !value.at(end).isSpace())
        ++end;
    HeadlineParts parts{value.mid(start, end - start), std::nullopt};
    // The one separator is left out; what follows it, further white space included, is the unit.
    if (end < value.size() && end + 1 < value.size()) parts.unit = value.mid(end + 1);
    return parts;
}

std::optional<double> trackFraction(double fraction) {
    // NaN must be caught first: both comparisons below are false for it, so it would pass through
    // unclamped.
    if (std::isnan(fraction)) return std::nullopt;
    return fraction < 0 ? 0.0 : fraction > 1 ? 1.0 : fraction;
}

}  // namespace tovek
