#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "MacSupport/Diagnostics/DiagnosticGuard.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;

namespace {

const Uuid generation = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid account = *Uuid::parse("0E9D8C7B-6A5F-4E3D-8C1B-2A3F4E5D6C7B");

RuntimeStatus connected() {
    RuntimeStatus status;
    status.phase = RuntimePhase::connected;
    status.connectionGeneration = generation;
    status.networkRevision = 3;
    status.activeID = "line-1";
    status.routeMode = "smart";
    status.tunEnabled = true;
    status.systemProxyPort = 7890;
    return status;
}

CoreReply replyWith(RuntimeStatus status) {
    CoreReply reply(std::move(status));
    reply.accountSession = account;
    reply.coreProcessID = 4242;
    return reply;
}

}  // namespace

TEST(DiagnosticResolver, CasesTitlesURLsAndRawValuesFollowTheContextsAddresses) {
    const PublicResolvers shipped;
    auto all = DiagnosticResolver::allCases(shipped);
    EXPECT_EQ(all[0], DiagnosticResolver::cloudflare);
    EXPECT_EQ(all[1], DiagnosticResolver::google);
    EXPECT_EQ(DiagnosticResolver::title(DiagnosticResolver::cloudflare), "Cloudflare");
    EXPECT_EQ(DiagnosticResolver::title(DiagnosticResolver::google), "Google");
    EXPECT_EQ(all[0].rawValue(), "1.1.1.1");
    EXPECT_EQ(all[1].url(), "https://8.8.8.8/dns-query");
    EXPECT_EQ(DiagnosticResolver::fromRawValue("8.8.8.8"), DiagnosticResolver::google);
    for (const char* text : {"8.8.8.8 ", "Google", "08.8.8.8", "8.8.8", "2001:db8::53", ""})
        EXPECT_EQ(DiagnosticResolver::fromRawValue(text), std::nullopt) << text;

    // Another installation's context: its texts, on both sides of the wire; the shipped context keeps its own.
    PublicResolvers other;
    other.all = {{{{198, 51, 100, 53}, {}}, {{203, 0, 113, 53}, {}}}};
    EXPECT_EQ(DiagnosticResolver(DiagnosticResolver::google, other).url(), "https://203.0.113.53/dns-query");
    const DiagnosticSocket socket(DiagnosticResolver(DiagnosticResolver::cloudflare, other), "10.0.0.2", 5, false);
    EXPECT_EQ(json::encode(socket),
              R"({"resolver":"198.51.100.53","localAddress":"10.0.0.2","localPort":5,"proxy":false})");
    EXPECT_EQ(json::decode<DiagnosticSocket>(json::encode(socket)), socket);
    EXPECT_NE(socket.resolver, DiagnosticResolver::cloudflare);
    EXPECT_EQ(DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue(), "1.1.1.1");
    EXPECT_EQ(std::hash<DiagnosticResolver>()(DiagnosticResolver(DiagnosticResolver::google, other)),
              std::hash<std::string>()("203.0.113.53"));
}

TEST(DiagnosticSocket, EqualityUsesAllFourFieldsAndAddressText) {
    const DiagnosticSocket socket(DiagnosticResolver::cloudflare, "127.0.0.1", 50123, true);
    const std::vector<DiagnosticSocket> different{
        {DiagnosticResolver::cloudflare, "127.0.0.1", 50123, false},
        {DiagnosticResolver::google, "127.0.0.1", 50123, true},
        {DiagnosticResolver::cloudflare, "127.0.0.1", 50124, true},
        {DiagnosticResolver::cloudflare, "127.000.000.001", 50123, true},
        {DiagnosticResolver::cloudflare, "::ffff:127.0.0.1", 50123, true},
    };
    std::unordered_set<DiagnosticSocket> set{socket};
    for (const auto& other : different) {
        EXPECT_NE(other, socket);
        set.insert(other);
    }
    EXPECT_EQ(set.size(), different.size() + 1);
    EXPECT_TRUE(set.contains(DiagnosticSocket(DiagnosticResolver::cloudflare, "127.0.0.1", 50123, true)));
    EXPECT_EQ(json::decode<DiagnosticSocket>(json::encode(socket)), socket);
}

