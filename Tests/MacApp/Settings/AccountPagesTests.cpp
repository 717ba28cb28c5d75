// The account tab's pages over the real store and the scripted control API on a manual clock: the e-mail change
// window as the service reports it and as the page closes it, what each step sends, the account security page's
// message and revoke, the announcements' paging and the loads tied to a page's visibility, and the sign-out.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/AccountModels.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;

// Each test builds an AccountPagesBench, which signs a store in and creates the account models on
// the rig's executor. A test then calls a model as its page would, settles the rig so that the
// request reaches the scripted API, and reads that request through last(). Replies come only from
// the test, through answer(), refuse() or the call's own answer, so whatever lies between request
// and reply, such as a busy or loading state, can be checked at leisure. The models share one
// store, which is why an operation begun on one page shows up as busy on another.
struct AccountPagesBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    std::unique_ptr<AccountModels> account;

    // Signing in comes before the models are made, so they start over a store that already has an
    // account. The address used here is the one the tests later expect in the page texts.
    AccountPagesBench() {
        GuardStoreInspector(*store).signIn("user@example.com");
        account = std::make_unique<AccountModels>(store, rig.runtime.executor());
    }
    // The order matters: email() reaches through `account`, so the page is hidden while the models
    // still exist, then the rig's work is stopped, and only then are the models released.
    ~AccountPagesBench() {
        email().hidden();
        rig.stopRunning();
        account.reset();
    }
    EmailChangeModel& email() { return *account->emailChange(); }
    // Needs at least one recorded call, since back() on an empty container is undefined. It names
    // the newest call, so after a further request it has to be asked for again.
    const ScriptedAPI::Call& last() const { return rig.api->calls.back(); }
    std::size_t sent() const { return rig.api->calls.size(); }
    // Replies to the newest call only; an older one still waiting stays unanswered. Settling
    // afterwards lets the model take the reply in before the test looks at it.
    void answer(const std::string& data) {
        last().reply(data);
        rig.settle();
    }
    // Fails the newest call with a server error, the way a wrong code is turned down, as opposed
    // to a transport failure such as a timeout.
    void refuse() {
        last().answer.fail(GuardError::server("CODE_INVALID"));
        rig.settle();
    }
    // Shows the e-mail page and answers its window query.
    void showEmail(bool confirmed, int minutesLeft) {
        // Showing the page is what sends the query; checking() is true from then until the reply
        // has been taken in.
        email().shown();
        rig.settle();
        EXPECT_TRUE(email().checking());
        EXPECT_EQ(last().method, "GET");
        EXPECT_EQ(last().path, "/api/user/account-security");
        // Builds the reply by hand, for example {"confirmed":true,"minutesLeft":120}.
        answer("{\"confirmed\":" + std::string(confirmed ? "true" : "false") +
               ",\"minutesLeft\":" + std::to_string(minutesLeft) + "}");
        EXPECT_FALSE(email().checking());
    }
    // On step 2: a code sent to `typed` (trimmed by the page), answered.
    void sendNewCode(const QString& typed) {
        // The page must already be on step 2: the same code row on step 1 sends a code to the
        // current address instead. The empty reply counts as success, after which sentEmail()
        // holds the address and the wait before resending has begun.
        email().setEmail(typed);
        email().codeRow()->send();
        rig.settle();
        answer("{}");
    }
};

