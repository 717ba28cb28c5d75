#include <gtest/gtest.h>

#include <string>

#include "GuardDomain/Diagnostics/DiagnosticDraft.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Digest.hpp"

using tovek::Date;
using tovek::DiagnosticDraft;
using tovek::DiagnosticReceipt;
using tovek::GuardError;

namespace {

const std::string kOwner(64, 'a');
// 2026-03-01T08:15:30.123Z
const Date kNow = Date::fromUnixSeconds(1772352930.123);

bool refusedAsInvalidProfile(std::string_view owner, std::string_view body) {
    try {
        DiagnosticDraft::capture(owner, body, kNow);
        return false;
    } catch (const GuardError& error) {
        return error == GuardError::invalidProfile();
    }
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

}  // namespace

TEST(DiagnosticDraft, CaptureWritesTheIdAndTimeLinesAndATrimmedBody) {
    auto draft = DiagnosticDraft::capture(kOwner, "\u3000\n attempt 1 failed\nruntime ok \u00A0\r\n", kNow);
    const auto& receipt = draft.receipt;
    ASSERT_EQ(receipt.id.size(), 36u);
    EXPECT_EQ(receipt.id.substr(0, 4), "TVD-");
    EXPECT_NO_THROW(receipt.validated());
    EXPECT_EQ(draft.payload,
              "diagnosticId=" + receipt.id + "\ncapturedAt=2026-03-01T08:15:30.123Z\nattempt 1 failed\nruntime ok");
    EXPECT_EQ(receipt.hash, tovek::sha256Hex(draft.payload));
    EXPECT_EQ(receipt.owner, kOwner);
    EXPECT_EQ(receipt.created, kNow);
    EXPECT_EQ(receipt.state, DiagnosticReceipt::State::local);
    EXPECT_FALSE(receipt.serverID || receipt.ticketNo || receipt.uploadResult || receipt.uploadCause ||
                 receipt.uploadDurationMs);
    EXPECT_NO_THROW(draft.validate());

    EXPECT_NE(DiagnosticDraft::capture(kOwner, "attempt 1 failed", kNow).receipt.id, receipt.id);
}

TEST(DiagnosticDraft, CaptureCountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string body;
        bool refused;
    };
    const Case cases[] = {
        {"9 characters", "123456789", true},
        {"10 characters", "1234567890", false},
        {"10 Chinese characters in 30 bytes", "连接诊断连接诊断连接诊", false},
        {"9 accented letters in 27 bytes", repeat("e\u0301", 9), true},
        {"9 family emoji in 162 bytes", repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 9), true},
        {"4000 characters", std::string(4000, 'x'), false},
        {"4001 characters", std::string(4001, 'x'), true},
        {"4000 accented letters in 12000 bytes", repeat("e\u0301", 4000), false},
        {"4000 flags in 32000 bytes", repeat("\U0001F1E8\U0001F1F3", 4000), false},
        // White space counts before trimming.
        {"padded short body", "   abc    ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusedAsInvalidProfile(kOwner, c.body), c.refused) << c.name;
}

TEST(DiagnosticDraft, CaptureRefusesLinksCredentialsAndBadOwners) {
    for (const char* body : {"line vless://uuid@host:443 failed", "retry with token=abcdef", "auth Password: x1234567",
                             "see HTTPS://example.com/status", "subscription hy2://secret@h:1"}) {
        EXPECT_TRUE(refusedAsInvalidProfile(kOwner, body)) << body;
    }
    for (const std::string& owner : {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'),
                                     std::string(64, 'a') + "\n", std::string()}) {
        EXPECT_TRUE(refusedAsInvalidProfile(owner, "attempt 1 failed")) << owner;
    }
}

TEST(DiagnosticDraft, ValidateRefusesDraftsThatDoNotMatchTheirReceipt) {
    const auto good = DiagnosticDraft::capture(kOwner, "attempt 1 failed", kNow);
    struct Case {
        const char* name;
        DiagnosticDraft draft;
    };
    std::vector<Case> cases;
    auto edited = [&](const char* name, auto change) {
        DiagnosticDraft d = good;
        change(d);
        cases.push_back({name, d});
    };
    edited("payload changed", [](DiagnosticDraft& d) { d.payload += "!"; });
    edited("sending", [](DiagnosticDraft& d) { d.receipt.state = DiagnosticReceipt::State::sending; });
    edited("unconfirmed", [](DiagnosticDraft& d) { d.receipt.state = DiagnosticReceipt::State::unconfirmed; });
    edited("bad receipt id", [](DiagnosticDraft& d) { d.receipt.id[5] = 'X'; });
    edited("another report's id line", [](DiagnosticDraft& d) {
        d.payload = "diagnosticId=TVD-" + std::string(32, '0') + "\nbody";
        d.receipt.hash = tovek::sha256Hex(d.payload);
    });
    edited("5001 characters", [](DiagnosticDraft& d) {
        d.payload = DiagnosticReceipt::idLine(d.receipt.id);
        d.payload.resize(5001, 'x');
        d.receipt.hash = tovek::sha256Hex(d.payload);
    });
    edited("secret in a hand-made payload", [](DiagnosticDraft& d) {
        d.payload = DiagnosticReceipt::idLine(d.receipt.id) + "cookie=abc";
        d.receipt.hash = tovek::sha256Hex(d.payload);
    });
    for (const auto& c : cases) {
        try {
            c.draft.validate();
            ADD_FAILURE() << c.name << " validated";
        } catch (const GuardError& error) {
            EXPECT_EQ(error, GuardError::invalidProfile()) << c.name;
        }
    }
    // Exactly 5000 characters is fine.
    DiagnosticDraft limit = good;
    limit.payload = DiagnosticReceipt::idLine(limit.receipt.id);
    limit.payload.resize(5000, 'x');
    limit.receipt.hash = tovek::sha256Hex(limit.payload);
    EXPECT_NO_THROW(limit.validate());
}

TEST(DiagnosticDraft, TicketBodyCarriesThePayload) {
    auto draft = DiagnosticDraft::capture(kOwner, "attempt 1 failed", kNow);
    EXPECT_EQ(draft.ticketBody(), (std::map<std::string, std::string>{{"subject", "Mac 连接诊断"},
                                                                      {"content", draft.payload},
                                                                      {"category", "CONNECTION"},
                                                                      {"priority", "NORMAL"}}));
}
