#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Diagnostics/DiagnosticReceipt.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Digest.hpp"
#include "Platform/Json/Json.hpp"

using tovek::Date;
using tovek::DiagnosticReceipt;
using tovek::GuardError;
using tovek::SupportTicket;
using tovek::TraceCause;
using tovek::TraceDomain;
using tovek::TraceOutcome;
using State = tovek::DiagnosticReceipt::State;
namespace json = tovek::json;

namespace {

const std::string kId = "TVD-0123456789abcdef0123456789abcdef";
const std::string kPayload = "diagnosticId=" + kId + "\ncapturedAt=2026-03-01T08:15:30.123Z\nattempt 1 failed";

DiagnosticReceipt receipt(State state = State::unconfirmed) {
    DiagnosticReceipt r;
    r.id = kId;
    r.owner = std::string(64, 'b');
    r.hash = tovek::sha256Hex(kPayload);
    r.created = Date(794045730.5);
    r.state = state;
    return r;
}

bool valid(const DiagnosticReceipt& r) {
    try {
        r.validated();
        return true;
    } catch (const GuardError& error) {
        EXPECT_EQ(error, GuardError::invalidProfile());
        return false;
    }
}

SupportTicket ticket(std::string id, std::string number, std::vector<std::string> contents) {
    SupportTicket t{std::move(id), std::move(number), "Mac 连接诊断", "OPEN", "2026-03-01T08:16:00Z", {}};
    for (auto& content : contents)
        t.messages.push_back({"m" + std::to_string(t.messages.size()), content, "x"});
    return t;
}

}  // namespace

TEST(DiagnosticReceipt, ValidatedChecksIdOwnerHashAndServerId) {
    struct Case {
        const char* name;
        void (*change)(DiagnosticReceipt&);
        bool valid;
    };
    const Case cases[] = {
        {"as made", [](DiagnosticReceipt&) {}, true},
        {"upper-case id digits", [](DiagnosticReceipt& r) { r.id = "TVD-0123456789ABCDEF0123456789ABCDEF"; }, false},
        {"short id", [](DiagnosticReceipt& r) { r.id.pop_back(); }, false},
        {"id with line break", [](DiagnosticReceipt& r) { r.id += "\n"; }, false},
        {"lower-case prefix", [](DiagnosticReceipt& r) { r.id[0] = 't'; }, false},
        {"owner not hex", [](DiagnosticReceipt& r) { r.owner[10] = 'z'; }, false},
        {"owner upper case", [](DiagnosticReceipt& r) { r.owner = std::string(64, 'B'); }, false},
        {"hash too long", [](DiagnosticReceipt& r) { r.hash += "0"; }, false},
        {"owner with line break", [](DiagnosticReceipt& r) { r.owner += "\n"; }, false},
        {"received without server id", [](DiagnosticReceipt& r) { r.state = State::received; }, false},
        {"received with server id", [](DiagnosticReceipt& r) { r.state = State::received, r.serverID = "T-2026_03"; },
         true},
        {"received with bad server id", [](DiagnosticReceipt& r) { r.state = State::received, r.serverID = "T 1"; },
         false},
        {"received with empty server id", [](DiagnosticReceipt& r) { r.state = State::received, r.serverID = ""; },
         false},
        {"received with 129-character server id",
         [](DiagnosticReceipt& r) { r.state = State::received, r.serverID = std::string(129, 'a'); }, false},
        {"sending with bad server id", [](DiagnosticReceipt& r) { r.state = State::sending, r.serverID = "a b"; },
         true},
    };
    for (const auto& c : cases) {
        auto r = receipt(State::local);
        c.change(r);
        EXPECT_EQ(valid(r), c.valid) << c.name;
    }
}

TEST(DiagnosticReceipt, AcknowledgedTakesOnlyWellFormedIdentifiers) {
    struct Case {
        std::optional<std::string> id, number;
        State state;
        std::optional<std::string> serverID, ticketNo;
    };
    const Case cases[] = {
        {"t-1", "N_20260301", State::received, "t-1", "N_20260301"},
        {std::string(128, 'z'), std::nullopt, State::received, std::string(128, 'z'), std::nullopt},
        {"t-1", "no 7", State::received, "t-1", std::nullopt},
        {std::nullopt, "N1", State::unconfirmed, std::nullopt, "N1"},
        {"", "N1", State::unconfirmed, std::nullopt, "N1"},
        {"t/1", std::nullopt, State::unconfirmed, std::nullopt, std::nullopt},
        {"工单1", "N1", State::unconfirmed, std::nullopt, "N1"},
    };
    for (const auto& c : cases) {
        auto before = receipt(State::sending);
        before.serverID = "stale";
        before.ticketNo = "stale";
        before.uploadDurationMs = 812;
        auto after = before.acknowledged(c.id, c.number);
        EXPECT_EQ(after.state, c.state) << c.id.value_or("none");
        EXPECT_EQ(after.serverID, c.serverID) << c.id.value_or("none");
        EXPECT_EQ(after.ticketNo, c.ticketNo) << c.number.value_or("none");
        after.state = before.state, after.serverID = before.serverID, after.ticketNo = before.ticketNo;
        EXPECT_EQ(after, before);  // all other fields kept
    }
}

