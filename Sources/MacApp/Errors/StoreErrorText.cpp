/*
 * Turns a captured exception into one Chinese sentence by rethrowing it and letting the first
 * matching handler choose the words. Errors that bring their own description are passed through,
 * while network, vault and file failures go through the three switch tables and then through
 * coded(), which adds the bracketed code. Nothing is stored between calls.
 */
#include "MacApp/Errors/StoreErrorText.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

// An empty code leaves the text bare, so no empty pair of brackets appears. With "DECODE" the
// result is the text followed by （DECODE）.
std::string coded(std::string_view text, const std::string& code) {
    std::string out(text);
    if (!code.empty()) out += "（" + code + "）";
    return out;
}

// Several codes share one sentence, and a code without a case gets the general network text. The
// number that userText appends still tells them apart.
std::string_view urlText(long code) {
    switch (code) {
        case URLError::timedOut:
            return "网络请求超时，请稍后重试。";
        case URLError::cannotFindHost:
        case URLError::dnsLookupFailed:
            return "无法解析服务地址，请检查网络后重试。";
        case URLError::cannotConnectToHost:
            return "无法连接服务，请检查网络后重试。";
        case URLError::networkConnectionLost:
            return "网络连接中断，请稍后重试。";
        case URLError::notConnectedToInternet:
            return "当前没有可用的网络连接。";
        case URLError::secureConnectionFailed:
        case URLError::serverCertificateHasBadDate:
        case URLError::serverCertificateUntrusted:
        case URLError::serverCertificateHasUnknownRoot:
        case URLError::serverCertificateNotYetValid:
            return "服务的安全连接校验失败，已停止请求。";
        case URLError::badServerResponse:
        case URLError::cannotParseResponse:
        case URLError::cannotDecodeRawData:
        case URLError::cannotDecodeContentData:
            return "服务返回的数据无法识别，请稍后重试。";
        default:
            return "网络请求未完成，请稍后重试。";
    }
}

// The cases are this platform's errno macros, while the bracketed code shown beside the text comes
// from platform::darwinErrnoCode.
std::string_view fileText(int number) {
    switch (number) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return "本机存储空间不足，请清理后重试。";
        case EACCES:
        case EPERM:
        case EROFS:
            return "本机文件无法写入，请检查访问权限。";
        case ENOENT:
        case ENOTDIR:
            return "本机文件不存在或已被移动。";
        default:
            return "本机文件读写失败，请稍后重试。";
    }
}

std::string_view vaultText(AppCredentialError::Code code) {
    switch (code) {
        case AppCredentialError::Code::unavailable:
            return "本机登录信息暂时无法读写。";
        case AppCredentialError::Code::damaged:
            return "本机登录信息已损坏，请清除后重新登录。";
        case AppCredentialError::Code::invalidName:
        case AppCredentialError::Code::capacity:
            return "本机登录信息无法保存。";
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // text. This return covers a value outside the enumerators.
    return "本机登录信息无法保存。";
}

}  // namespace

std::string userText(const std::exception_ptr& error) noexcept {
    if (!error) return {};
    try {
        // Tested before the rethrow, or a cancellation whose type also matches a handler below
        // would be shown as that kind of failure.
        if (rt::isCancellation(error)) return "操作已取消。";
        try {
            // The first matching handler wins, so the order matters: filesystem_error derives from
            // system_error and stands before it, and std::exception has to stay behind the
            // specific types derived from it.
            std::rethrow_exception(error);
        } catch (const GuardError& failure) {
            return failure.localizedDescription();
        } catch (const EntranceDiscoveryFailure& failure) {
            return failure.localizedDescription();
        } catch (const EntranceFailure& failure) {
            return failure.localizedDescription();
        } catch (const URLError& failure) {
            return coded(urlText(failure.code), "URL_" + std::to_string(failure.code));
        } catch (const AppCredentialError& failure) {
            return coded(vaultText(failure.code()), failure.what());
        } catch (const std::filesystem::filesystem_error& failure) {
            return coded(fileText(failure.code().value()),
                         platform::darwinErrnoCode("FILE_POSIX_", failure.code().value()));
        } catch (const std::system_error& failure) {
            return coded(fileText(failure.code().value()),
                         platform::darwinErrnoCode("FILE_POSIX_", failure.code().value()));
        } catch (const json::DecodeError&) {
            return coded("数据格式无法识别，请稍后重试。", "DECODE");
        } catch (const MacError& failure) {
            return failure.errorDescription();
        } catch (const std::exception& failure) {
            return coded("操作未完成，请稍后重试。", failure.what());
        } catch (...) {
            return "操作未完成，请稍后重试。";
        }
    } catch (...) {
        // A throw from inside a handler, say while its text is being built, skips the sibling
        // handlers and lands here, as does one from isCancellation.
        return "操作未完成，请稍后重试。";
    }
}

}  // namespace tovek
