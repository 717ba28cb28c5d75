/*
 * Maps plain state values to the texts and enable flags of the connection panel and the code row.
 * The functions keep no state, so the same inputs give the same result, and the resend wait
 * computed by resendWait feeds both resendLabel and resendEnabled.
 */
#include "MacApp/Views/SettingsRules.hpp"

namespace tovek {

ConnectionSettingsLook connectionSettingsLook(const ConnectionSettingsInputs& in) {
    const bool recovering = in.phase == TunnelPhase::connecting && in.runtime == RuntimePhase::recovering;
    ConnectionSettingsLook look;
    // An empty runtimeTun does not equal true, so a core that has not reported reads as not
    // capturing.
    if (recovering) {
        // While the core recovers, the line tells what the utun device still does, not what the switch says.
        look.tunStatus = in.runtimeTun == true ? "等待恢复 · TUN 仍在接管流量" : "等待恢复 · 暂未通过 TUN 接管流量";
    } else if (in.phase == TunnelPhase::connected) {
        look.tunStatus = in.tunEnabled           ? "已开启 · 接管系统流量"
                         : in.systemProxyEnabled ? "已关闭 · 系统代理继续工作"
                                                 : "已关闭";
    } else {
        look.tunStatus = "独立开关；全部关闭时停止连接";
    }
    const bool common = in.tunChanging || in.connectionPreparing || in.busy || in.phase == TunnelPhase::disconnecting;
    const bool settingUp = in.phase == TunnelPhase::preparing || in.phase == TunnelPhase::connecting;
    // Recovery also has phase connecting, so settingUp holds. The exception keeps the TUN switch
    // usable then, while the proxy switch stays disabled.
    look.tunDisabled = common || (settingUp && !recovering);
    look.proxyDisabled = common || settingUp;
    look.policyMenuEnabled = !in.busy && (in.phase == TunnelPhase::disconnected || in.phase == TunnelPhase::failed);
    return look;
}

std::string_view reconnectExplanation(ReconnectMode mode) {
    switch (mode) {
        case ReconnectMode::off:
            return "固定当前节点。新请求会继续尝试这条线路，设置下次连接生效。";
        case ReconnectMode::lowestLatency:
            return "线路失效时，使用全局候选中首先验证可用的线路。设置下次连接生效。";
        case ReconnectMode::sameGroup:
            return "线路失效时，测量并重连同一分组中的可用线路；未分组不跨组。设置下次连接生效。";
    }
    return {};
}

std::string filteredCode(std::string_view text) {
    std::string code;
    // Works on bytes: those of a multi-byte UTF-8 character are never '0' to '9', so full-width
    // digits are dropped. "12a3 45678" gives "123456".
    for (char c : text) {
        if (code.size() == 6) break;
        if (c >= '0' && c <= '9') code.push_back(c);
    }
    return code;
}

long long resendWait(std::optional<rt::Instant> nextSend, rt::Instant now) {
    if (!nextSend) return -1;
    // Exact in integer nanoseconds: a ceiling of whole seconds, negative once the point has passed.
    const auto left = (*nextSend - now).count();
    constexpr long long second = 1'000'000'000;
    // 11.2 s left gives 12, exactly 11 s gives 11; 2.5 s past gives -2.
    return left > 0 ? (left + second - 1) / second : -((-left) / second);
}

std::string resendLabel(long long wait) {
    // Same bound as resendEnabled, so label and button change on the same tick.
    return wait < 1 ? std::string("获取验证码") : std::to_string(wait) + "s 后重发";
}

bool resendEnabled(long long wait, bool busy) { return wait < 1 && !busy; }

}  // namespace tovek
