// The gateway failure kinds: the classification table, the discovery failure's normalised list and the texts.

#include <gtest/gtest.h>

#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {
namespace {

using Kind = EntranceFailure::Kind;

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(EntranceFailure, ClassifyFollowsTheTable) {
    struct Row {
        std::exception_ptr error;
        EntranceFailure kind;
    };
    const Row rows[] = {
        {thrown(EntranceFailure::http(503)), EntranceFailure::http(503)},
        {thrown(GuardError::untrustedOrigin()), Kind::identity},
        {thrown(GuardError::invalidHealth()), Kind::signature},
        {thrown(GuardError::expiredHealth()), Kind::expired},
        {thrown(GuardError::rollback()), Kind::rollback},
        {thrown(GuardError::invalidProfile()), Kind::invalidResponse},
        {thrown(GuardError::healthNotYetValid()), Kind::clock},
        {thrown(GuardError::server("HTTP")), Kind::invalidResponse},
        {thrown(GuardError::server("HTTP_SIZE_LIMIT")), Kind::unavailable},
        {thrown(GuardError::sessionExpired()), Kind::unavailable},
        {thrown(GuardError::busy()), Kind::unavailable},
        {thrown(json::DecodeError("expected a string", "host")), Kind::invalidResponse},
        {thrown(URLError(URLError::timedOut)), Kind::timeout},
        {thrown(URLError(URLError::notConnectedToInternet)), Kind::offline},
        {thrown(URLError(URLError::dataNotAllowed)), Kind::offline},
        {thrown(URLError(URLError::internationalRoamingOff)), Kind::offline},
        {thrown(URLError(URLError::cannotFindHost)), Kind::dns},
        {thrown(URLError(URLError::dnsLookupFailed)), Kind::dns},
        {thrown(URLError(URLError::networkConnectionLost)), Kind::connectionLost},
        {thrown(URLError(URLError::cannotConnectToHost)), Kind::connection},
        {thrown(URLError(URLError::secureConnectionFailed)), Kind::tls},
        {thrown(URLError(URLError::serverCertificateHasBadDate)), Kind::tls},
        {thrown(URLError(URLError::serverCertificateUntrusted)), Kind::tls},
        {thrown(URLError(URLError::serverCertificateHasUnknownRoot)), Kind::tls},
        {thrown(URLError(URLError::serverCertificateNotYetValid)), Kind::tls},
        {thrown(URLError(URLError::clientCertificateRejected)), Kind::tls},
        {thrown(URLError(URLError::clientCertificateRequired)), Kind::tls},
        {thrown(URLError(URLError::appTransportSecurityRequiresSecureConnection)), Kind::tls},
        {thrown(URLError(URLError::badServerResponse)), Kind::invalidResponse},
        {thrown(URLError(URLError::cannotDecodeRawData)), Kind::invalidResponse},
        {thrown(URLError(URLError::cannotDecodeContentData)), Kind::invalidResponse},
        {thrown(URLError(URLError::cannotParseResponse)), Kind::invalidResponse},
        {thrown(URLError(URLError::cancelled)), Kind::unavailable},
        {thrown(URLError(URLError::unknown)), Kind::unavailable},
        {thrown(std::runtime_error("anything")), Kind::unavailable},
        {thrown(42), Kind::unavailable},
    };
    for (const Row& row : rows) {
        EntranceFailure kind = EntranceFailure::classify(row.error);
        EXPECT_TRUE(kind == row.kind) << kind.what() << " instead of " << row.kind.what();
    }
}

std::vector<EntranceFailure> normalised(std::vector<EntranceFailure> failures) {
    return EntranceDiscoveryFailure(std::move(failures)).failures();
}

TEST(EntranceDiscoveryFailure, ListLosesDuplicatesAndSortsByImportance) {
    using F = EntranceFailure;
    EXPECT_EQ(normalised({Kind::timeout, Kind::timeout, Kind::dns}), (std::vector<F>{Kind::dns, Kind::timeout}));
    EXPECT_EQ(normalised({F::http(503), F::http(404), F::http(503)}), (std::vector<F>{F::http(404), F::http(503)}));
    EXPECT_EQ(normalised({Kind::timeout, Kind::signature, F::http(502), Kind::offline}),
              (std::vector<F>{Kind::signature, F::http(502), Kind::offline, Kind::timeout}));
    EXPECT_EQ(normalised({}), std::vector<F>{Kind::unavailable});
    std::vector<F> all = {Kind::unavailable, Kind::timeout, Kind::connection,      Kind::connectionLost, Kind::dns,
                          Kind::offline,     F::http(500),  Kind::invalidResponse, Kind::rollback,       Kind::expired,
                          Kind::clock,       Kind::tls,     Kind::identity,        Kind::signature};
    std::vector<F> ordered(all.rbegin(), all.rend());
    EXPECT_EQ(normalised(all), ordered);
}

TEST(EntranceDiscoveryFailure, TextIsOneLineOrAHeaderWithAtMostSixReasons) {
    EXPECT_EQ(EntranceDiscoveryFailure({}).localizedDescription(), "暂未找到可用的服务入口，请稍后重试。");
    EXPECT_EQ(EntranceDiscoveryFailure({Kind::timeout, Kind::timeout, Kind::dns}).localizedDescription(),
              "暂未找到可用的服务入口，各入口失败原因：\n服务入口域名解析失败，请检查网络或 DNS 后重试。\n"
              "服务入口连接超时，请稍后重试或切换网络。");
    std::vector<EntranceFailure> six = {Kind::signature, Kind::identity, Kind::tls,
                                        Kind::clock,     Kind::expired,  Kind::rollback};
    std::string sixText = EntranceDiscoveryFailure(six).localizedDescription();
    EXPECT_EQ(std::count(sixText.begin(), sixText.end(), '\n'), 6);
    EXPECT_EQ(sixText.find("另有其他入口失败"), std::string::npos);
    six.push_back(Kind::unavailable);
    std::string sevenText = EntranceDiscoveryFailure(six).localizedDescription();
    EXPECT_EQ(std::count(sevenText.begin(), sevenText.end(), '\n'), 7);
    EXPECT_TRUE(sevenText.ends_with("\n另有其他入口失败，请稍后重试。"));
    EXPECT_EQ(sevenText.find("暂未找到可用的服务入口，请稍后重试。"), std::string::npos) << "the seventh is not shown";

    EXPECT_EQ(EntranceFailure::http(0).localizedDescription(), "服务入口暂时无法完成验证（HTTP 0），请稍后重试。");
    EXPECT_EQ(EntranceFailure::http(-7).localizedDescription(), "服务入口暂时无法完成验证（HTTP -7），请稍后重试。");
    EXPECT_EQ(EntranceFailure(Kind::rollback).localizedDescription(),
              "服务入口版本低于本机已验证的版本，已拒绝回退，请稍后重试。");
}

TEST(EntranceDiscoveryFailure, TransientWhenAnyKindMayPass) {
    EXPECT_TRUE(EntranceDiscoveryFailure({Kind::signature, Kind::timeout}).isTransient());
    EXPECT_FALSE(EntranceDiscoveryFailure({Kind::signature}).isTransient());
    EXPECT_TRUE(EntranceDiscoveryFailure({Kind::tls}).isTransient());
    EXPECT_TRUE(EntranceDiscoveryFailure({EntranceFailure::http(408)}).isTransient());
    EXPECT_TRUE(EntranceDiscoveryFailure({EntranceFailure::http(500)}).isTransient());
    EXPECT_FALSE(EntranceDiscoveryFailure(
                     {EntranceFailure::http(404), Kind::rollback, Kind::identity, Kind::invalidResponse, Kind::clock})
                     .isTransient());
}

}  // namespace
}  // namespace tovek
