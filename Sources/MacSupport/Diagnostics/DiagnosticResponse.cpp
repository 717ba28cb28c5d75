/*
 * Sends one DNS query over HTTPS on a session of its own and judges what comes back. While the
 * reply streams in, the session calls the sink: the head goes first to the metrics, which decide
 * whether the connection's local socket counts as evidence, then through the status and media type
 * checks, and body pieces are gathered up to the limit. A reply that is already wrong leaves by a
 * thrown verdict. The probe turns verdicts and errors into one line of detail, and matches the
 * body against the query only when neither occurred.
 */
#include "MacSupport/Diagnostics/DiagnosticResponse.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNS.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Errors/URLError.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view dnsMessage = "application/dns-message";

// An outcome decided while the reply streams in; thrown out of the sink so the transfer stops at once.
struct Verdict {
    // Must not be empty: fetch takes an empty detail after the transfer to mean that no verdict
    // was thrown, and would go on to judge the body.
    std::string detail;
};

// The media type without its parameters and surrounding blanks.
std::string_view mediaType(std::string_view value) {
    // Without a ";" find gives npos and substr keeps the whole value. " Application/DNS-Message
    // ;q=1" is cut to " Application/DNS-Message ", then trimmed, and matches because the caller
    // compares without regard to case.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

class ProbeSink final : public http::ResponseSink {
public:
    // Keeps a reference to the metrics, so they must outlive the sink; fetch declares them first
    // for that reason.
    ProbeSink(ProbeMetrics& metrics, std::string url) : metrics_(metrics), url_(std::move(url)) {}

    void head(const http::Response& response) override {
        // The session follows no redirect, so the response comes from the request's own URL.
        metrics_.collect(response.connection, url_);
        const auto type = response.headers.value("Content-Type");
        // The test for a missing header stands before the dereference. Evidence may already be
        // recorded when this throws, which does no harm because fetch reads it only after a valid
        // answer.
        if (response.status != 200 || !type || !asciiEqualIgnoringCase(mediaType(*type), dnsMessage)) {
            throw Verdict{"HTTP " + std::to_string(response.status) + "，未收到 DNS 报文"};
        }
    }

    void body(ByteView piece) override {
        // Tested before the append, so the buffer never exceeds the limit: with 4,000 bytes held,
        // a piece of 96 is taken and one of 97 ends the transfer.
        if (body_.size() + piece.size() > DiagnosticResponse::bodyLimit) throw Verdict{"响应超出大小限制"};
        body_.insert(body_.end(), piece.begin(), piece.end());
    }

    const Bytes& received() const noexcept { return body_; }

private:
    ProbeMetrics& metrics_;
    std::string url_;
    Bytes body_;
};

// A GuardError means the reply could not be accepted as an answer, which is an outcome to report;
// an exception of another type passes through to fetch's caller.
bool answers(const Bytes& query, const Bytes& body) {
    try {
        return HealthDNS::healthy(query, body);
    } catch (const GuardError&) {
        return false;  // not a well-formed answer to this query
    }
}

}  // namespace

void ProbeMetrics::collect(const http::ConnectionFacts& facts, const std::string& url) {
    if (facts.redirects != 0 || facts.connects != 1 || url != target_.url()) return;
    std::optional<DiagnosticSocket> evidence;
    if (!facts.localAddress.empty() && facts.localPort >= 1) {
        if (expectedProxy_) {
            if (facts.localAddress == "127.0.0.1" && facts.remoteAddress == "127.0.0.1" &&
                facts.remotePort == *expectedProxy_) {
                evidence = DiagnosticSocket(target_, facts.localAddress, facts.localPort, true);
            }
        } else if (facts.remoteAddress == target_.rawValue() && facts.remotePort == 443) {
            evidence = DiagnosticSocket(target_, facts.localAddress, facts.localPort, false);
        }
    }
    // The evidence is worked out from the arguments and const members alone, so the lock is needed
    // just for the store. An empty value is stored too and replaces an earlier match.
    std::lock_guard guard(lock_);
    matched_ = std::move(evidence);
}

std::optional<DiagnosticSocket> ProbeMetrics::matched() const {
    // Returns a copy made under the lock, so a later collect cannot change what the caller holds.
    std::lock_guard guard(lock_);
    return matched_;
}