// Step 2 needs both a confirmation and at least one minute left; either one missing leaves the
// page on step 1. The time left is then counted on the rig's clock, with thirty minutes as the
// ceiling.
TEST(EmailChange, TheWindowFollowsTheServiceAndNeverOutlastsThirtyMinutes) {
    struct Case {
        const char* what;
        bool confirmed;
        int minutesLeft;
        int step;
        std::chrono::seconds openFor;  // step 2 still at openFor - 1 s, step 1 by openFor + 1 s
    };
    const std::vector<Case> cases{
        {"confirmed, no minute left", true, 0, 1, 0s},
        {"not confirmed", false, 20, 1, 0s},
        {"one minute", true, 1, 2, 60s},
        {"two hours, capped", true, 120, 2, 30min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccountPagesBench b;
        b.showEmail(c.confirmed, c.minutesLeft);
        ASSERT_EQ(b.email().step(), c.step);
        // The first two rows never open a window, so there is no expiry left to follow.
        if (c.step == 1) continue;
        EXPECT_EQ(b.email().headerTitle(), QStringLiteral("绑定新邮箱"));
        b.sendNewCode(QStringLiteral("new@example.com"));
        // A sent address and a six-digit code are both in place, so from here on only the window's
        // end can disable the change.
        b.email().codeRow()->setCode(QStringLiteral("654321"));
        // The clock has not moved since the reply, so for one minute this stops at 59 s and the
        // next advance reaches 61 s. For the capped row the stops are 29:59 and 30:01, although
        // the service spoke of 120 minutes.
        b.rig.advance(c.openFor - 1s);
        EXPECT_EQ(b.email().step(), 2) << "the window is still open";
        EXPECT_TRUE(b.email().changeEnabled());
        b.rig.advance(2s);
        // The test calls nothing on the page between the two advances, so the return to step 1
        // comes from the page's own timed look at the clock.
        EXPECT_EQ(b.email().step(), 1) << "the watch closed the window";
        EXPECT_EQ(b.email().codeRow()->code(), QString());
        EXPECT_EQ(b.email().sentEmail(), QString());
    }
}

// One minute left means expiry 60 s after the reply. At 59 s the change goes out; at exactly 60 s
// the window already counts as closed.
TEST(EmailChange, AChangeAfterTheWindowSendsNothingAndOneInsideSendsTheCodeAlone) {
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "after expires" : "inside the window");
        AccountPagesBench b;
        b.showEmail(true, 1);
        b.sendNewCode(QStringLiteral("  new@example.com \n"));
        EXPECT_EQ(b.last().field("action"), "SEND_NEW_EMAIL_CODE");
        EXPECT_EQ(b.last().field("email"), "new@example.com") << "sent trimmed";
        EXPECT_EQ(b.email().sentEmail(), QStringLiteral("new@example.com"));
        EXPECT_EQ(b.email().email(), QStringLiteral("  new@example.com \n")) << "the field keeps what was typed";
        // Spaces within a typed code are tolerated: the change is enabled with them, and the
        // request further down carries 654321.
        b.email().codeRow()->setCode(QStringLiteral("65 43 21"));
        ASSERT_TRUE(b.email().changeEnabled());
        // Just past expires and before the watch's next look.
        b.rig.clock->advance(late ? 60s : 59s);
        // Only the clock was moved, without letting the rig's timed work run, so the page still
        // shows step 2 here. That makes change() itself responsible for comparing the time with
        // the expiry.
        const std::size_t before = b.sent();
        b.email().change();
        b.rig.settle();
        if (late) {
            EXPECT_EQ(b.sent(), before) << "nothing is sent once the window has closed";
            EXPECT_EQ(b.email().step(), 1);
            EXPECT_EQ(b.email().codeRow()->code(), QString());
            continue;
        }
        // Exactly one request: the change does not query the window again first.
        ASSERT_EQ(b.sent(), before + 1);
        EXPECT_EQ(b.last().field("action"), "CHANGE_EMAIL");
        EXPECT_EQ(b.last().field("code"), "654321");
        EXPECT_EQ(b.last().body->size(), 2u) << "the code alone, not the address";
        b.answer("{}");
        EXPECT_TRUE(b.email().complete());
    }
}