TEST(DiagnosticReceipt, ReconciledFindsTheFirstMessageThatIsThisReport) {
    auto unconfirmed = receipt();
    unconfirmed.uploadDurationMs = 30001;
    const std::string otherReport = "diagnosticId=TVD-" + std::string(32, 'f') + "\nattempt";
    const std::string tampered = kPayload + " ";
    const std::string unprefixed = "re: " + kPayload;
    const std::string oversized = kPayload + std::string(5000, 'x');
    std::vector<SupportTicket> tickets = {
        ticket("t-other", "N1", {otherReport, tampered, unprefixed}),
        ticket("t-big", "N2", {oversized}),
        ticket("t-mine", "N3", {"hello", kPayload}),
        ticket("t-later", "N4", {kPayload}),
    };
    auto found = unconfirmed.reconciled(tickets);
    EXPECT_EQ(found.state, State::received);
    EXPECT_EQ(found.serverID, "t-mine");
    EXPECT_EQ(found.ticketNo, "N3");
    EXPECT_EQ(found.uploadDurationMs, 30001);

    tickets.erase(tickets.begin() + 2, tickets.end());
    auto missing = unconfirmed.reconciled(tickets);
    EXPECT_EQ(missing, unconfirmed);  // still unconfirmed, upload fields kept
    EXPECT_EQ(receipt(State::sending).reconciled({}).state, State::unconfirmed);

    // A match in a ticket whose id is not a server identifier ends the search unconfirmed.
    auto badTicket = unconfirmed.reconciled({ticket("bad id", "N9", {kPayload}), ticket("t-ok", "N1", {kPayload})});
    EXPECT_EQ(badTicket.state, State::unconfirmed);
    EXPECT_EQ(badTicket.ticketNo, "N9");
}

TEST(DiagnosticReceipt, ReconciledLimitCountsCharactersNotBytes) {
    // 5000 Chinese characters (15000 bytes) after the id line still fit when the whole message is 5000 characters.
    std::string content = "diagnosticId=" + kId + "\n";
    std::size_t header = content.size();
    for (std::size_t i = header; i < 5000; ++i)
        content += "诊";
    auto r = receipt();
    r.hash = tovek::sha256Hex(content);
    EXPECT_EQ(r.reconciled({ticket("t", "n", {content})}).state, State::received);
    content += "诊";
    r.hash = tovek::sha256Hex(content);
    EXPECT_EQ(r.reconciled({ticket("t", "n", {content})}).state, State::unconfirmed);
}

TEST(DiagnosticReceipt, SupportTicketsDecodeFromTheServiceReply) {
    auto tickets = json::decode<std::vector<SupportTicket>>(
        R"([{"id":"t-1","ticketNo":"N1","subject":"s","status":"OPEN","createdAt":"2026-03-01T08:16:00Z",)"
        R"("messages":[{"id":"m1","content":"c","createdAt":"2026-03-01T08:16:00Z","author":"x"}],"extra":true}])");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].ticketNo, "N1");
    ASSERT_EQ(tickets[0].messages.size(), 1u);
    EXPECT_EQ(tickets[0].messages[0].content, "c");
    EXPECT_THROW(json::decode<std::vector<SupportTicket>>(
                     R"([{"id":"t-1","ticketNo":7,"subject":"s","status":"OPEN","createdAt":"x","messages":[]}])"),
                 json::DecodeError);
}

TEST(DiagnosticReceipt, UploadSummaryNamesOutcomeDurationAndCause) {
    auto r = receipt();
    EXPECT_EQ(r.uploadSummary(), std::nullopt);
    r.uploadResult = TraceOutcome::ok;
    EXPECT_EQ(r.uploadSummary(), "upload ok 0ms");
    r.uploadResult = TraceOutcome::timeout;
    r.uploadDurationMs = 30001;
    r.uploadCause = TraceCause{TraceDomain::url, -1001, std::nullopt};
    EXPECT_EQ(r.uploadSummary(), "upload timeout 30001ms url -1001");
    r.uploadResult = TraceOutcome::failed;
    r.uploadCause = TraceCause{TraceDomain::generic, std::nullopt, "MISSING_RECEIPT"};
    EXPECT_EQ(r.uploadSummary(), "upload failed 30001ms generic MISSING_RECEIPT");
}

TEST(DiagnosticReceipt, JsonWritesRequiredKeysAndOnlyPresentOptionals) {
    auto local = receipt(State::local);
    const std::string localText = R"({"id":")" + kId + R"(","owner":")" + std::string(64, 'b') + R"(","hash":")" +
                                  local.hash + R"(","created":794045730.5,"state":"local"})";
    EXPECT_EQ(json::encode(local), localText);
    EXPECT_EQ(json::decode<DiagnosticReceipt>(localText), local);

    auto sent = receipt(State::received);
    sent.serverID = "t-1";
    sent.ticketNo = "N1";
    sent.uploadResult = TraceOutcome::ok;
    sent.uploadCause = TraceCause{TraceDomain::url, -1001, std::nullopt};
    sent.uploadDurationMs = 812;
    const std::string sentText = R"({"id":")" + kId + R"(","owner":")" + std::string(64, 'b') + R"(","hash":")" +
                                 sent.hash + R"(","created":794045730.5,"state":"received","serverID":"t-1",)" +
                                 R"("ticketNo":"N1","uploadResult":"ok",)" +
                                 R"("uploadCause":{"domain":"url","number":-1001},"uploadDurationMs":812})";
    EXPECT_EQ(json::encode(sent), sentText);
    EXPECT_EQ(json::decode<DiagnosticReceipt>(sentText), sent);

    // Null optionals read as absent; an unknown state fails the record.
    auto withNulls = json::decode<DiagnosticReceipt>(localText.substr(0, localText.size() - 1) +
                                                     R"(,"serverID":null,"uploadDurationMs":null})");
    EXPECT_EQ(withNulls, local);
    std::string badState = localText;
    badState.replace(badState.find("\"local\""), 7, "\"lost\"");
    EXPECT_THROW(json::decode<DiagnosticReceipt>(badState), json::DecodeError);
}
