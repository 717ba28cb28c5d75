// The diagnostic-report family of the store's adapter headless, over the real journal in a scratch storage folder
// and the scripted control API as the support desk: a draft built from QML shows with its local receipt, the
// one upload's outcome reaches the receipt and the history, and a doubtful receipt of the history is checked,
// never sent again.

#include <gtest/gtest.h>

#include "AdapterRig.hpp"
#include "MacApp/Adapter/ReportsAdapter.hpp"

namespace tovek::adaptertest {
namespace {

// A support ticket whose one message is `content`, as the desk lists it.
std::string ticket(const std::string& id, const std::string& content) {
    // The draft's text may hold quotes or line breaks, so it is escaped here. appendString also
    // supplies the surrounding quotes, which is why the literal below has none around the content.
    std::string message;
    json::appendString(message, content);
    // The id is pasted in as it stands, so callers may pass only text that needs no JSON escaping;
    // "bad id!" and an empty id both qualify.
    return R"({"id":")" + id + R"(","ticketNo":"T-1","subject":"s","status":"open","createdAt":"now",)" +
           R"("messages":[{"id":"m1","content":)" + message + R"(,"createdAt":"now"}]})";
}

// A signed-in store with one line, and the reports family read by property name. Tests move a
// report along by invoking generate, send or reconcile and then answering the newest control API
// call with a ticket.
struct ReportsRig : AdapterRig {
    QObject* reports = family("reports");
    ReportsRig() {
        inspector.setEndpoints({storetest::line("hk-1")});
        inspector.signIn("user@example.com");
    }
    ReceiptModel* history() const { return reports->property("history").value<ReceiptModel*>(); }
    // Finds the role's number by its name, as a QML delegate would. A name the model lacks gives
    // key 0, which is Qt::DisplayRole, so a misspelt role reads other data instead of failing
    // here.
    QVariant historyRole(int row, const char* role) const {
        return history()->data(history()->index(row), history()->roleNames().key(role));
    }
    std::string payload() const { return reports->property("payload").toString().toStdString(); }
};

TEST(ReportsAdapter, ADraftBuiltFromTheViewShowsWithItsLocalReceipt) {
    ReportsRig b;
    // The spies are made after the rig has signed in, so the single notification expected of each
    // belongs to generate alone.
    auto draft = AdapterRig::spy(b.reports, "payload");
    auto receipt = AdapterRig::spy(b.reports, "receiptID");
    EXPECT_FALSE(b.reports->property("canSend").toBool());
    b.invoke(b.reports, "generate", Q_ARG(QString, QStringLiteral("selfCheck dns=ok route=ok")));
    EXPECT_EQ(draft->count(), 1);
    EXPECT_EQ(receipt->count(), 1);
    EXPECT_TRUE(b.reports->property("hasDraft").toBool());
    EXPECT_NE(b.payload().find("selfCheck dns=ok route=ok"), std::string::npos);
    EXPECT_TRUE(b.reports->property("receiptID").toString().startsWith(QStringLiteral("TVD-")));
    EXPECT_EQ(b.reports->property("receiptState").toString(), QStringLiteral("local"));
    EXPECT_EQ(b.reports->property("receiptStateText").toString(), QStringLiteral("仅本地生成，尚未上传"));
    EXPECT_TRUE(b.reports->property("canSend").toBool());
    EXPECT_EQ(b.history()->rowCount(), 0) << "the journal records a report as it leaves";
}

TEST(ReportsAdapter, ASendReachesTheDeskOnceAndItsOutcomeTheReceiptAndTheHistory) {
    struct Case {
        const char* what;
        std::string ticketID;
        QString state;
        QString words;
    };
    // Both replies carry the same message and differ only in the ticket id. A reply with an
    // unusable id therefore leaves the receipt "unconfirmed", even though the desk answered.
    const std::vector<Case> cases{
        {"a valid ticket id", "ticket_42", QStringLiteral("received"), QStringLiteral("服务端已收到")},
        {"a bad ticket id", "bad id!", QStringLiteral("unconfirmed"), QStringLiteral("接收状态未确认")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportsRig b;
        b.invoke(b.reports, "generate", Q_ARG(QString, QStringLiteral("selfCheck dns=ok route=ok")));
        // Made after generate, so the two changes counted below are the send going out and its
        // reply coming in.
        auto busy = AdapterRig::spy(b.reports, "busy");
        b.invoke(b.reports, "send");
        ASSERT_EQ(b.rig.api->calls.size(), 1u);
        EXPECT_EQ(b.rig.api->calls.back().path, "/api/user/tickets");
        EXPECT_EQ(b.rig.api->calls.back().method, "POST");
        // The scripted call is still unanswered here, so these lines see the state in between:
        // busy, not sendable, and the receipt "sending".
        EXPECT_TRUE(b.reports->property("busy").toBool());
        EXPECT_FALSE(b.reports->property("canSend").toBool());
        EXPECT_EQ(b.reports->property("receiptState").toString(), QStringLiteral("sending"));
        // The payload is read back from the view, so the ticket holds the exact text of the draft
        // whose receipt is being settled.
        b.answerCall(ticket(c.ticketID, b.payload()));
        EXPECT_EQ(busy->count(), 2);
        EXPECT_EQ(b.reports->property("receiptState").toString(), c.state);
        EXPECT_EQ(b.reports->property("receiptStateText").toString(), c.words);
        ASSERT_EQ(b.history()->rowCount(), 1);
        // The history row and the draft on show must carry the same receipt id, and the row's
        // state must follow the same outcome.
        EXPECT_EQ(b.history()->idAt(0), b.reports->property("receiptID").toString());
        EXPECT_EQ(b.historyRole(0, "receiptState").toString(), c.state);
        EXPECT_EQ(b.reports->property("accountMessage").toString(), c.words);
        EXPECT_FALSE(b.reports->property("canSend").toBool()) << "a report leaves once";
        // Invoked although canSend is false: the refusal must hold in the call itself and not only
        // in a disabled button. It covers the unconfirmed case too, where a second upload could
        // create a duplicate ticket.
        b.invoke(b.reports, "send");
        EXPECT_EQ(b.rig.api->calls.size(), 1u);
    }
}

TEST(ReportsAdapter, ADoubtfulReceiptOfTheHistoryIsCheckedAgainstTheTicketsOnly) {
    ReportsRig b;
    b.invoke(b.reports, "generate", Q_ARG(QString, QStringLiteral("selfCheck dns=ok route=ok")));
    // Kept from before the send, because the same text has to come back later in the list of
    // tickets.
    const std::string payload = b.payload();
    b.invoke(b.reports, "send");
    // A ticket without an id is a doubtful answer, which is how the test gets an unconfirmed
    // receipt to reconcile.
    b.answerCall(ticket("", payload));
    ASSERT_TRUE(b.historyRole(0, "unconfirmed").toBool());
    const QString id = b.history()->idAt(0);

    // This id has the receipt prefix but is not in the history, so the call count must stay at the
    // one upload.
    b.invoke(b.reports, "reconcile", Q_ARG(QString, QStringLiteral("TVD-00000000000000000000000000000000")));
    EXPECT_EQ(b.rig.api->calls.size(), 1u) << "no receipt of that id: nothing asked";
    b.invoke(b.reports, "reconcile", Q_ARG(QString, id));
    ASSERT_EQ(b.rig.api->calls.size(), 2u);
    // Same path as the upload but a GET: reconciling reads the tickets and posts nothing.
    EXPECT_EQ(b.rig.api->calls.back().method, "GET");
    EXPECT_EQ(b.rig.api->calls.back().path, "/api/user/tickets");
    // The list reply is an array of tickets, where the upload was answered with a single one. This
    // time the ticket has a usable id next to the same payload, so the receipt can be settled.
    b.answerCall("[" + ticket("ticket_9", payload) + "]");
    EXPECT_EQ(b.historyRole(0, "receiptState").toString(), QStringLiteral("received"));
    EXPECT_EQ(b.historyRole(0, "ticketNo").toString(), QStringLiteral("T-1"));
    // The reconciled receipt is also the one on show, so the draft's state has to change together
    // with the history row.
    EXPECT_EQ(b.reports->property("receiptState").toString(), QStringLiteral("received"));
}

}  // namespace
}  // namespace tovek::adaptertest
