#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Status/StartupConnection.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

namespace {

// 2026-03-01T08:15:30Z
const Date march1 = Date::fromUnixSeconds(1772352930);

std::vector<DiagnosticEvent> numberedEvents(int count) {
    std::vector<DiagnosticEvent> events;
    for (int i = 0; i < count; ++i)
        events.push_back({march1.adding(i), GuardEvent::switched});
    return events;
}

}  // namespace

TEST(RuntimeStatus, KeepsTheNewest48Events) {
    RuntimeStatus status(RuntimePhase::starting, "line-1", 42.5, numberedEvents(50));
    ASSERT_EQ(status.events.size(), 48u);
    EXPECT_EQ(status.events.front().time, march1.adding(2));
    EXPECT_EQ(status.phase, RuntimePhase::starting);
    EXPECT_EQ(status.activeID, "line-1");
    EXPECT_EQ(status.latencyMs, 42.5);
    EXPECT_FALSE(status.traffic || status.requiresManualResume || status.connectionGeneration ||
                 status.networkRevision || status.routeMode || status.tunEnabled || status.systemProxyPort);

    status.record(GuardEvent::healthFailed, march1.adding(100));
    ASSERT_EQ(status.events.size(), 48u);
    EXPECT_EQ(status.events.front().time, march1.adding(3));
    EXPECT_EQ(status.events.back(), (DiagnosticEvent{march1.adding(100), GuardEvent::healthFailed}));

    // Without a time, the wall clock's.
    RuntimeStatus idle(RuntimePhase::stopped, std::nullopt, std::nullopt, {});
    const Date before = Date::now();
    idle.record(GuardEvent::interrupted);
    ASSERT_EQ(idle.events.size(), 1u);
    EXPECT_GE(idle.events[0].time, before);
    EXPECT_LE(idle.events[0].time, Date::now());
}

TEST(RuntimeStatus, OnlyAnExplicitTrueRequiresManualResume) {
    RuntimeStatus status;
    EXPECT_FALSE(status.needsManualResume());
    status.requiresManualResume = false;
    EXPECT_FALSE(status.needsManualResume());
    status.requiresManualResume = true;
    EXPECT_TRUE(status.needsManualResume());
}

TEST(RuntimeStatus, JsonOfTheInitialStatusAlwaysCarriesEvents) {
    const RuntimeStatus stopped(RuntimePhase::stopped, std::nullopt, std::nullopt, {});
    EXPECT_EQ(json::encode(stopped), R"({"phase":"stopped","events":[]})");
    EXPECT_EQ(json::decode<RuntimeStatus>(R"({"phase":"stopped","events":[],"activeID":null,"future":1})"), stopped);
    // events is required; a field of the wrong type fails the whole record.
    EXPECT_THROW(json::decode<RuntimeStatus>(R"({"phase":"stopped"})"), json::DecodeError);
    EXPECT_THROW(json::decode<RuntimeStatus>(R"({"phase":"stopped","events":[],"tunEnabled":"yes"})"),
                 json::DecodeError);
}

TEST(RuntimeStatus, JsonRoundTripOfEveryField) {
    RuntimeStatus status(RuntimePhase::recovering, "A1B2", 87.25, {{march1, GuardEvent::pathChanged}});
    status.traffic = TransitSnapshot{RoutingMode::rules, "hysteria2", {{"bytesIn", 10}, {"activeTCP", 2}}};
    status.requiresManualResume = false;
    status.lastHealthCheck = march1.adding(0.5);
    status.lastRecoveryAttempt = march1.adding(-60);
    status.recoveryAttempts = 2;
    status.connectionGeneration = Uuid::parse("0c4b4e1a-7f1d-4c1e-9a7b-2b1d5e6f7a8b");
    status.networkRevision = 9;
    status.routeMode = "rules";
    status.startupFailure = "LOCAL_PROXY_PORT";
    status.lastFailure = "HY2_UDP_CLOSED";
    status.tunEnabled = true;
    status.systemProxyPort = 7890;

    const std::string text = json::encode(status);
    EXPECT_EQ(text, R"({"phase":"recovering","activeID":"A1B2","latencyMs":87.25,)"
                    R"("traffic":{"mode":"rules","transport":"hysteria2","counts":{"activeTCP":2,"bytesIn":10}},)"
                    R"("requiresManualResume":false,"lastHealthCheck":794045730.5,"lastRecoveryAttempt":794045670,)"
                    R"("recoveryAttempts":2,"connectionGeneration":"0C4B4E1A-7F1D-4C1E-9A7B-2B1D5E6F7A8B",)"
                    R"("networkRevision":9,"routeMode":"rules","startupFailure":"LOCAL_PROXY_PORT",)"
                    R"("lastFailure":"HY2_UDP_CLOSED","tunEnabled":true,"systemProxyPort":7890,)"
                    R"("events":[{"time":794045730,"code":"pathChanged"}]})");
    EXPECT_EQ(json::decode<RuntimeStatus>(text), status);
}

