#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardError.hpp"

using tovek::GuardError;

TEST(GuardError, FailureCodesFollowTheCaseOrder) {
    struct Case {
        GuardError error;
        const char* code;
        const char* label;
    };
    const Case cases[] = {
        {GuardError::untrustedOrigin(), "OSCODE_2", "UNTRUSTED_ORIGIN"},
        {GuardError::invalidHealth(), "OSCODE_3", "INVALID_HEALTH"},
        {GuardError::expiredHealth(), "OSCODE_4", "EXPIRED_HEALTH"},
        {GuardError::rollback(), "OSCODE_5", "ROLLBACK"},
        {GuardError::invalidProfile(), "INVALID_PROFILE", "INVALID_PROFILE"},
        {GuardError::invalidCredentials(), "OSCODE_7", "INVALID_CREDENTIALS"},
        {GuardError::sessionExpired(), "OSCODE_8", "SESSION_EXPIRED"},
        {GuardError::busy(), "OSCODE_9", "BUSY"},
        {GuardError::missingRules(), "OSCODE_10", "MISSING_RULES"},
        {GuardError::healthNotYetValid(), "OSCODE_11", "HEALTH_NOT_YET_VALID"},
        {GuardError::profileOriginMismatch(), "OSCODE_12", "PROFILE_ORIGIN_MISMATCH"},
        {GuardError::unsupportedProtocol("VLESS security"), "UNSUPPORTED_PROTOCOL", "UNSUPPORTED_PROTOCOL"},
        {GuardError::server("HY2_NOT_AUTHENTICATED"), "HY2_NOT_AUTHENTICATED", "HY2_NOT_AUTHENTICATED"},
        {GuardError::server("直连网络检测超时"), "OPERATION_FAILED", "OPERATION_FAILED"},
        {GuardError::server("lower_case"), "OPERATION_FAILED", "OPERATION_FAILED"},
        {GuardError::server(std::string(97, 'A')), "OPERATION_FAILED", "OPERATION_FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.failureCode(), c.code) << GuardError::caseName(c.error.kind());
        EXPECT_EQ(c.error.caseLabel(), c.label) << GuardError::caseName(c.error.kind());
    }
    EXPECT_EQ(GuardError::server(std::string(96, 'A')).failureCode(), std::string(96, 'A'));
}

TEST(GuardError, UserTextsAreChinese) {
    EXPECT_EQ(GuardError::server("TLS_RECORD").localizedDescription(), "服务暂不可用（TLS_RECORD）。");
    EXPECT_EQ(GuardError::server("直连网络检测超时").localizedDescription(), "服务暂不可用（直连网络检测超时）。");
    EXPECT_EQ(GuardError::unsupportedProtocol("VLESS encryption").localizedDescription(),
              "该线路暂不支持：VLESS encryption");
    EXPECT_EQ(GuardError::invalidProfile().localizedDescription(), "线路资料不完整，请重新同步。");
    EXPECT_EQ(GuardError::busy().localizedDescription(), "正在处理连接，请稍候。");
    EXPECT_EQ(GuardError::sessionExpired().localizedDescription(), "登录已失效，请重新登录。");
    EXPECT_NE(GuardError::server("LOCAL_NETWORK_PERMISSION_REQUIRED").localizedDescription().find("本地网络"),
              std::string::npos);
    // Every case has a text of its own.
    for (int k = 2; k <= 12; ++k) {
        EXPECT_FALSE(GuardError(static_cast<GuardError::Kind>(k)).localizedDescription().empty());
    }
}

TEST(GuardError, EqualityIsCaseAndPayloadAndCauseIsKept) {
    EXPECT_EQ(GuardError::server("DNS_TIMEOUT"), GuardError::server("DNS_TIMEOUT"));
    EXPECT_FALSE(GuardError::server("DNS_TIMEOUT") == GuardError::server("DNS_RESPONSE"));
    EXPECT_FALSE(GuardError::busy() == GuardError::missingRules());
    auto withCause = GuardError::server("CONNECT_POSIX_61", {tovek::PlatformCause::Domain::posix, 61});
    EXPECT_EQ(withCause, GuardError::server("CONNECT_POSIX_61"));
    ASSERT_TRUE(withCause.cause().has_value());
    EXPECT_EQ(withCause.cause()->number, 61);
    try {
        throw GuardError::missingRules();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "OSCODE_10");
    }
}