// Walks the whole of step 1, including a refused code, and then the rules for the address field on
// step 2.
TEST(EmailChange, StepOneConfirmsThenReadsTheWindowAndEditingTheAddressWithdrawsTheCode) {
    AccountPagesBench b;
    b.showEmail(false, 0);
    EXPECT_EQ(b.email().headerDetail(), QStringLiteral("先确认 user@example.com 由你使用。"));
    b.email().codeRow()->send();
    b.rig.settle();
    EXPECT_EQ(b.last().field("action"), "SEND_CURRENT_EMAIL_CODE");
    // The body holds just the action; the current address is not sent along.
    EXPECT_EQ(b.last().body->size(), 1u);
    b.answer("{}");
    b.email().codeRow()->setCode(QStringLiteral("111222"));
    b.email().confirmCurrent();
    b.rig.settle();
    EXPECT_EQ(b.last().field("action"), "CONFIRM_CURRENT_EMAIL");
    EXPECT_EQ(b.last().field("code"), "111222");
    b.refuse();
    EXPECT_EQ(b.email().step(), 1) << "a refused code changes nothing";
    EXPECT_EQ(b.email().codeRow()->code(), QStringLiteral("111222"));
    // The code kept after the refusal is used again as it stands, so the second attempt needs no
    // new input.
    b.email().confirmCurrent();
    b.rig.settle();
    // This answers the confirmation. The page then sends the window query by itself, which makes
    // last() a different call on the next line.
    b.answer("{}");
    EXPECT_EQ(b.last().method, "GET") << "the window is read again";
    b.answer("{\"confirmed\":true,\"minutesLeft\":10}");
    ASSERT_EQ(b.email().step(), 2);
    // A code was sent on step 1 only a moment ago, and its 60 s wait is still running. The label
    // on step 2 offers sending at once, so the two addresses are timed separately.
    b.rig.advance(1s);
    EXPECT_EQ(b.email().codeRow()->sendLabel(), QStringLiteral("获取验证码")) << "the new address has its own wait";

    b.email().setEmail(QStringLiteral("new@example"));
    EXPECT_FALSE(b.email().codeRow()->sendEnabled()) << "no dot after the at-sign";
    // 243 letters and the 12 characters of "@example.com" make 255, which is too long to send to.
    b.email().setEmail(QString(243, QLatin1Char('a')) + QStringLiteral("@example.com"));
    EXPECT_FALSE(b.email().codeRow()->sendEnabled()) << "255 bytes";
    b.sendNewCode(QStringLiteral("new@example.com"));
    b.email().codeRow()->setCode(QStringLiteral("333444"));
    EXPECT_TRUE(b.email().changeEnabled());
    // The code belongs to the address it was sent to. Editing the address therefore drops both
    // sentEmail() and the typed code, so a code for one address cannot be submitted after another
    // has been entered.
    b.email().setEmail(QStringLiteral("other@example.com"));
    EXPECT_EQ(b.email().sentEmail(), QString());
    EXPECT_EQ(b.email().codeRow()->code(), QString());
    EXPECT_FALSE(b.email().changeEnabled());
    b.rig.advance(1s);
    EXPECT_EQ(b.email().codeRow()->sendLabel(), QStringLiteral("59s 后重发")) << "the wait keeps running";

    // Going back to step 1 by choice keeps the typed address, whereas hiding the tab empties it.
    b.email().reverify();
    EXPECT_EQ(b.email().step(), 1);
    EXPECT_EQ(b.email().email(), QStringLiteral("other@example.com")) << "kept on this path only";
}

TEST(EmailChange, HidingTheTabClearsEverythingAndShowingItReadsTheWindowAgain) {
    AccountPagesBench b;
    b.showEmail(true, 5);
    b.sendNewCode(QStringLiteral("new@example.com"));
    b.email().codeRow()->setCode(QStringLiteral("654321"));
    // Set by hand so that there is a message in the store for the hiding to clear.
    b.store->setAccountMessage(std::string("验证码已发送，请检查邮箱。"));
    const std::size_t before = b.sent();
    b.email().setTabVisible(false);
    EXPECT_EQ(b.email().step(), 1);
    EXPECT_EQ(b.email().email(), QString());
    EXPECT_EQ(b.email().sentEmail(), QString());
    EXPECT_EQ(b.email().codeRow()->code(), QString());
    EXPECT_EQ(b.email().expires(), std::nullopt);
    EXPECT_EQ(b.store->accountMessage(), std::nullopt);
    // Two seconds would be enough for a running watch to act; they also count towards the resend
    // wait checked at the end.
    b.rig.advance(2s);
    EXPECT_EQ(b.sent(), before) << "no watch while the tab is hidden";
    b.email().setTabVisible(true);
    b.rig.settle();
    EXPECT_TRUE(b.email().checking());
    // Showing the tab sends one new query, because the expiry was dropped on hiding and the page
    // cannot know the step without the service.
    ASSERT_EQ(b.sent(), before + 1);
    b.answer("{\"confirmed\":true,\"minutesLeft\":5}");
    EXPECT_EQ(b.email().step(), 2);
    // The code was sent 3 s ago by now, 2 s of them while hidden, so 60 - 3 leaves 57.
    b.rig.advance(1s);
    EXPECT_EQ(b.email().codeRow()->sendLabel(), QStringLiteral("57s 后重发")) << "the count-down survived";
}