TEST(DiagnosticGuard, TakenOnlyFromAWholeConnectedStatus) {
    auto guard = DiagnosticGuard::from(connected());
    ASSERT_TRUE(guard);
    EXPECT_EQ(*guard, (DiagnosticGuard{generation, 3, "line-1", "smart", true, 7890}));

    for (RuntimePhase phase : {RuntimePhase::starting, RuntimePhase::recovering, RuntimePhase::stopped}) {
        RuntimeStatus status = connected();
        status.phase = phase;
        EXPECT_FALSE(DiagnosticGuard::from(status));
    }
    const std::vector<std::function<void(RuntimeStatus&)>> removals{
        [](RuntimeStatus& s) { s.connectionGeneration.reset(); },
        [](RuntimeStatus& s) { s.networkRevision.reset(); },
        [](RuntimeStatus& s) { s.activeID.reset(); },
        [](RuntimeStatus& s) { s.routeMode.reset(); },
        [](RuntimeStatus& s) { s.tunEnabled.reset(); },
    };
    for (const auto& remove : removals) {
        RuntimeStatus status = connected();
        remove(status);
        EXPECT_FALSE(DiagnosticGuard::from(status));
    }
    // Without a proxy port: a guard whose port is absent, which is not port 0.
    RuntimeStatus noProxy = connected();
    noProxy.systemProxyPort.reset();
    auto portless = DiagnosticGuard::from(noProxy);
    ASSERT_TRUE(portless);
    EXPECT_EQ(portless->proxyPort, std::nullopt);
    noProxy.systemProxyPort = 0;
    EXPECT_NE(*portless, *DiagnosticGuard::from(noProxy));
}

TEST(DiagnosticGuard, AReplyMatchesOnlyTheSameConnectionSessionAndCore) {
    const DiagnosticGuard guard = *DiagnosticGuard::from(connected());
    EXPECT_TRUE(guard.matches(replyWith(connected()), account, 4242));

    struct Case {
        const char* what;
        std::function<void(CoreReply&)> change;
    };
    const std::vector<Case> cases{
        {"an error code", [](CoreReply& r) { r.error = "CORE_OPERATION_FAILED_X"; }},
        {"no account session", [](CoreReply& r) { r.accountSession.reset(); }},
        {"another account session", [](CoreReply& r) { r.accountSession = generation; }},
        {"no core process id", [](CoreReply& r) { r.coreProcessID.reset(); }},
        {"a restarted core", [](CoreReply& r) { r.coreProcessID = 4243; }},
        {"a reconnect", [](CoreReply& r) { r.status.connectionGeneration = account; }},
        {"a new network revision", [](CoreReply& r) { r.status.networkRevision = 4; }},
        {"another line", [](CoreReply& r) { r.status.activeID = "line-2"; }},
        {"another route mode", [](CoreReply& r) { r.status.routeMode = "global"; }},
        {"TUN switched", [](CoreReply& r) { r.status.tunEnabled = false; }},
        {"another proxy port", [](CoreReply& r) { r.status.systemProxyPort = 7891; }},
        {"the proxy gone", [](CoreReply& r) { r.status.systemProxyPort.reset(); }},
        {"recovering", [](CoreReply& r) { r.status.phase = RuntimePhase::recovering; }},
    };
    for (const auto& c : cases) {
        CoreReply reply = replyWith(connected());
        c.change(reply);
        EXPECT_FALSE(guard.matches(reply, account, 4242)) << c.what;
    }
}

