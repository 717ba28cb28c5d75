/*
 * Reduces caught errors to comparable failure kinds and merges those of a whole discovery into one
 * reportable error. classify picks the kind; sort position, transience and texts then derive from
 * kind and status alone. EntranceDiscoveryFailure uses equality to drop duplicates and operator<
 * to order the rest, then builds its text from the result. A new kind needs an entry in the
 * switches over kind_, or it falls through to their default or trailing return.
 */
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// Tests the known error types in turn and returns a kind, which converts to a failure with status
// 0. An error that already is an EntranceFailure is returned unchanged, which is the only way http
// comes out of here with its status, since no table entry yields that kind.
EntranceFailure EntranceFailure::classify(const std::exception& error) noexcept {
    if (const auto* failure = dynamic_cast<const EntranceFailure*>(&error)) return *failure;
    if (const auto* guard = dynamic_cast<const GuardError*>(&error)) {
        switch (guard->kind()) {
            case GuardError::Kind::untrustedOrigin:
                return Kind::identity;
            case GuardError::Kind::invalidHealth:
                return Kind::signature;
            case GuardError::Kind::expiredHealth:
                return Kind::expired;
            case GuardError::Kind::rollback:
                return Kind::rollback;
            case GuardError::Kind::invalidProfile:
                return Kind::invalidResponse;
            case GuardError::Kind::healthNotYetValid:
                return Kind::clock;
            case GuardError::Kind::server:
                // The server code splits this case: "HTTP" counts as an unusable answer, which is
                // not transient, while other codes become unavailable, which is.
                return guard->serverCode() == "HTTP" ? Kind::invalidResponse : Kind::unavailable;
            default:
                return Kind::unavailable;
        }
    }
    if (dynamic_cast<const json::DecodeError*>(&error)) return Kind::invalidResponse;
    if (const auto* url = dynamic_cast<const URLError*>(&error)) {
        switch (url->code) {
            case URLError::timedOut:
                return Kind::timeout;
            case URLError::notConnectedToInternet:
            case URLError::dataNotAllowed:
            case URLError::internationalRoamingOff:
                return Kind::offline;
            case URLError::cannotFindHost:
            case URLError::dnsLookupFailed:
                return Kind::dns;
            case URLError::networkConnectionLost:
                return Kind::connectionLost;
            case URLError::cannotConnectToHost:
                return Kind::connection;
            case URLError::secureConnectionFailed:
            case URLError::serverCertificateHasBadDate:
            case URLError::serverCertificateUntrusted:
            case URLError::serverCertificateHasUnknownRoot:
            case URLError::serverCertificateNotYetValid:
            case URLError::clientCertificateRejected:
            case URLError::clientCertificateRequired:
            case URLError::appTransportSecurityRequiresSecureConnection:
                return Kind::tls;
            case URLError::badServerResponse:
            case URLError::cannotDecodeRawData:
            case URLError::cannotDecodeContentData:
            case URLError::cannotParseResponse:
                return Kind::invalidResponse;
            default:
                return Kind::unavailable;
        }
    }
    return Kind::unavailable;
}

// Rethrowing is how the typed object is reached from an exception_ptr, and catching by reference
// keeps its dynamic type for the casts in the other overload. A null pointer, which must not be
// rethrown, and a thrown value not derived from std::exception both give unavailable.
EntranceFailure EntranceFailure::classify(const std::exception_ptr& error) noexcept {
    if (!error) return Kind::unavailable;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e);
    } catch (...) {
        return Kind::unavailable;
    }
}

// Each kind has its own position, so two failures share one only when their kinds are equal; the
// return after the switch covers a value outside the enumeration.
int EntranceFailure::sortPosition() const noexcept {
    switch (kind_) {
        case Kind::signature:
            return 0;
        case Kind::identity:
            return 1;
        case Kind::tls:
            return 2;
        case Kind::clock:
            return 3;
        case Kind::expired:
            return 4;
        case Kind::rollback:
            return 5;
        case Kind::invalidResponse:
            return 6;
        case Kind::http:
            return 7;
        case Kind::offline:
            return 8;
        case Kind::dns:
            return 9;
        case Kind::connectionLost:
            return 10;
        case Kind::connection:
            return 11;
        case Kind::timeout:
            return 12;
        case Kind::unavailable:
            return 13;
    }
    return 13;
}

// Agrees with operator==: neither of two failures is less than the other exactly when kind and
// status match. http(404) sorts before http(503), and both come before timeout, 7 against 12.
bool operator<(const EntranceFailure& a, const EntranceFailure& b) noexcept {
    if (a.sortPosition() != b.sortPosition()) return a.sortPosition() < b.sortPosition();
    return a.status_ < b.status_;
}

