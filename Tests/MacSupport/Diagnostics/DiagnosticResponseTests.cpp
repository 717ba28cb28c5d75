// The DNS-over-HTTPS probe's pure parts: which connection metrics give socket evidence, the failure texts by URL
// error code, and the proxy the system's settings choose for the request. The probe itself runs against real
// servers in Tests/Integration/Diagnostics.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/DiagnosticResponse.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Platform/Errors/URLError.hpp"
#include "ProxySettingsFixture.hpp"

using namespace tovek;

namespace {

const DiagnosticResolver target = DiagnosticResolver::google;

// These facts meet every condition for socket evidence when no proxy is expected: one new
// connection, no redirect, the resolver's own address on port 443, and a non-empty local address
// with a non-zero port. A rejecting row can therefore spoil a single fact and know that this fact
// caused the rejection.
http::ConnectionFacts direct(std::string local = "10.77.0.1", std::uint16_t port = 40001) {
    return {.localAddress = std::move(local),
            .localPort = port,
            .remoteAddress = target.rawValue(),
            .remotePort = 443,
            .connects = 1,
            .redirects = 0};
}

// Both ends are on loopback and the resolver's address appears nowhere, because the peer of a
// proxied connection is the proxy. That is why the expected proxy port has to be given to
// ProbeMetrics separately.
http::ConnectionFacts proxied(std::uint16_t proxyPort = 18080) {
    return {.localAddress = "127.0.0.1",
            .localPort = 40002,
            .remoteAddress = "127.0.0.1",
            .remotePort = proxyPort,
            .connects = 1,
            .redirects = 0};
}

// The facts arrive by value, so the change is made to a private copy and the edited copy is
// returned. The callable must take its argument by reference, as the `auto& f` lambdas do; one
// taking it by value would change nothing, and the row would quietly test the unaltered facts.
template <class F>
http::ConnectionFacts changed(http::ConnectionFacts facts, F change) {
    change(facts);
    return facts;
}

}  // namespace

TEST(DiagnosticResponseEvidence, OnlyAFreshUnredirectedConnectionToTheExpectedPeerGivesASocket) {
    const std::optional<DiagnosticSocket> none;
    const DiagnosticSocket straight(target, "10.77.0.1", 40001, false);
    const DiagnosticSocket throughProxy(target, "127.0.0.1", 40002, true);
    struct Row {
        const char* what;
        // Holds the local proxy's port, or nullopt when a straight connection is expected. The two
        // cases do not stand in for each other: 18080 with a direct connection and nullopt with a
        // proxied one both give no socket.
        std::optional<int> expectedProxy;
        http::ConnectionFacts facts;
        std::string url;
        std::optional<DiagnosticSocket> expected;
    };
    const std::string url = target.url();
    const std::vector<Row> rows = {
        {"straight to the resolver's port 443", std::nullopt, direct(), url, straight},
        {"an IPv6 local address is kept as written", std::nullopt, direct("fd00::1"), url,
         DiagnosticSocket(target, "fd00::1", 40001, false)},
        {"through the core's local proxy", 18080, proxied(), url, throughProxy},
        {"a reused connection", std::nullopt, changed(direct(), [](auto& f) { f.connects = 0; }), url, none},
        {"more than one connection for the request", std::nullopt, changed(direct(), [](auto& f) { f.connects = 2; }),
         url, none},
        {"a redirect", std::nullopt, changed(direct(), [](auto& f) { f.redirects = 1; }), url, none},
        {"another URL", std::nullopt, direct(), "https://" + target.rawValue() + "/other", none},
        {"the resolver on another port", std::nullopt, changed(direct(), [](auto& f) { f.remotePort = 8443; }), url,
         none},
        {"the other resolver's address", std::nullopt,
         changed(direct(),
                 [](auto& f) { f.remoteAddress = DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue(); }),
         url, none},
        {"no local address", std::nullopt, direct(""), url, none},
        {"local port 0", std::nullopt, direct("10.77.0.1", 0), url, none},
        {"a proxy expected, the system went straight", 18080, direct(), url, none},
        {"none expected, the system used a proxy", std::nullopt, proxied(), url, none},
        {"the proxy on another port", 18080, proxied(18081), url, none},
        {"a proxy on another loopback address", 18080,
         changed(proxied(), [](auto& f) { f.remoteAddress = "127.0.0.2"; }), url, none},
        {"loopback written another way", 18080,
         changed(proxied(), [](auto& f) { f.localAddress = "::ffff:127.0.0.1"; }), url, none},
    };
    for (const auto& row : rows) {
        // A new collector for each row is needed because some rejected facts leave an earlier
        // match in place. With a shared one, the row for a reused connection would still report
        // the socket of the row before it.
        ProbeMetrics metrics(target, row.expectedProxy);
        metrics.collect(row.facts, row.url);
        EXPECT_EQ(metrics.matched(), row.expected) << row.what;
    }

    // The checks of the connection itself record nothing; those of its socket clear an earlier match.
    ProbeMetrics metrics(target, std::nullopt);
    metrics.collect(direct(), url);
    // This connection count of 0 would give no socket on a new collector, as the table shows, but
    // here the match from the line before survives. The empty local address further down is judged
    // later in the checks and does reset the result.
    metrics.collect(changed(direct(), [](auto& f) { f.connects = 0; }), url);
    EXPECT_EQ(metrics.matched(), straight);
    metrics.collect(direct(""), url);
    EXPECT_EQ(metrics.matched(), none);
}