// Asking only opens the confirmation; the request leaves on revoke(), which also closes it.
TEST(AccountSecurity, ThePageClearsTheMessageOnArrivalAndRevokesOnlyWhenIdle) {
    AccountPagesBench b;
    AccountSecurityModel& page = *b.account->security();
    EXPECT_EQ(page.email(), QStringLiteral("user@example.com"));
    b.store->setAccountMessage(std::string("账户信息已更新。"));
    page.shown();
    EXPECT_EQ(page.message(), QString());
    page.askRevoke();
    ASSERT_TRUE(page.confirmRevoke());
    page.setConfirmRevoke(false);  // cancelled: nothing sent
    EXPECT_EQ(b.sent(), 0u);
    page.askRevoke();
    page.revoke();
    b.rig.settle();
    EXPECT_FALSE(page.confirmRevoke());
    ASSERT_EQ(b.sent(), 1u);
    EXPECT_EQ(b.last().path, "/api/user/sessions/revoke-others");
    EXPECT_FALSE(page.revokeEnabled()) << "busy while it runs";
    // Busy belongs to the shared store, so the e-mail page's code row is blocked by a request it
    // did not send.
    EXPECT_TRUE(b.email().codeRow()->busy()) << "the flows wait too";
    // Asking while an operation runs is ignored, so no confirmation is left open for when it ends.
    page.askRevoke();
    EXPECT_FALSE(page.confirmRevoke());
    b.answer("{\"revoked\":0}");
    EXPECT_EQ(page.message(), QStringLiteral("已撤销其他会话：0 个。"));
    EXPECT_TRUE(page.revokeEnabled());
}

// A load started by showing the page is dropped when the page is hidden, while one started by a
// button is finished. Both paths are tried with the same kind of reply.
TEST(Announcements, PagingFollowsTheStoreAndAViewLoadEndsWithItsPage) {
    AccountPagesBench b;
    AnnouncementsModel& list = *b.account->announcements();
    EXPECT_TRUE(list.emptyShown());
    EXPECT_EQ(list.pageText(), QStringLiteral("第 1 页"));
    EXPECT_FALSE(list.previousEnabled());
    EXPECT_FALSE(list.nextEnabled());

    list.shown();
    b.rig.settle();
    EXPECT_TRUE(list.loading());
    EXPECT_FALSE(list.emptyShown());
    EXPECT_EQ(b.last().query, (ControlAPI::Pairs{{"page", "1"}}));
    list.hidden();  // left before the answer: the store keeps its list and shows nothing
    // The reply is valid but comes after the page has gone: its entry must not reach the store,
    // and the abandoned load must not be reported as an error.
    b.answer(
        "{\"items\":[{\"id\":\"n1\",\"title\":\"t\",\"content\":\"c\",\"createdAt\":\"2026-03-04T05:06:07Z\"}],"
        "\"page\":1,\"hasMore\":true,\"unreadCount\":1}");
    EXPECT_TRUE(b.store->notifications().empty());
    EXPECT_EQ(b.store->error(), std::nullopt);

    list.shown();
    b.rig.settle();
    b.answer(
        "{\"items\":[{\"id\":\"n1\",\"title\":\"<b>t</b>\",\"content\":\"c\",\"createdAt\":\"2026-03-04T05:06:07Z\"},"
        "{\"id\":\"n2\",\"title\":\"u\",\"content\":\"c\",\"createdAt\":\"2026\",\"readAt\":\"2026-03-05\"}],"
        "\"page\":1,\"hasMore\":true,\"unreadCount\":1}");
    // The date is the first ten characters of the stamp, and an entry is unread when it has no
    // readAt, as n1 shows against n2.
    const QVariantList items = list.items();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap()["title"].toString(), QStringLiteral("<b>t</b>")) << "as sent";
    EXPECT_EQ(items[0].toMap()["date"].toString(), QStringLiteral("2026-03-04"));
    EXPECT_TRUE(items[0].toMap()["unread"].toBool());
    EXPECT_EQ(items[1].toMap()["date"].toString(), QStringLiteral("2026")) << "a short stamp shown whole";
    EXPECT_FALSE(items[1].toMap()["unread"].toBool());
    EXPECT_TRUE(list.nextEnabled());
    list.next();
    b.rig.settle();
    EXPECT_EQ(b.last().query, (ControlAPI::Pairs{{"page", "2"}}));
    EXPECT_FALSE(list.nextEnabled()) << "the row waits while a page loads";
    EXPECT_FALSE(list.previousEnabled());
    list.hidden();  // a button's load runs to its end
    b.answer("{\"items\":[],\"page\":2,\"hasMore\":false,\"unreadCount\":0}");
    // The page number follows the reply even though the list was hidden. Page 2 has a page before
    // it, and hasMore false rules out a next one.
    EXPECT_EQ(list.pageText(), QStringLiteral("第 2 页"));
    EXPECT_TRUE(list.previousEnabled());
    EXPECT_FALSE(list.nextEnabled());
    list.refresh();
    b.rig.settle();
    EXPECT_EQ(b.last().query, (ControlAPI::Pairs{{"page", "2"}})) << "a refresh reloads the page held";
}