bool EntranceFailure::isTransient() const noexcept {
    switch (kind_) {
        case Kind::timeout:
        case Kind::offline:
        case Kind::dns:
        case Kind::connectionLost:
        case Kind::connection:
        case Kind::tls:
        case Kind::expired:
        case Kind::unavailable:
            return true;
        case Kind::http:
            // 408 and 503 are transient, 404 and 429 are not.
            return status_ == 408 || status_ >= 500;
        // signature, identity, clock, rollback and invalidResponse end here, so a document that is
        // not yet valid is not transient while an expired one is.
        default:
            return false;
    }
}

std::string EntranceFailure::localizedDescription() const {
    switch (kind_) {
        case Kind::timeout:
            return "服务入口连接超时，请稍后重试或切换网络。";
        case Kind::offline:
            return "当前网络不可用或不允许联网，请检查网络连接与联网权限。";
        case Kind::dns:
            return "服务入口域名解析失败，请检查网络或 DNS 后重试。";
        case Kind::connectionLost:
            return "连接服务入口时网络中断，请恢复网络后重试。";
        case Kind::connection:
            return "暂时无法连接服务入口，请稍后重试或切换网络。";
        case Kind::tls:
            return "服务入口的安全连接或证书校验失败，请检查网络后重试。";
        case Kind::http:
            return "服务入口暂时无法完成验证（HTTP " + std::to_string(status_) + "），请稍后重试。";
        case Kind::invalidResponse:
            return "服务入口返回的验证资料格式不正确，请稍后重试。";
        case Kind::identity:
            return "服务入口返回的身份与预期不符，已拒绝使用该入口。";
        case Kind::signature:
            return "服务入口的身份或签名校验失败，已拒绝使用该入口。";
        case Kind::expired:
            return "服务入口的验证凭证已过期，请稍后重试。";
        case Kind::clock:
            return "服务入口的验证凭证尚未生效，请稍后重试。";
        case Kind::rollback:
            return "服务入口版本低于本机已验证的版本，已拒绝回退，请稍后重试。";
        case Kind::unavailable:
            return "暂未找到可用的服务入口，请稍后重试。";
    }
    return "暂未找到可用的服务入口，请稍后重试。";
}

// Returns string literals, so it allocates nothing and the pointer stays valid after the object is
// gone; the HTTP status is left out.
const char* EntranceFailure::what() const noexcept {
    switch (kind_) {
        case Kind::timeout:
            return "entrance failure: timeout";
        case Kind::offline:
            return "entrance failure: offline";
        case Kind::dns:
            return "entrance failure: dns";
        case Kind::connectionLost:
            return "entrance failure: connectionLost";
        case Kind::connection:
            return "entrance failure: connection";
        case Kind::tls:
            return "entrance failure: tls";
        case Kind::http:
            return "entrance failure: http";
        case Kind::invalidResponse:
            return "entrance failure: invalidResponse";
        case Kind::identity:
            return "entrance failure: identity";
        case Kind::signature:
            return "entrance failure: signature";
        case Kind::expired:
            return "entrance failure: expired";
        case Kind::clock:
            return "entrance failure: clock";
        case Kind::rollback:
            return "entrance failure: rollback";
        case Kind::unavailable:
            return "entrance failure: unavailable";
    }
    return "entrance failure";
}

EntranceDiscoveryFailure::EntranceDiscoveryFailure(std::vector<EntranceFailure> failures) {
    // Keeps failures_ from ever being built empty, so there is at least one reason to report.
    if (failures.empty()) failures.push_back(EntranceFailure::Kind::unavailable);
    for (const auto& failure : failures) {
        // Equality includes the status, so http(502) and http(503) both stay. Arrivals timeout,
        // http(503), timeout, tls become timeout, http(503), tls here and tls, http(503), timeout
        // after the sort.
        if (std::find(failures_.begin(), failures_.end(), failure) == failures_.end()) failures_.push_back(failure);
    }
    std::stable_sort(failures_.begin(), failures_.end());
    // Must follow the sort, as the text lists failures_ in order; storing it gives what() a string
    // that outlives the call.
    description_ = localizedDescription();
}

bool EntranceDiscoveryFailure::isTransient() const noexcept {
    return std::any_of(failures_.begin(), failures_.end(), [](const auto& f) { return f.isTransient(); });
}

std::string EntranceDiscoveryFailure::localizedDescription() const {
    if (failures_.size() == 1) return failures_.front().localizedDescription();
    std::string text = "暂未找到可用的服务入口，各入口失败原因：";
    // The list is sorted, so the cut drops the least important reasons. Eight failures give the
    // header, six texts and the closing sentence.
    for (std::size_t i = 0; i < failures_.size() && i < 6; ++i)
        text += "\n" + failures_[i].localizedDescription();
    if (failures_.size() >= 7) text += "\n另有其他入口失败，请稍后重试。";
    return text;
}

}  // namespace tovek
