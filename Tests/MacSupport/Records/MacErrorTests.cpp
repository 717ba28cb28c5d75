#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacSupport/Errors/MacError.hpp"

using namespace tovek;

namespace {

struct TextCase {
    MacError error;
    std::string text;
};

}  // namespace

TEST(MacError, UserTextsByCaseExactCodeAndSuffix) {
    const std::string generic = "本地连接资料无效，请重新同步。";
    const std::string gateway = "未能通过供应商网关建立临时线路，请稍后重试。";
    const std::string health = "暂时无法从当前线路验证出口，请稍后重试。";
    const std::string development = "无法启动本机开发连接组件，请检查开发授权后重试。";
    const std::vector<TextCase> cases{
        // invalid never looks its code up, whatever it is.
        {MacError::invalid("FRAME_SIZE"), generic},
        {MacError::invalid("HELPER_MISSING"), generic},
        {MacError::disconnected(), "本地核心已退出，网络接管已停止。"},
        {MacError::timeout(), "本地核心响应超时，请重试。"},
        // Exact codes.
        {MacError::system("DEVELOPMENT_COMMAND_UNAVAILABLE"), development},
        {MacError::system("DEVELOPMENT_HELPER_LAUNCH_FAILED"), development},
        {MacError::system("DEVELOPMENT_HELPER_SYNC_FAILED"), development},
        {MacError::system("DEVELOPMENT_HELPER_MISSING_NO_PROMPT"), development},
        {MacError::system("ADMIN_CANCELLED"), "已取消管理员授权。可再次开启守护并授权。"},
        {MacError::system("ADMIN_AUTHORIZATION_FAILED"), "未获得管理员授权，请确认权限后重试。"},
        {MacError::system("HELPER_APPROVAL_REQUIRED"),
         "请在系统设置 → 通用 → 登录项与扩展中，允许托维的后台组件。只需授权一次；未授权前不会建立连接。"},
        {MacError::system("HELPER_MISSING"), "连接组件不可用，请从应用程序目录重新打开托维。"},
        {MacError::system("CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK"),
         "无法识别本机的网络接口。请检查小火箭或其他 VPN 是否同时开启。如果已开启，请关闭后重试。"},
        // Endings, also behind a prefix; an exact code behind a prefix is not one.
        {MacError::system("CORE_START_FAILED_TEMPORARY_GATEWAY_AUTH"),
         "供应商拒绝了这笔订单的连接凭据，请刷新「我的临时 IP」。"},
        {MacError::system("TEMPORARY_EXIT_CHANGED"), "供应商返回的出口与订单 IP 不一致，本次切换已取消。"},
        {MacError::system("CORE_OPERATION_FAILED_TEMPORARY_GATEWAY_UNREACHABLE"), gateway},
        {MacError::system("TEMPORARY_GATEWAY_REJECTED"), gateway},
        {MacError::system("CORE_OPERATION_FAILED_HEALTH_TARGET"), health},
        {MacError::system("HEALTH_TARGET_TIMEOUT"), health},
        {MacError::system("CORE_START_FAILED_LOCAL_NETWORK_PERMISSION_REQUIRED"),
         "请在系统设置 → 隐私与安全 → 本地网络中，允许托维访问本地网络，然后重新连接。"},
        {MacError::system("CORE_START_FAILED_HELPER_MISSING"),
         "本地核心未能完成操作（CORE_START_FAILED_HELPER_MISSING）。"},
        {MacError::system("HEALTH_TARGET_X"), "本地核心未能完成操作（HEALTH_TARGET_X）。"},
        {MacError::system(""), "本地核心未能完成操作（）。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.errorDescription(), c.text) << c.error.what();
}

TEST(MacError, TraceCodesEqualityAndClassification) {
    EXPECT_EQ(MacError::disconnected().traceCode(), "IPC_DISCONNECTED");
    EXPECT_EQ(MacError::timeout().traceCode(), "TIMEOUT");
    EXPECT_EQ(MacError::invalid("IPC_IDENTITY").traceCode(), "IPC_IDENTITY");
    EXPECT_EQ(MacError::system("ADMIN_CANCELLED").traceCode(), "ADMIN_CANCELLED");

    EXPECT_EQ(MacError::invalid("A"), MacError::invalid("A"));
    EXPECT_NE(MacError::invalid("A"), MacError::system("A"));
    EXPECT_NE(MacError::invalid("A"), MacError::invalid("B"));
    EXPECT_EQ(MacError::timeout(), MacError::timeout());

    // Traces classify it through its trace code: a time-out as a time-out, the rest as failed with the code.
    TraceClassification timeout = TraceCause::classify(MacError::timeout());
    EXPECT_EQ(timeout.outcome, TraceOutcome::timeout);
    TraceClassification identity = TraceCause::classify(MacError::invalid("IPC_IDENTITY"));
    EXPECT_EQ(identity.outcome, TraceOutcome::failed);
    EXPECT_EQ(identity.cause.domain, TraceDomain::generic);
    EXPECT_EQ(identity.cause.label, "IPC_IDENTITY");
}
