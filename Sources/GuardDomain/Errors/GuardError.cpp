#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

constexpr std::string_view kLocalNetworkCode = "LOCAL_NETWORK_PERMISSION_REQUIRED";

std::string upperSnake(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back('_');
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        }
    }
    return out;
}

}  // namespace

bool isWireCode(std::string_view text) noexcept {
    if (text.empty() || text.size() > 96) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

GuardError::GuardError(Kind kind) : GuardError(kind, std::string()) {}

GuardError::GuardError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
    what_ = failureCode();
    if (!payload_.empty() && kind_ != Kind::server) what_ += ": " + payload_;
}

std::string_view GuardError::caseName(Kind kind) noexcept {
    switch (kind) {
        case Kind::unsupportedProtocol:
            return "unsupportedProtocol";
        case Kind::server:
            return "server";
        case Kind::untrustedOrigin:
            return "untrustedOrigin";
        case Kind::invalidHealth:
            return "invalidHealth";
        case Kind::expiredHealth:
            return "expiredHealth";
        case Kind::rollback:
            return "rollback";
        case Kind::invalidProfile:
            return "invalidProfile";
        case Kind::invalidCredentials:
            return "invalidCredentials";
        case Kind::sessionExpired:
            return "sessionExpired";
        case Kind::busy:
            return "busy";
        case Kind::missingRules:
            return "missingRules";
        case Kind::healthNotYetValid:
            return "healthNotYetValid";
        case Kind::profileOriginMismatch:
            return "profileOriginMismatch";
    }
    return "server";
}

std::string GuardError::failureCode() const {
    switch (kind_) {
        case Kind::invalidProfile:
            return "INVALID_PROFILE";
        case Kind::unsupportedProtocol:
            return "UNSUPPORTED_PROTOCOL";
        case Kind::server:
            return isWireCode(payload_) ? payload_ : "OPERATION_FAILED";
        default:
            return "OSCODE_" + std::to_string(bridgedCode());
    }
}

std::string GuardError::caseLabel() const {
    if (kind_ == Kind::server) return failureCode();
    return upperSnake(caseName(kind_));
}

std::string GuardError::localizedDescription() const {
    switch (kind_) {
        case Kind::unsupportedProtocol:
            return "该线路暂不支持：" + payload_;
        case Kind::server:
            if (payload_ == kLocalNetworkCode) {
                return "请在系统设置 → 隐私与安全 → 本地网络中，允许托维访问本地网络，然后重新连接。";
            }
            return "服务暂不可用（" + payload_ + "）。";
        case Kind::untrustedOrigin:
            return "服务入口返回的身份与预期不符，已拒绝使用该入口。";
        case Kind::invalidHealth:
            return "服务入口的身份或签名校验失败，已拒绝使用该入口。";
        case Kind::expiredHealth:
            return "服务入口的验证凭证已过期，请稍后重试。";
        case Kind::rollback:
            return "服务入口版本低于本机已验证的版本，已拒绝回退，请稍后重试。";
        case Kind::invalidProfile:
            return "线路资料不完整，请重新同步。";
        case Kind::invalidCredentials:
            return "邮箱或密码错误，请重新输入。";
        case Kind::sessionExpired:
            return "登录已失效，请重新登录。";
        case Kind::busy:
            return "正在处理连接，请稍候。";
        case Kind::missingRules:
            return "分流规则未就绪，请先在「国内分流规则」中下载规则。";
        case Kind::healthNotYetValid:
            return "服务入口的验证凭证尚未生效，请稍后重试。";
        case Kind::profileOriginMismatch:
            return "线路订阅地址与已验证的服务入口不一致，已拒绝使用。";
    }
    return "服务暂不可用（" + payload_ + "）。";
}

}  // namespace tovek
