#pragma once

// What the screens show, decided from plain state records: the connection screen (status word, action area, the
// connect button's state, title and enabled flag, the routing-mode switch, the temporary card), the connect
// button's look in each of its six states, the login screen's five states, the advice of a recovery that waits for
// the user, and the two number components (the traffic headline's split, the allowance track's fraction). No Qt
// object and no store: the view models feed these from the store and the tunnel controller, and QML only lays the
// results out, so every rule is tested as a table without a display.
//
//     ConnectionLook look = connectionLook({.phase = TunnelPhase::connected, .runtime = RuntimePhase::connected});
//     look.statusWord;           // "守护已开启"
//     buttonLook(look.button, look.buttonTitle, false).accessibilityValue;   // "守护已开启"

#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QString>

#include "GuardDomain/Status/GuardButtonState.hpp"
#include "GuardDomain/Status/RuntimePhase.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"

namespace tovek {

// ---- Connection screen ----

struct ConnectionInputs {
    TunnelPhase phase = TunnelPhase::disconnected;
    RuntimePhase runtime = RuntimePhase::stopped;
    bool requiresManualResume = false;  // the runtime's explicit true
    bool connectionPreparing = false;
    bool busy = false;
    bool hasSelected = false;  // the store has a line a start would use
    std::optional<std::string> activeName;
    bool temporaryIsConnected = false;
    bool hasTemporaryLease = false;
    std::optional<std::string> temporaryExitLabel;
};

// Which controls stand in the card's action area.
enum class ActionArea { connectButton, issueActions, stopRecovery };

struct ConnectionLook {
    std::string statusWord;
    ActionArea area = ActionArea::connectButton;
    GuardButtonState button = GuardButtonState::idle;
    std::optional<std::string> buttonTitle;  // "取消连接" while a start can still be cancelled
    bool buttonEnabled = false;
    bool modeSwitchEnabled = false;
    std::string lineName;  // the line row's name
    bool temporaryConnected = false;
    std::string temporarySymbol;  // "link.circle.fill" or "link.circle"
    std::string temporarySubtitle;
};

ConnectionLook connectionLook(const ConnectionInputs& in);
// The screen is wide (card and side column side by side) from 840 points on.
constexpr double connectionWideWidth = 840;
constexpr double connectionSideColumnWidth = 354;

// ---- Connect button ----

enum class ButtonIndicator { none, progress, activeDot };

struct ButtonLook {
    std::string title;
    ButtonIndicator indicator = ButtonIndicator::none;
    std::string symbol;
    bool largeSymbol = false;  // title-2 instead of title-3
    std::string accessibilityValue;
    bool ring = false;  // the turning amber ring of the working states
    bool glow = false;  // the mint outline and shadow of the active state
    bool timelineRunning = false;
};

// A caller title replaces the state's own title, never the accessibility value.
ButtonLook buttonLook(GuardButtonState state, const std::optional<std::string>& title, bool reduceMotion);
// The ring's start angle in degrees, clockwise from the top: fixed at 30 with reduce motion, else one turn every
// three seconds of `seconds`.
double ringAngle(double seconds, bool reduceMotion);
// The redraw rate of a working state.
constexpr int buttonFramesPerSecond = 24;

// ---- Login screen ----

struct LoginInputs {
    bool busy = false;
    bool localCredentialsUnavailable = false;
    bool accountCataloguePending = false;
    std::string email;  // as typed
    std::string password;
};

enum class LoginSubmit { nothing, resumeCatalogue, signIn };

struct LoginLook {
    bool canSubmit = false;
    std::string buttonLabel;
    bool fieldsEnabled = true;
    bool resetBlockShown = false;
};

LoginLook loginLook(const LoginInputs& in);
// What the main button or Return does in this state.
LoginSubmit loginSubmit(const LoginInputs& in);

// ---- Connection issue actions ----

struct IssueAdvice {
    std::string text;
    std::string identifier;  // empty for none
};

IssueAdvice issueAdvice(const std::optional<std::string>& lastFailure);
constexpr bool retryEnabled(bool restoringGuard, bool busy) noexcept { return !restoringGuard && !busy; }

// ---- Traffic headline and allowance track ----

struct HeadlineParts {
    QString figure;
    std::optional<QString> unit;
};

// Splits at the first white space after the figure (any Unicode white space: number formatters put U+00A0,
// U+202F or U+3000 before units); white space before the figure is skipped, the unit keeps what follows the one
// separator.
HeadlineParts splitHeadline(const QString& value);
// The track's fill: the fraction clamped to 0…1; absent (indeterminate) for NaN.
std::optional<double> trackFraction(double fraction);

}  // namespace tovek