TEST(DiagnosticResponseTexts, FailureDetailsByURLErrorCode) {
    // Codes with a text of their own share it in groups, such as the five TLS codes. The others
    // fall back to a general text with the decimal code in full-width brackets, so
    // badServerResponse ends in （-1011） and the foreign code 5 in （5）.
    const std::vector<std::pair<long, std::string>> rows = {
        {URLError::timedOut, "请求超时"},
        {URLError::notConnectedToInternet, "设备离线或网络在请求期间中断"},
        {URLError::networkConnectionLost, "设备离线或网络在请求期间中断"},
        {URLError::cannotConnectToHost, "无法连接系统选定的代理或目标端口"},
        {URLError::secureConnectionFailed, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理"},
        {URLError::serverCertificateUntrusted, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理"},
        {URLError::serverCertificateHasBadDate, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理"},
        {URLError::serverCertificateHasUnknownRoot, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理"},
        {URLError::serverCertificateNotYetValid, "TLS 校验失败，请检查系统时间和 HTTPS 检查代理"},
        {URLError::cannotFindHost, "系统无法解析连接目标"},
        {URLError::dnsLookupFailed, "系统无法解析连接目标"},
        {URLError::dataNotAllowed, "系统限制了此应用的网络访问"},
        {URLError::badServerResponse, "系统网络请求失败（-1011）"},
        {URLError::clientCertificateRequired, "系统网络请求失败（-1206）"},
        {URLError::unknown, "系统网络请求失败（-1）"},
        {5, "系统网络请求失败（5）"},  // an error of another domain, such as a POSIX EIO
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(DiagnosticResponse::failureDetail(code), text) << code;
}

TEST(DiagnosticResponseProxy, TheSystemsChoiceForTheResolverURLIsTheRequestsProxy) {
    using Type = ProxyEntry::Type;
    using Settings = fixtures::ScriptedProxySettings;
    using Kind = http::Proxy::Kind;
    struct Row {
        const char* what;
        std::optional<Settings> settings;
        Kind kind;
        std::string host;
        std::uint16_t port;
    };
    Settings discovering = Settings::all({Type::none, {}, {}});
    // The entry alone already means direct; the flag only adds that discovery is switched on. The
    // request still goes direct, whereas NetworkCoexistence::proxyChoice reports the same
    // combination as pac, so the two functions must not be made to agree by mistake.
    discovering.discovery = true;
    // An https entry and an http entry both give Kind::http, since the entry's type does not
    // change how the proxy itself is spoken to. Where no usable endpoint results, the expected
    // host is empty and the port is 0.
    const std::vector<Row> rows = {
        {"an HTTPS proxy entry: CONNECT through it", Settings::all({Type::https, "127.0.0.1", 18080}), Kind::http,
         "127.0.0.1", 18080},
        {"an HTTP proxy entry", Settings::all({Type::http, "proxy.corp.example", 3128}), Kind::http,
         "proxy.corp.example", 3128},
        {"a SOCKS proxy", Settings::all({Type::socks, "127.0.0.1", 1080}), Kind::socks5, "127.0.0.1", 1080},
        {"direct", Settings::all({Type::none, {}, {}}), Kind::direct, "", 0},
        {"automatic configuration is not evaluated: direct", Settings::all({Type::autoConfigurationURL, {}, {}}),
         Kind::direct, "", 0},
        {"automatic discovery: direct", discovering, Kind::direct, "", 0},
        {"an entry without a port: direct", Settings::all({Type::https, "127.0.0.1", std::nullopt}), Kind::direct, "",
         0},
        {"no settings: direct", std::nullopt, Kind::direct, "", 0},
    };
    for (const auto& row : rows) {
        // Absent settings are passed as a null pointer, which must give a direct connection and
        // not a failure. Otherwise the pointer refers into the row itself, which outlives the
        // call.
        const auto proxy = requestProxy(target.url(), row.settings ? &*row.settings : nullptr);
        EXPECT_EQ(proxy.kind, row.kind) << row.what;
        EXPECT_EQ(proxy.host, row.host) << row.what;
        EXPECT_EQ(proxy.port, row.port) << row.what;
    }
}
