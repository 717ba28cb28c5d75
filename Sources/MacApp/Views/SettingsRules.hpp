#pragma once

// What the settings and security pages show, decided from plain state records: the connection preferences'
// TUN status line and the disable rules of its two switches and of the failover menu, the failover policies'
// labels and explanations, the verification code's filter and the resend count-down. No Qt object and no store:
// the settings view models feed these from the store and the tunnel controller, so each rule is a table test.
//
//     ConnectionSettingsLook look = connectionSettingsLook({.phase = TunnelPhase::connected, .tunEnabled = true});
//     look.tunStatus;            // "已开启 · 接管系统流量"
//     resendLabel(resendWait(nextSend, now));   // "获取验证码" or "12s 后重发"

#include <optional>
#include <string>
#include <string_view>

#include "GuardDomain/Plan/ConnectionPolicy.hpp"
#include "GuardDomain/Status/RuntimePhase.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

// ---- Connection preferences ----

struct ConnectionSettingsInputs {
    TunnelPhase phase = TunnelPhase::disconnected;
    RuntimePhase runtime = RuntimePhase::stopped;
    std::optional<bool> runtimeTun;  // the core's own word on TUN capture
    bool tunEnabled = false;
    bool systemProxyEnabled = false;
    bool tunChanging = false;
    bool connectionPreparing = false;
    bool busy = false;
};

struct ConnectionSettingsLook {
    std::string tunStatus;
    bool tunDisabled = false;
    bool proxyDisabled = false;
    bool policyMenuEnabled = false;
};

ConnectionSettingsLook connectionSettingsLook(const ConnectionSettingsInputs& in);

// The notice shown after choosing a failover policy (its label is reconnectModeTitle).
std::string_view reconnectExplanation(ReconnectMode mode);

// ---- Security flow components ----

// The code field keeps the ASCII digits of `text`, in order, and at most the first six.
std::string filteredCode(std::string_view text);

// Whole seconds from `now` to `nextSend`, rounded up (negative once it has passed). An absent `nextSend` is the
// distant past (never a minimum time point, which a subtraction would overflow).
long long resendWait(std::optional<rt::Instant> nextSend, rt::Instant now);
// "获取验证码" below one second, else "<n>s 后重发".
std::string resendLabel(long long wait);
bool resendEnabled(long long wait, bool busy);

}  // namespace tovek