TEST(RuntimeStatus, ReportHasOneKeyPerLineAndNoneForAbsentValues) {
    RuntimeStatus idle(RuntimePhase::stopped, std::nullopt, std::nullopt, {});
    EXPECT_EQ(idle.report(),
              "build=0.1.43(46)\n"
              "phase=stopped\n"
              "activeID=none\n"
              "latencyMs=none\n"
              "lastHealthCheck=none\n"
              "recoveryAttempts=none\n"
              "lastRecoveryAttempt=none\n"
              "requiresManualResume=none\n"
              "tunEnabled=none\n"
              "systemProxyPort=none\n"
              "routeMode=none\n"
              "startupFailure=none\n"
              "lastFailure=none");

    RuntimeStatus status(RuntimePhase::connected, "3f9a", 87.5, {{march1, GuardEvent::starting}});
    status.record(GuardEvent::connected, march1.adding(2.4));
    status.lastHealthCheck = march1.adding(0.75);
    status.recoveryAttempts = 0;
    status.requiresManualResume = false;
    status.tunEnabled = true;
    status.systemProxyPort = 7890;
    status.routeMode = "global";
    status.lastFailure = "DNS_TIMEOUT";
    EXPECT_EQ(status.report(),
              "build=0.1.43(46)\n"
              "phase=connected\n"
              "activeID=3f9a\n"
              "latencyMs=88\n"
              "lastHealthCheck=2026-03-01T08:15:30Z\n"
              "recoveryAttempts=0\n"
              "lastRecoveryAttempt=none\n"
              "requiresManualResume=false\n"
              "tunEnabled=true\n"
              "systemProxyPort=7890\n"
              "routeMode=global\n"
              "startupFailure=none\n"
              "lastFailure=DNS_TIMEOUT\n"
              "event=2026-03-01T08:15:30Z starting\n"
              "event=2026-03-01T08:15:32Z connected");
}

// The report goes into a diagnostic body whose filter refuses secrets-looking pairs and URLs: a value
// taken from elsewhere must not smuggle one in or break the lines, and odd numbers must not fail the report.
TEST(RuntimeStatus, ReportValuesStayOneSafeToken) {
    RuntimeStatus status(RuntimePhase::connected, "vless://x@h token=abc\nphase=stopped", std::nullopt, {});
    status.latencyMs = std::numeric_limits<double>::quiet_NaN();
    status.lastHealthCheck = Date(std::numeric_limits<double>::infinity());
    status.lastFailure = "";
    const std::string report = status.report();
    EXPECT_NE(report.find("activeID=vless___x@h_token_abc_phase_stopped\n"), std::string::npos) << report;
    EXPECT_NE(report.find("latencyMs=none\n"), std::string::npos);
    EXPECT_NE(report.find("lastHealthCheck=invalid\n"), std::string::npos);
    EXPECT_NE(report.find("lastFailure=\"\""), std::string::npos);
    EXPECT_EQ(report.find("://"), std::string::npos);
    EXPECT_EQ(report.find("token="), std::string::npos);
}

TEST(DiagnosticEvent, JsonKeysAreTimeAndCode) {
    const DiagnosticEvent event{march1.adding(0.25), GuardEvent::catalogueUnavailable};
    EXPECT_EQ(json::encode(event), R"({"time":794045730.25,"code":"catalogueUnavailable"})");
    EXPECT_EQ(json::decode<DiagnosticEvent>(R"({"code":"catalogueUnavailable","time":794045730.25})"), event);
    EXPECT_THROW(json::decode<DiagnosticEvent>(R"({"time":1,"code":"rebooted"})"), json::DecodeError);
}

TEST(StartupConnection, JsonIsThePendingFlag) {
    EXPECT_EQ(json::encode(StartupConnection{true}), R"({"pending":true})");
    EXPECT_EQ(json::decode<StartupConnection>(R"({"pending":false})"), StartupConnection{false});
}
