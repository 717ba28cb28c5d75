// Diagnostic reports over the real journal and connection log in a scratch storage folder, with the scripted
// control API as the support desk: what a draft holds and refuses, the one upload and its recorded outcome, a
// session that ends while the report is recorded or uploaded, and the check of a doubtful receipt.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "GuardDomain/Diagnostics/MacDiagnosticBody.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Errors/URLError.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using State = DiagnosticReceipt::State;

// A signed-in store with one line; every call the store makes waits for the test.
struct ReportBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store;
    GuardStoreInspector inspector;
    std::string key;
    explicit ReportBench(bool useAPI = true) : store(rig.make(useAPI)), inspector(*store) {
        inspector.setEndpoints({line("hk-1")});
        inspector.signIn("user@example.com");
        // Read after the sign-in, because it is the key of the account signed in here. It keeps
        // this value when a test later changes the account.
        key = *store->processAccountKey();
    }
    ~ReportBench() { rig.stopRunning(); }
    void run(rt::Awaitable<void> op) { rig.run(std::move(op)); }
    // Makes a draft and returns a reference to the one the store holds. The next draft takes its
    // place, and so a test that needs the old text or receipt later keeps a copy.
    const DiagnosticDraft& draft(std::string checklist = "selfCheck dns=ok route=ok") {
        run(store->generateDiagnostics(std::move(checklist)));
        EXPECT_TRUE(store->diagnosticDraft());
        return *store->diagnosticDraft();
    }
    // Starts the send and runs one handler at a time until the `sending` record is on disk; the send resumes
    // after that. False when it never was.
    bool sendUntilRecorded() {
        // rig.run would carry the send on to its upload, past the moment these tests need. The
        // handle goes into rig.running, where the rig keeps its operations.
        rig.running.push_back(rt::spawn(rig.runtime.executor(), store->sendDiagnostics()));
        // poll_one() runs at most one ready handler and does not block, so the file is looked for
        // after each small step. The limit of 1000 turns a record that never appears into false
        // instead of an endless loop.
        for (int step = 0; step < 1000 && !std::filesystem::exists(journalFile()); ++step)
            rig.runtime.ioContext().poll_one();
        return std::filesystem::exists(journalFile());
    }
    std::filesystem::path journalFile() const { return rig.storage / DiagnosticJournal::fileName; }
    // The raw text is needed wherever a test must see the sending state, since journal() decodes
    // that state as unconfirmed. A file that does not exist gives an empty string.
    std::string journalText() const {
        std::ifstream in(journalFile(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The receipts on disk, `sending` read as `unconfirmed`.
    std::vector<DiagnosticReceipt> journal() const { return DiagnosticJournal::decode(toBytes(journalText())); }
    std::size_t ticketPosts() const {
        return static_cast<std::size_t>(std::count_if(rig.api->calls.begin(), rig.api->calls.end(), [](auto& call) {
            return call.path == "/api/user/tickets" && call.method == "POST";
        }));
    }
    // A report has line breaks in it, which must be escaped inside a JSON string; appendString
    // also writes the surrounding quotes.
    static std::string quoted(std::string_view text) {
        std::string out;
        json::appendString(out, text);
        return out;
    }
    // One ticket whose single message holds content. The reply to an upload is this object by
    // itself, while the ticket list of a check puts it in square brackets.
    static std::string ticket(const std::string& id, const std::string& content) {
        return "{\"id\":" + quoted(id) +
               ",\"ticketNo\":\"T-1\",\"subject\":\"s\",\"status\":\"open\",\"createdAt\":\"now\",\"messages\":[{"
               "\"id\":\"m1\",\"content\":" +
               quoted(content) + ",\"createdAt\":\"now\"}]}";
    }
};

TEST(StoreReports, ADraftHoldsTheLocalEvidenceAndRefusesLinksAndCredentials) {
    struct Case {
        const char* what;
        std::string checklist;
        bool drafted;
    };
    const std::vector<Case> cases{
        {"a plain self-check", "selfCheck dns=ok route=ok", true},
        {"no checklist and no evidence", "", true},
        {"a proxy URL", "selfCheck proxy=http://10.0.0.1:8080", false},
        {"a credential field", "selfCheck token: abcdef", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportBench b;
        // The last attempt's trace and the log's events, both of this account.
        auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, AttemptMode::tunOnly);
        trace->record(TraceStep::prepareRules, TraceOutcome::ok);
        b.inspector.beginAttempt(trace, b.key);
        auto log = b.inspector.connectionLog(b.key);
        Date now = Date::fromTimePoint(b.rig.clock->wallNow());
        auto add = [log, now]() -> rt::Awaitable<void> {
            std::vector<DiagnosticEvent> events{DiagnosticEvent{now.adding(-2), GuardEvent::starting},
                                                DiagnosticEvent{now.adding(-1), GuardEvent::healthFailed}};
            co_await log->add(std::move(events), now);
        };
        b.run(add());
        b.store->setError(std::nullopt);
        // This earlier draft serves both outcomes. A refused checklist must leave it in place, and
        // an accepted one must replace it: with the empty checklist the word selfCheck is gone
        // from the payload.
        const std::string earlier = b.draft("selfCheck earlier").payload;

        b.run(b.store->generateDiagnostics(c.checklist));
        ASSERT_TRUE(b.store->diagnosticDraft());
        const auto& draft = *b.store->diagnosticDraft();
        if (!c.drafted) {
            EXPECT_EQ(b.store->error(), "本地诊断记录暂不可用，请稍后重试。");
            EXPECT_EQ(draft.payload, earlier) << "the previous draft stays";
            continue;
        }
        EXPECT_EQ(b.store->error(), std::nullopt);
        EXPECT_EQ(draft.receipt.state, State::local);
        EXPECT_EQ(draft.receipt.owner, b.key);
        EXPECT_EQ(b.store->diagnosticReceipt(), draft.receipt);
        EXPECT_TRUE(b.store->diagnosticHistory().empty()) << "a draft is not in the journal until it is sent";
        EXPECT_FALSE(std::filesystem::exists(b.journalFile()));
        EXPECT_NE(draft.payload.find(trace->snapshot().report().substr(0, 20)), std::string::npos);
        EXPECT_NE(draft.payload.find("healthFailed"), std::string::npos) << "the connection log";
        // The attempt above was traced as tunOnly, yet the draft says that TUN was not requested
        // and the system proxy was. These two lines therefore do not follow the mode of the last
        // attempt.
        EXPECT_NE(draft.payload.find("tunRequested=false\nsystemProxyRequested=true"), std::string::npos);
        EXPECT_EQ(draft.payload.find("selfCheck") != std::string::npos, !c.checklist.empty());
        EXPECT_EQ(draft.payload.find("beforeStart"), std::string::npos);
    }
}

TEST(StoreReports, NoSecretOfTheAccountOrItsLinesReachesAReport) {
    ReportBench b;
    // The line has the id of the bench's own line and replaces it, now with a secret in the
    // credential and another in the parameters. The temporary plan gets a third, and each value is
    // different so that a failure names the place it came from.
    NodeEndpoint secretLine = line("hk-1");
    secretLine.credential = "line-password-4711";
    secretLine.parameters["password"] = "hy2-password-4712";
    b.inspector.setEndpoints({secretLine});
    b.inspector.temporaryPlan() = "{\"password\":\"lease-password-4713\"}";
    b.store->setSelection("hk-1");
    auto trace = std::make_shared<AttemptTrace>(Uuid::random(), TraceLayer::app, AttemptMode::tunAndProxy);
    trace->record(TraceStep::prepareRules, TraceOutcome::ok);
    b.inspector.beginAttempt(trace, b.key);
    const auto& draft = b.draft("");
    // The bare word password is searched for too, so a payload that names such a field fails even
    // if the value is left out.
    for (std::string secret : {"line-password-4711", "hy2-password-4712", "lease-password-4713", "password"}) {
        EXPECT_EQ(draft.payload.find(secret), std::string::npos) << secret;
    }
    // The draft refuses a body in which such a field is named.
    b.run(b.store->generateDiagnostics("password=line-password-4711"));
    EXPECT_EQ(b.store->error(), "本地诊断记录暂不可用，请稍后重试。");
    EXPECT_EQ(b.store->diagnosticDraft()->payload.find("line-password"), std::string::npos);
}

TEST(StoreReports, AReportIsRecordedBeforeItLeavesAndSentOnce) {
    struct Case {
        const char* what;
        std::function<void(const ScriptedAPI::Call&, const DiagnosticDraft&)> answer;
        State state;
        std::optional<TraceOutcome> result;
        std::optional<std::string> causeLabel;
        std::string message;
    };
    // The second reply does hold the report, but its id has a space and an exclamation mark;
    // without a valid id there is no receipt, so the upload counts as failed and its state as
    // doubtful. No outcome here goes back to local, because the report has left.
    const std::vector<Case> cases{
        {"a ticket with a valid id",
         [](auto& call, auto& draft) { call.reply(ReportBench::ticket("ticket_42", draft.payload)); }, State::received,
         TraceOutcome::ok, std::nullopt, "服务端已收到"},
        {"a ticket whose id is not the service's form",
         [](auto& call, auto& draft) { call.reply(ReportBench::ticket("bad id!", draft.payload)); }, State::unconfirmed,
         TraceOutcome::failed, "MISSING_RECEIPT", "接收状态未确认"},
        {"an error status", [](auto& call, auto&) { call.answer.fail(GuardError::server("HTTP_503")); },
         State::unconfirmed, TraceOutcome::failed, "HTTP_503", "接收状态未确认"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportBench b;
        const DiagnosticDraft draft = b.draft();
        // Runs up to the upload and waits there, because the scripted API answers only when the
        // test does. What follows is the state between the record and the reply.
        b.run(b.store->sendDiagnostics());
        ASSERT_EQ(b.ticketPosts(), 1u);
        const auto& call = b.rig.api->calls.back();
        EXPECT_EQ(call.field("content"), draft.payload);
        EXPECT_TRUE(b.store->busy());
        EXPECT_EQ(b.store->diagnosticReceipt()->state, State::sending);
        EXPECT_NE(b.journalText().find("\"sending\""), std::string::npos) << "recorded before the reply";

        b.run(b.store->sendDiagnostics());  // pressed again while the first runs
        // The scripted clock moves only here between the call and the reply, which gives the
        // recorded duration of exactly 1250 ms.
        b.rig.advance(std::chrono::milliseconds(1250));
        c.answer(call, draft);
        b.rig.settle();

        EXPECT_FALSE(b.store->busy());
        ASSERT_TRUE(b.store->diagnosticReceipt());
        const auto& receipt = *b.store->diagnosticReceipt();
        EXPECT_EQ(receipt.state, c.state);
        EXPECT_EQ(receipt.uploadResult, c.result);
        EXPECT_EQ(receipt.uploadCause ? receipt.uploadCause->label : std::nullopt, c.causeLabel);
        EXPECT_EQ(receipt.uploadDurationMs, 1250);
        EXPECT_EQ(b.store->accountMessage(), c.message);
        EXPECT_EQ(b.journal(), std::vector<DiagnosticReceipt>{receipt});
        EXPECT_EQ(b.store->diagnosticHistory(), std::vector<DiagnosticReceipt>{receipt});

        // This holds for unconfirmed receipts too: a doubtful or failed upload is not repeated by
        // pressing again. The count covers this press and the one made while the first was
        // running.
        b.run(b.store->sendDiagnostics());  // pressed again afterwards
        EXPECT_EQ(b.ticketPosts(), 1u) << "a report is uploaded once";
    }
}

TEST(StoreReports, AnUploadTimeOutAppearsInTheNextReport) {
    ReportBench b;
    b.draft();
    b.run(b.store->sendDiagnostics());
    ASSERT_EQ(b.ticketPosts(), 1u);
    b.rig.advance(std::chrono::milliseconds(60'000));
    // With the clock 60,000 ms on, the timeout error is recorded as its own result, not as failed,
    // and the next draft builds its sentence from that result and duration.
    b.rig.api->calls.back().answer.fail(URLError(URLError::timedOut));
    b.rig.settle();
    ASSERT_EQ(b.store->diagnosticReceipt()->state, State::unconfirmed);
    EXPECT_EQ(b.store->diagnosticReceipt()->uploadResult, TraceOutcome::timeout);

    const auto& next = b.draft("");
    EXPECT_NE(next.payload.find("previous upload timeout 60000ms"), std::string::npos) << next.payload;
    EXPECT_NE(next.receipt.id, b.journal().front().id);
}

TEST(StoreReports, AChangedSessionOrAccountWhileTheRecordIsSavedSendsNothingAndLeavesItLocal) {
    struct Case {
        const char* what;
        std::function<void(ReportBench&)> change;
    };
    // The three changes differ in what is left to notice them by. In the last there is no
    // sign-out, so a send that watched only for the session's end would go on and upload under the
    // wrong account.
    const std::vector<Case> cases{
        {"signed out", [](ReportBench& b) { b.inspector.signOut(); }},
        {"signed in as another account",
         [](ReportBench& b) {
             b.inspector.signOut();
             b.inspector.signIn("other@example.com");
         }},
        {"another account in the same session", [](ReportBench& b) { b.inspector.signIn("other@example.com"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportBench b;
        const DiagnosticDraft draft = b.draft();
        ASSERT_TRUE(b.sendUntilRecorded());
        ASSERT_NE(b.journalText().find("\"sending\""), std::string::npos);
        c.change(b);
        b.rig.settle();

        EXPECT_EQ(b.ticketPosts(), 0u) << "nothing was sent";
        EXPECT_FALSE(b.store->busy());
        auto stored = b.journal();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.front().state, State::local) << "the record is `local` again, not read as unconfirmed";
        EXPECT_EQ(stored.front(), draft.receipt);
    }
}

// When the record cannot be set back to `local` either, the `sending` record stays: it reads back as
// `unconfirmed`, and still nothing was sent.
TEST(StoreReports, AChangedSessionWhoseRecordCannotBeSetBackLeavesItUnconfirmedAndSendsNothing) {
    ReportBench b;
    const DiagnosticDraft draft = b.draft();
    ASSERT_TRUE(b.sendUntilRecorded());
    // The sign-out, and the journal unusable for the save that follows: a folder where its file was.
    const std::string recorded = b.journalText();
    ASSERT_NE(recorded.find("\"sending\""), std::string::npos);
    // The sign-out and the swap of the file for a folder come before settle(), so the resumed send
    // meets the ended session and the unusable journal together. A folder of the same name makes
    // the save fail.
    b.inspector.signOut();
    std::filesystem::remove(b.journalFile());
    std::filesystem::create_directory(b.journalFile());
    b.rig.settle();

    EXPECT_EQ(b.ticketPosts(), 0u) << "nothing was sent";
    EXPECT_FALSE(b.store->busy());
    EXPECT_EQ(b.store->error(), std::nullopt);
    ASSERT_TRUE(b.store->diagnosticReceipt());
    EXPECT_EQ(b.store->diagnosticReceipt()->state, State::local) << "the `sending` record was never published";
    // What stays on disk is the `sending` record, which reads back as `unconfirmed`.
    auto stored = DiagnosticJournal::decode(toBytes(recorded));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id, draft.receipt.id);
    EXPECT_EQ(stored.front().state, State::unconfirmed);
}

TEST(StoreReports, AReplyAfterASignOutIsRecordedButNotShown) {
    ReportBench b;
    b.draft();
    b.run(b.store->sendDiagnostics());
    ASSERT_EQ(b.ticketPosts(), 1u);
    b.inspector.signOut();
    // The ticket's message is x and not the report, and the receipt is still received: the reply
    // to an upload is judged by the ticket's id, not by its content.
    b.rig.api->calls.back().reply(ReportBench::ticket("ticket_7", "x"));
    b.rig.settle();
    EXPECT_FALSE(b.store->busy());
    EXPECT_EQ(b.store->diagnosticReceipt()->state, State::sending) << "nothing published after the session ended";
    EXPECT_EQ(b.store->accountMessage(), std::nullopt);
    ASSERT_EQ(b.journal().size(), 1u);
    EXPECT_EQ(b.journal().front().state, State::received);
}

TEST(StoreReports, AReceiptThatCannotBeSavedAfterTheReplyIsShownWithItsOwnMessage) {
    ReportBench b;
    b.draft();
    b.run(b.store->sendDiagnostics());
    ASSERT_EQ(b.ticketPosts(), 1u);
    // The journal becomes unusable while the upload is out: a folder where its file was.
    std::filesystem::remove(b.journalFile());
    std::filesystem::create_directory(b.journalFile());
    // The reply itself is good, so received is shown; the message warns about the record that
    // could not be saved instead of saying that the service has the report.
    b.rig.api->calls.back().reply(ReportBench::ticket("ticket_5", "x"));
    b.rig.settle();
    EXPECT_FALSE(b.store->busy());
    EXPECT_EQ(b.store->diagnosticReceipt()->state, State::received) << "shown though not on disk";
    EXPECT_EQ(b.store->accountMessage(), "回执记录未能保存，请复制编号及状态。");
    EXPECT_TRUE(b.store->diagnosticHistory().empty());
}

TEST(StoreReports, ACheckFindsTheReportInTheTicketListOrSaysItDidNot) {
    struct Case {
        const char* what;
        std::function<void(const ScriptedAPI::Call&, const std::string& payload)> answer;
        State state;
        std::optional<std::string> message;
        std::optional<std::string> error;
    };
    // The second reply adds a single x to the payload. The message then contains the whole report
    // but is not equal to it, which is not enough for a match.
    const std::vector<Case> cases{
        {"the report is a ticket's message",
         [](auto& call, auto& payload) { call.reply("[" + ReportBench::ticket("ticket_9", payload) + "]"); },
         State::received, "服务端已收到", std::nullopt},
        {"no ticket holds it",
         [](auto& call, auto& payload) { call.reply("[" + ReportBench::ticket("ticket_9", payload + "x") + "]"); },
         State::unconfirmed, "暂未找到匹配回执，不会自动重复发送。", std::nullopt},
        {"the list cannot be read", [](auto& call, auto&) { call.answer.fail(GuardError::server("HTTP_502")); },
         State::unconfirmed, std::nullopt, "暂时无法核对回执，请稍后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportBench b;
        const std::string payload = b.draft().payload;
        b.run(b.store->sendDiagnostics());
        // An empty ticket id leaves the receipt unconfirmed, which is the state a check starts
        // from.
        b.rig.api->calls.back().reply(ReportBench::ticket("", payload));
        b.rig.settle();
        const DiagnosticReceipt doubtful = *b.store->diagnosticReceipt();
        ASSERT_EQ(doubtful.state, State::unconfirmed);
        // Removes the message of the upload, so that a message seen at the end comes from the
        // check. When the list cannot be read none may appear, only an error.
        b.store->setAccountMessage(std::nullopt);

        b.run(b.store->reconcileDiagnostic(doubtful));
        ASSERT_EQ(b.rig.api->calls.size(), 2u);
        EXPECT_EQ(b.rig.api->calls.back().method, "GET");
        EXPECT_EQ(b.rig.api->calls.back().body, std::nullopt);
        c.answer(b.rig.api->calls.back(), payload);
        b.rig.settle();

        EXPECT_FALSE(b.store->busy());
        EXPECT_EQ(b.store->diagnosticReceipt()->state, c.state);
        EXPECT_EQ(b.journal().front().state, c.state);
        EXPECT_EQ(b.store->accountMessage(), c.message);
        EXPECT_EQ(b.store->error(), c.error);
        EXPECT_EQ(b.ticketPosts(), 1u) << "a check never uploads";
        if (c.state == State::received) {
            // The id comes from the ticket in the list, since the upload's reply gave none. The
            // cause recorded for the upload stays, so the receipt still tells how the upload
            // itself ended.
            EXPECT_EQ(b.store->diagnosticReceipt()->serverID, "ticket_9");
            EXPECT_EQ(b.store->diagnosticReceipt()->uploadCause, doubtful.uploadCause) << "upload fields kept";
        }
    }
}

TEST(StoreReports, OnlyAnUnconfirmedReceiptOfTheSignedInAccountIsChecked) {
    ReportBench b;
    const DiagnosticReceipt local = b.draft().receipt;
    DiagnosticReceipt received = local;
    received.state = State::received;
    received.serverID = "ticket_1";
    DiagnosticReceipt foreign = local;
    foreign.state = State::unconfirmed;
    // The state would allow a check, so it is the owner alone, different from the key of the
    // signed-in account, that stops it.
    foreign.owner = std::string(64, 'f');
    for (const auto& receipt : {local, received, foreign})
        b.run(b.store->reconcileDiagnostic(receipt));
    EXPECT_TRUE(b.rig.api->calls.empty());

    b.inspector.setBusy(true);
    // This receipt has the right owner and state, and the store holds a draft that could be sent,
    // so busy is the one thing that holds back both calls.
    DiagnosticReceipt mine = local;
    mine.state = State::unconfirmed;
    b.run(b.store->reconcileDiagnostic(mine));
    b.run(b.store->sendDiagnostics());
    EXPECT_TRUE(b.rig.api->calls.empty()) << "busy";
}

TEST(StoreReports, AStoreThatSavesNothingDraftsWithoutItsLocalRecordsAndNeverSends) {
    ReportBench b(false);
    b.inspector.signIn("user@example.com");
    const auto& draft = b.draft("selfCheck dns=ok");
    // Without the control API the store still drafts, but leaves out the section of the connection
    // log, and the send below neither calls the API nor creates a journal.
    EXPECT_EQ(draft.payload.find("recentConnectionEvents"), std::string::npos);
    b.run(b.store->sendDiagnostics());
    EXPECT_TRUE(b.rig.api->calls.empty());
    EXPECT_FALSE(std::filesystem::exists(b.journalFile()));
}

}  // namespace
}  // namespace tovek::storetest
