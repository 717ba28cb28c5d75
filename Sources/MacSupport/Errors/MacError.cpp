#include "MacSupport/Errors/MacError.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tovek {

namespace {

struct CodeText {
    std::string_view code;
    std::string_view text;
};

constexpr std::string_view developmentText = "无法启动本机开发连接组件，请检查开发授权后重试。";

constexpr std::array<CodeText, 10> exactTexts{{
    {"DEVELOPMENT_COMMAND_UNAVAILABLE", developmentText},
    {"DEVELOPMENT_HELPER_LAUNCH_FAILED", developmentText},
    {"DEVELOPMENT_HELPER_SYNC_FAILED", developmentText},
    {"DEVELOPMENT_HELPER_MISSING_NO_PROMPT", developmentText},
    {"ADMIN_CANCELLED", "已取消管理员授权。可再次开启守护并授权。"},
    {"ADMIN_AUTHORIZATION_FAILED", "未获得管理员授权，请确认权限后重试。"},
    {"HELPER_APPROVAL_REQUIRED",
     "请在系统设置 → 通用 → 登录项与扩展中，允许托维的后台组件。只需授权一次；未授权前不会建立连接。"},
    {"HELPER_MISSING", "连接组件不可用，请从应用程序目录重新打开托维。"},
    {"HELPER_NOT_AUTHORIZED", "本机策略不允许当前用户开启守护。请在本机当前登录的桌面会话中打开托维，或请管理员授权。"},
    {"CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK",
     "无法识别本机的网络接口。请检查小火箭或其他 VPN 是否同时开启。如果已开启，请关闭后重试。"},
}};

constexpr std::string_view gatewayText = "未能通过供应商网关建立临时线路，请稍后重试。";
constexpr std::string_view healthText = "暂时无法从当前线路验证出口，请稍后重试。";

// First match wins, in this order.
constexpr std::array<CodeText, 7> suffixTexts{{
    {"TEMPORARY_GATEWAY_AUTH", "供应商拒绝了这笔订单的连接凭据，请刷新「我的临时 IP」。"},
    {"TEMPORARY_EXIT_CHANGED", "供应商返回的出口与订单 IP 不一致，本次切换已取消。"},
    {"TEMPORARY_GATEWAY_UNREACHABLE", gatewayText},
    {"TEMPORARY_GATEWAY_REJECTED", gatewayText},
    {"HEALTH_TARGET", healthText},
    {"HEALTH_TARGET_TIMEOUT", healthText},
    {"LOCAL_NETWORK_PERMISSION_REQUIRED",
     "请在系统设置 → 隐私与安全 → 本地网络中，允许托维访问本地网络，然后重新连接。"},
}};

std::string_view kindName(MacError::Kind kind) {
    switch (kind) {
        case MacError::Kind::invalid:
            return "invalid";
        case MacError::Kind::system:
            return "system";
        case MacError::Kind::disconnected:
            return "disconnected";
        case MacError::Kind::timeout:
            return "timeout";
    }
    return "unknown";
}

}  // namespace

MacError::MacError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {
    what_ = "MacError." + std::string(kindName(kind_));
    if (!code_.empty()) what_ += "(" + code_ + ")";
}

std::string MacError::errorDescription() const {
    switch (kind_) {
        case Kind::invalid:
            return "本地连接资料无效，请重新同步。";
        case Kind::disconnected:
            return "本地核心已退出，网络接管已停止。";
        case Kind::timeout:
            return "本地核心响应超时，请重试。";
        case Kind::system:
            break;
    }
    for (const CodeText& entry : exactTexts) {
        if (code_ == entry.code) return std::string(entry.text);
    }
    for (const CodeText& entry : suffixTexts) {
        if (std::string_view(code_).ends_with(entry.code)) return std::string(entry.text);
    }
    return "本地核心未能完成操作（" + code_ + "）。";
}

std::string MacError::traceCode() const {
    switch (kind_) {
        case Kind::disconnected:
            return "IPC_DISCONNECTED";
        case Kind::timeout:
            return "TIMEOUT";
        case Kind::invalid:
        case Kind::system:
            break;
    }
    return code_;
}

}  // namespace tovek