// The detail is built from the list entry, so title and date are there before any request; the
// body needs a request of its own.
TEST(Announcements, TheDetailShowsTheEntryAtOnceAndTheBodyWhenItArrives) {
    AccountPagesBench b;
    AnnouncementsModel& list = *b.account->announcements();
    list.refresh();
    b.rig.settle();
    b.answer(
        "{\"items\":[{\"id\":\"n1\",\"title\":\"T\",\"content\":\"-\",\"createdAt\":\"2026-03-04T05:06:07Z\"}],"
        "\"page\":1,\"hasMore\":false,\"unreadCount\":0}");
    // The list has one entry, so index 1 is past its end and yields null rather than a model.
    EXPECT_EQ(list.makeDetail(1), nullptr);
    // The caller owns the returned object, hence the unique_ptr. The cast to a reference below
    // throws if it is of another type.
    std::unique_ptr<QObject> made(list.makeDetail(0));
    auto& detail = dynamic_cast<NotificationDetailModel&>(*made);
    EXPECT_EQ(detail.title(), QStringLiteral("T"));
    EXPECT_EQ(detail.date(), QStringLiteral("2026-03-04"));
    EXPECT_TRUE(detail.loading());
    detail.shown();
    b.rig.settle();
    EXPECT_EQ(b.last().path, "/api/user/notifications/n1");
    b.last().answer.fail(URLError(URLError::timedOut));
    b.rig.settle();
    EXPECT_FALSE(detail.loading());
    EXPECT_FALSE(detail.hasDetail()) << "the page offers 重新加载";
    // A failed load is not final: reload() asks again on the same model, and the body is then kept
    // as sent, markup included.
    detail.reload();
    b.rig.settle();
    b.answer(
        "{\"id\":\"n1\",\"title\":\"T\",\"content\":\"body <img src=x>\",\"createdAt\":\"2026-03-04\","
        "\"readAt\":\"2026-03-04\"}");
    EXPECT_TRUE(detail.hasDetail());
    EXPECT_EQ(detail.content(), QStringLiteral("body <img src=x>"));
}

TEST(AccountTab, SignOutAsksFirstWaitsForAnIdleStoreAndThenSignsOut) {
    AccountPagesBench b;
    AccountTabModel& tab = *b.account->tab();
    EXPECT_EQ(tab.email(), QStringLiteral("user@example.com"));
    // Starts an operation and leaves it unanswered, which keeps the store busy until the reply
    // below.
    b.rig.run(b.store->revokeOthers());
    EXPECT_FALSE(tab.signOutEnabled());
    tab.askSignOut();
    EXPECT_FALSE(tab.confirmLogout()) << "no sign-out in the middle of an operation";
    b.answer("{\"revoked\":1}");
    EXPECT_TRUE(tab.signOutEnabled());
    tab.askSignOut();
    ASSERT_TRUE(tab.confirmLogout());
    tab.setConfirmLogout(false);  // dismissed
    EXPECT_TRUE(b.rig.api->logoutCalls.empty());
    tab.askSignOut();
    tab.signOut();
    b.rig.settle();
    EXPECT_FALSE(tab.confirmLogout());
    ASSERT_EQ(b.rig.api->logoutCalls.size(), 1u);
    // Sign-outs wait in a list of their own, not in `calls`, so answer() would not reach this one.
    b.rig.api->logoutCalls.front().resume();
    b.rig.settle();
    EXPECT_EQ(tab.email(), QString()) << "no bootstrap: an empty address";
}

}  // namespace
}  // namespace tovek::storetest
