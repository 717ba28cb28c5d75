#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

namespace {

const Uuid account = *Uuid::parse("0E9D8C7B-6A5F-4E3D-8C1B-2A3F4E5D6C7B");

TunnelPlan onePlan() {
    TunnelPlan plan;
    plan.version = 1;
    plan.selectedID = "line-1";
    TunnelCandidate candidate;
    candidate.id = "line-1";
    candidate.profile.peer.protocol = "vless";
    candidate.profile.peer.host = "192.0.2.10";
    candidate.profile.peer.port = 443;
    candidate.profile.peer.credential = "0e9d8c7b-6a5f-4e3d-8c1b-2a3f4e5d6c7b";
    plan.candidates.push_back(candidate);
    return plan;
}

template <class Record = CoreReply>
bool decodes(const std::string& text) {
    try {
        json::decode<Record>(text);
        return true;
    } catch (const json::DecodeError&) {
        return false;
    }
}

bool requestDecodes(const std::string& text) { return decodes<CoreRequest>(text); }

}  // namespace

TEST(CoreRequest, ACommandAloneIsOneKeyAndEveryCommandHasItsWireName) {
    EXPECT_EQ(json::encode(CoreRequest(CoreRequest::Command::status)), R"({"command":"status"})");
    const std::vector<std::string> names{"start",      "status", "beginDiagnostic", "endDiagnostic", "stop",
                                         "disconnect", "resume", "catalogue",       "select",        "suspend",
                                         "wake",       "tun",    "install",         "commitUpdate"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto command = static_cast<CoreRequest::Command>(i);
        EXPECT_EQ(CoreRequest::wireName(command), names[i]);
        EXPECT_EQ(json::decode<CoreRequest>(R"({"command":")" + names[i] + R"("})").command, command);
    }
}

TEST(CoreRequest, RoundTripsEveryFieldInDeclarationOrder) {
    CoreRequest request(CoreRequest::Command::start, onePlan(), Bytes{1, 2, 3}, std::string("line-1"), true, false);
    request.accountSession = account;
    request.attemptID = account;
    request.traceRevision = 7;
    request.diagnosticID = account;
    request.processUsageAck = account;
    request.localFixtureCertificate = Bytes{0x30, 0x82};
    const boost::json::value release = json::parse(R"({"version":"1.2.3","versionCode":9,"extra":{"k":[1,2]}})");
    request.update = MacInstallRequest(release.as_object(), "/tmp/tvmac-x/update.zip");
    const std::string text = json::encode(request);
    // Keys in declaration order, optionals present.
    std::vector<std::string> keys;
    const boost::json::value parsed = json::parse(text);
    for (const auto& member : parsed.as_object())
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "plan", "rules", "nodeID", "update", "accountSession",
                                              "attemptID", "traceRevision", "diagnosticID", "processUsageAck",
                                              "tunEnabled", "systemProxyEnabled", "localFixtureCertificate"}));
    EXPECT_NE(text.find(R"("rules":"AQID")"), std::string::npos);
    EXPECT_NE(text.find(R"("accountSession":"0E9D8C7B-6A5F-4E3D-8C1B-2A3F4E5D6C7B")"), std::string::npos);
    // The release object travels member for member, unknown members and order kept.
    EXPECT_NE(text.find(R"("update":{"release":{"version":"1.2.3","versionCode":9,"extra":{"k":[1,2]}},)"
                        R"("archive":"/tmp/tvmac-x/update.zip"})"),
              std::string::npos);
    EXPECT_EQ(json::decode<CoreRequest>(text), request);
    EXPECT_EQ(json::encode(json::decode<CoreRequest>(text)), text);
}

TEST(CoreRequest, RefusesAMissingOrUnknownCommandAndWrongTypes) {
    EXPECT_FALSE(requestDecodes(R"({})"));
    EXPECT_FALSE(requestDecodes(R"({"command":"Status"})"));
    EXPECT_FALSE(requestDecodes(R"({"command":"reboot"})"));
    EXPECT_FALSE(requestDecodes(R"({"command":"tun","tunEnabled":"yes"})"));
    EXPECT_FALSE(requestDecodes(R"({"command":"install","update":{"archive":"/a"}})"));  // release required
    EXPECT_FALSE(requestDecodes(R"({"command":"install","update":{"release":[],"archive":"/a"}})"));
    EXPECT_FALSE(requestDecodes(R"({"command":"start","rules":"not base64!"})"));
    EXPECT_TRUE(requestDecodes(R"({"command":"tun","tunEnabled":null,"future":1})"));
}