TEST(SelectedLineEvidence, NamesDetailsAndJSON) {
    struct Row {
        SelectedLineEvidence evidence;
        const char* name;
        const char* detail;
    };
    const std::vector<Row> rows{
        {SelectedLineEvidence::unchecked, "unchecked", "所选线路尚无法验证。"},
        {SelectedLineEvidence::responded, "responded", "通过所选线路收到了有效 DNS 应答。"},
        {SelectedLineEvidence::noResponse, "noResponse", "本轮所选线路探测未取得有效应答。"},
        {SelectedLineEvidence::appResponse, "appResponse", "应用请求的应答已与所选线路的 Core 套接字匹配。"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.evidence.rawValue(), row.name);
        EXPECT_EQ(row.evidence.detail(), row.detail);
        EXPECT_EQ(SelectedLineEvidence::fromRawValue(row.name), row.evidence);
        EXPECT_EQ(json::encode(row.evidence), "\"" + std::string(row.name) + "\"");
        EXPECT_EQ(json::decode<SelectedLineEvidence>(json::encode(row.evidence)), row.evidence);
    }
    EXPECT_EQ(SelectedLineEvidence::fromRawValue("Responded"), std::nullopt);
    EXPECT_THROW(json::decode<SelectedLineEvidence>("\"no_response\""), json::DecodeError);
}

namespace {

// Runs the evidence probe over scripted target attempts on a runtime of its own.
SelectedLineEvidence scripted(NodeHealthProbe::TargetAttempt attempt) {
    rt::Runtime runtime({.ioThreads = 1});
    return rt::blockOn(runtime, SelectedLineEvidence::probe(TunnelProfile(), std::move(attempt)));
}

NodeHealthProbe::TargetAttempt failingWith(std::string code) {
    return [code](const TunnelProfile&, int, double, std::shared_ptr<HysteriaSession>) -> rt::Awaitable<double> {
        throw GuardError::server(code);
        co_return 0;
    };
}

}  // namespace

TEST(SelectedLineEvidence, TheProbesVerdictByHowTheMeasurementEnded) {
    auto answered = [](const TunnelProfile&, int, double, std::shared_ptr<HysteriaSession>) -> rt::Awaitable<double> {
        co_return 12.5;
    };
    EXPECT_EQ(scripted(answered), SelectedLineEvidence::responded);

    struct Row {
        const char* code;
        SelectedLineEvidence verdict;
    };
    const std::vector<Row> rows{
        {"HEALTH_TARGET_TIMEOUT", SelectedLineEvidence::noResponse},  // the line carried it, nothing came back
        {"PROBE_TIMEOUT", SelectedLineEvidence::noResponse},          // the line's path was not ready in time
        {"CONNECT_POSIX_61", SelectedLineEvidence::noResponse},       // refused: the line's fault
        {"REALITY_SERVER_AUTH", SelectedLineEvidence::noResponse},
        {"LOCAL_NETWORK_PERMISSION_REQUIRED", SelectedLineEvidence::unchecked},  // the machine's own network
    };
    for (const auto& row : rows)
        EXPECT_EQ(scripted(failingWith(row.code)), row.verdict) << row.code;

    auto cancelled = [](const TunnelProfile&, int, double, std::shared_ptr<HysteriaSession>) -> rt::Awaitable<double> {
        throw rt::CancellationError();
        co_return 0;
    };
    EXPECT_EQ(scripted(cancelled), SelectedLineEvidence::unchecked);
}

TEST(SelectedLineEvidence, ACallerCancelledAfterTheLineAnsweredStillGetsUnchecked) {
    rt::Runtime runtime({.ioThreads = 1});
    auto handle = std::make_shared<std::optional<rt::Task<SelectedLineEvidence>>>();
    rt::OneShot<void> ready;
    // Target 0 answers right after cancelling the caller; target 1 never answers.
    auto attempt = [handle, ready](const TunnelProfile&, int target, double,
                                   std::shared_ptr<HysteriaSession>) -> rt::Awaitable<double> {
        if (target == 1) {
            rt::OneShot<void> never;
            co_await never.wait();
        }
        co_await ready.wait();
        (*handle)->cancel();
        co_return 3.0;
    };
    auto body = [&]() -> rt::Awaitable<SelectedLineEvidence> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto task = rt::spawn(executor, SelectedLineEvidence::probe(TunnelProfile(), attempt));
        *handle = task;
        ready.resume();
        co_return co_await task.value();
    };
    EXPECT_EQ(rt::blockOn(runtime, body()), SelectedLineEvidence::unchecked);
}