std::string DiagnosticResponse::failureDetail(long code) {
    switch (code) {
        case URLError::timedOut:
            return "请求超时";
        case URLError::notConnectedToInternet:
        case URLError::networkConnectionLost:
            return "设备离线或网络在请求期间中断";
        case URLError::cannotConnectToHost:
            return "无法连接系统选定的代理或目标端口";
        case URLError::secureConnectionFailed:
        case URLError::serverCertificateUntrusted:
        case URLError::serverCertificateHasBadDate:
        case URLError::serverCertificateHasUnknownRoot:
        case URLError::serverCertificateNotYetValid:
            return "TLS 校验失败，请检查系统时间和 HTTPS 检查代理";
        case URLError::cannotFindHost:
        case URLError::dnsLookupFailed:
            return "系统无法解析连接目标";
        case URLError::dataNotAllowed:
            return "系统限制了此应用的网络访问";
        // URLError::unknown has no text of its own and ends here, as do error numbers taken from a
        // system_error; the number in the text is what tells them apart.
        default:
            return "系统网络请求失败（" + std::to_string(code) + "）";
    }
}

rt::Awaitable<DiagnosticResponse> DiagnosticResponse::fetch(DiagnosticResolver target, std::optional<int> expectedProxy,
                                                            const ProxySettings* settings) {
    // Not a coroutine: the empty test inputs are made here, outside any caller's co_await expression.
    TestConfiguration none;
    return fetch(std::move(target), expectedProxy, settings, std::move(none));
}

rt::Awaitable<DiagnosticResponse> DiagnosticResponse::fetch(DiagnosticResolver target, std::optional<int> expectedProxy,
                                                            const ProxySettings* settings, TestConfiguration test) {
    // The detail starts empty and serves as the marker for "nothing decided yet" further down.
    DiagnosticResponse result{.target = target};
    const std::string url = target.url();
    // The settings are read here, before the first suspension, and not again. The session's
    // callback holds the chosen proxy by value and gives it for whatever URL it is asked about.
    const http::Proxy proxy = requestProxy(url, settings);
    const http::Session session(http::SessionConfiguration{
        .requestTimeout = 6s,
        .resourceTimeout = 8s,
        .proxy = [proxy](const std::string&) { return proxy; },
        .extraTrustAnchors = std::move(test.extraTrustAnchors),
        .connectTo = std::move(test.connectTo),
    });
    // The request gets a copy of the query, because the original is needed after the transfer to
    // match the reply to this transaction identifier.
    const Bytes query = healthQuery(randomQueryIdentifier());
    http::Request request{
        .url = url,
        .method = "POST",
        .headers = {{"Content-Type", std::string(dnsMessage)},
                    {"Accept", std::string(dnsMessage)},
                    {"Cache-Control", "no-store"}},
        .body = query,
        .timeout = 60s,
    };
    ProbeMetrics metrics(target, expectedProxy);
    ProbeSink sink(metrics, url);
    long failure = 0;
    try {
        // The order of the handlers matters: cancellation comes first so that no broader handler
        // can turn it into a result, and URLError stands before the general ones so that its code
        // is kept.
        co_await session.send(std::move(request), sink);
    } catch (const rt::CancellationError&) {
        throw;
    } catch (const Verdict& verdict) {
        result.detail = verdict.detail;
    } catch (const URLError& error) {
        failure = error.code;
    } catch (const std::system_error& error) {
        failure = platform::darwinErrno(error.code().value());
    } catch (const std::exception&) {
        failure = URLError::unknown;  // a failure without a number of its own
    }
    // A reply or a failure that raced the cancellation is not reported to a caller that no longer waits.
    rt::throwIfCancelled();
    // An error number wins, then a verdict, and only then is the body judged. An HTTP 404 leaves
    // the number at 0 but the detail filled, so neither branch runs and the answer stays invalid.
    if (failure != 0) {
        result.detail = failureDetail(failure);
    } else if (result.detail.empty()) {
        if (answers(query, sink.received())) {
            result.validAnswer = true;
            // A valid answer without a qualifying socket stays valid. A connection whose facts
            // show 0 connects, for example, gives no socket and the second text.
            result.socket = metrics.matched();
            result.detail = result.socket ? "收到匹配本次查询的 DNS 应答" : "应答有效，系统未提供新连接的套接字凭据";
        } else {
            result.detail = "DNS 事务编号或根域 NS 应答无效";
        }
    }
    co_return result;
}

}  // namespace tovek