TEST(CoreRequest, ALocalFixtureIsRefusedWithoutFixturesAndPassedWithThem) {
    CoreRequest plain(CoreRequest::Command::start, onePlan());
    EXPECT_EQ(admittedLocalFixture(plain, false), std::nullopt);
    EXPECT_EQ(admittedLocalFixture(plain, true), std::nullopt);

    CoreRequest fixture = plain;
    fixture.localFixtureCertificate = Bytes{0x30, 0x82, 0x01};
    try {
        admittedLocalFixture(fixture, false);
        FAIL() << "a release build admitted a fixture certificate";
    } catch (const MacError& e) {
        EXPECT_EQ(e, MacError::invalid("LOCAL_FIXTURE_ONLY"));
    }
    EXPECT_EQ(admittedLocalFixture(fixture, true), fixture.localFixtureCertificate);
    // This build's own choice: test builds carry fixtures, a release build (TOVEK_RELEASE) does not.
    if (localFixturesCompiledIn) {
        EXPECT_EQ(admittedLocalFixture(fixture), fixture.localFixtureCertificate);
    } else {
        EXPECT_THROW(admittedLocalFixture(fixture), MacError);
    }
}

TEST(CoreReply, RequiresStatusAndTreatsNullAsAbsent) {
    const std::string status = R"("status":{"phase":"connected","events":[]})";
    EXPECT_FALSE(decodes(R"({"error":"X"})"));
    CoreReply reply = json::decode<CoreReply>("{" + status + R"(,"updatePrepared":null,"unknown":{"a":1}})");
    EXPECT_EQ(reply.updatePrepared, std::nullopt);
    EXPECT_EQ(reply.status.phase, RuntimePhase::connected);
    EXPECT_EQ(json::encode(CoreReply(RuntimeStatus())), R"({"status":{"phase":"stopped","events":[]}})");
}

TEST(CoreReply, CarriesTheDiagnosticRecordsAndRefusesNamesOutsideThem) {
    const std::string status = R"("status":{"phase":"connected","events":[]})";
    CoreReply reply = json::decode<CoreReply>(
        "{" + status +
        R"(,"selectedLineEvidence":"noResponse","diagnosticSockets":[{"resolver":"8.8.8.8","localAddress":"127.0.0.1",)"
        R"("localPort":50123,"proxy":true}],"coreProcessID":4242,"accountSession":"0e9d8c7b-6a5f-4e3d-8c1b-2a3f4e5d6c7b"})");
    EXPECT_EQ(reply.selectedLineEvidence, SelectedLineEvidence::noResponse);
    ASSERT_TRUE(reply.diagnosticSockets);
    EXPECT_EQ(reply.diagnosticSockets->at(0), DiagnosticSocket(DiagnosticResolver::google, "127.0.0.1", 50123, true));
    EXPECT_EQ(reply.coreProcessID, 4242);
    EXPECT_EQ(reply.accountSession, account);
    EXPECT_EQ(json::decode<CoreReply>(json::encode(reply)), reply);

    // Each row: a reply that one wrong diagnostic value makes fail as a whole.
    const std::vector<std::string> refused{
        R"("selectedLineEvidence":"NoResponse")",
        R"("selectedLineEvidence":"appresponse")",
        R"("selectedLineEvidence":"maybe")",
        R"("selectedLineEvidence":1)",
        R"("diagnosticSockets":[{"resolver":"1.1.1.01","localAddress":"10.0.0.2","localPort":1,"proxy":false}])",
        R"("diagnosticSockets":[{"resolver":"2606:4700:4700::1111","localAddress":"10.0.0.2","localPort":1,"proxy":false}])",
        R"("diagnosticSockets":[{"resolver":"Cloudflare","localAddress":"10.0.0.2","localPort":1,"proxy":false}])",
        R"("diagnosticSockets":[{"resolver":"1.1.1.1","localPort":1,"proxy":false}])",
        R"("diagnosticSockets":[{"resolver":"1.1.1.1","localAddress":"10.0.0.2","proxy":false}])",
        R"("diagnosticSockets":[{"resolver":"1.1.1.1","localAddress":"10.0.0.2","localPort":1}])",
        R"("diagnosticSockets":[{"localAddress":"10.0.0.2","localPort":1,"proxy":false}])",
        R"("coreProcessID":4294967296)",
    };
    for (const auto& field : refused)
        EXPECT_FALSE(decodes("{" + status + "," + field + "}")) << field;
    EXPECT_EQ(json::decode<CoreReply>("{" + status + "}").selectedLineEvidence, std::nullopt);
}
