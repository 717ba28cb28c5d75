// Notifications, account security and usage against the scripted control API, whose request log is the
// service's: the notification page and its mismatch, opening and marking, the security actions, signing out the
// other devices and the usage pages, with sessions that end while a request is out.

#include <gtest/gtest.h>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "StoreRig.hpp"

namespace tovek::storetest {
namespace {

using Pairs = ControlAPI::Pairs;

// A signed-in store over a scripted control API. Members are built in declaration order, and each
// initialiser uses the one before it: the store comes from the rig and the inspector refers to the
// store. A test starts an action, which runs until it waits for the API, checks the state in
// between, then answers the recorded request.
struct AccountBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};

    AccountBench() { inspector.signIn("user@example.com"); }
    // Runs before the members are destroyed, so the rig is stopped while the store and inspector
    // still exist.
    ~AccountBench() { rig.stopRunning(); }
    // Needs at least one recorded request. It is looked up afresh on each use: once an answer
    // makes the store send a follow-up request, the same call names that follow-up. Usage loads
    // and sign-outs are answered through lists of their own, usageCalls and logoutCalls.
    const ScriptedAPI::Call& last() const { return rig.api->calls.back(); }
    // Settling after the reply lets the waiting store action go on, so an expectation on the next
    // line sees its result and not the state before it.
    void answer(const std::string& data) {
        last().reply(data);
        rig.settle();
    }
    template <class Error>
    void fail(Error error) {
        last().answer.fail(std::move(error));
        rig.settle();
    }
    // An unread notification has no readAt key at all, which the tests later read as an empty
    // optional. The id goes into the JSON unescaped, so it must not contain quotes or backslashes.
    static std::string notification(const std::string& id, bool read) {
        return "{\"id\":\"" + id + "\",\"title\":\"t\",\"content\":\"c\",\"createdAt\":\"2026-01-01\"" +
               (read ? ",\"readAt\":\"2026-01-02\"" : "") + "}";
    }
    // An empty optional leaves its key out, which is how a malformed page is made: page("", 3,
    // std::nullopt) gives {"items":[],"unreadCount":1,"page":3}.
    static std::string page(const std::string& items, std::optional<int> number, std::optional<bool> more) {
        std::string text = "{\"items\":[" + items + "],\"unreadCount\":1";
        if (number) text += ",\"page\":" + std::to_string(*number);
        // The std::string is needed because both parts are otherwise character pointers, which
        // cannot be added.
        if (more) text += std::string(",\"hasMore\":") + (*more ? "true" : "false");
        return text + "}";
    }
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (const auto& n : store->notifications())
            ids.push_back(n.id);
        return ids;
    }
    // The common starting point: n1 unread, n2 read, page 1, more pages to come. It leaves one
    // entry in the request log, so later counts in these tests start from 1.
    void showPageOne() {
        rig.run(store->loadNotifications(1));
        answer(page(notification("n1", false) + "," + notification("n2", true), 1, true));
    }
};

// The store exposes an error as display text, so the mismatch is compared by the text its code
// produces.
const std::string pageMismatch = GuardError::server(code::NOTIFICATION_PAGE).localizedDescription();

// Every case has page 1 on screen and asks for page 3. A reply counts only if it names page 3 and
// carries the more-pages flag. Otherwise the list, the page number and the flag stay those of page
// 1, and the mismatch becomes the error.
TEST(StoreAccountActions, ANotificationPageReplacesTheListOnlyWhenItIsThePageAskedFor) {
    struct Case {
        const char* what;
        std::function<void(AccountBench&)> answer;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"the page asked for",
         [](AccountBench& b) { b.answer(AccountBench::page(AccountBench::notification("n9", false), 3, false)); },
         true},
        {"another page", [](AccountBench& b) { b.answer(AccountBench::page("", 2, true)); }, false},
        {"no more-pages flag", [](AccountBench& b) { b.answer(AccountBench::page("", 3, std::nullopt)); }, false},
        {"no page number", [](AccountBench& b) { b.answer(AccountBench::page("", std::nullopt, true)); }, false},
        {"an envelope without data",
         [](AccountBench& b) {
             // Resumes the request with a whole response body instead of going through the answer
             // helper, so the envelope reports success but holds no data.
             b.last().answer.resume(toBytes("{\"success\":true}"));
             b.rig.settle();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bench for each case, so an error or page left by one case cannot satisfy the next.
        AccountBench b;
        b.showPageOne();
        b.rig.run(b.store->loadNotifications(3));
        // Checked while the request is still unanswered; after any answer, accepted or refused,
        // the flag must be down again.
        EXPECT_TRUE(b.store->notificationsLoading());
        EXPECT_EQ(b.last().path, "/api/user/notifications");
        EXPECT_EQ(b.last().method, "GET");
        EXPECT_EQ(b.last().query, (Pairs{{"page", "3"}}));
        EXPECT_TRUE(b.last().envelope);
        c.answer(b);
        EXPECT_FALSE(b.store->notificationsLoading());
        if (c.accepted) {
            EXPECT_EQ(b.shownIDs(), std::vector<std::string>{"n9"}) << "a page never appends";
            EXPECT_EQ(b.store->notificationPage(), 3);
            EXPECT_FALSE(b.store->notificationsHasMore());
            EXPECT_EQ(b.store->error(), std::nullopt);
        } else {
            EXPECT_EQ(b.shownIDs(), (std::vector<std::string>{"n1", "n2"}));
            EXPECT_EQ(b.store->notificationPage(), 1);
            EXPECT_TRUE(b.store->notificationsHasMore());
            EXPECT_EQ(b.store->error(), pageMismatch);
        }
    }
}

// Pages 0, -1 and 100'001 are refused before a request is made. A load of a page within range is
// also dropped while another load is out.
TEST(StoreAccountActions, PagesOutOfRangeAndASecondLoadSendNothing) {
    AccountBench b;
    b.showPageOne();
    for (std::int64_t page : {0, -1, 100'001})
        b.rig.run(b.store->loadNotifications(page));
    // The one request is that of showPageOne.
    EXPECT_EQ(b.rig.api->calls.size(), 1u);
    b.rig.run(b.store->loadNotifications(2));
    b.rig.run(b.store->loadNotifications(100'000));
    EXPECT_EQ(b.rig.api->calls.size(), 2u) << "one load at a time";

    // The session ends while the page is out: the reply is dropped, the flag still comes down.
    b.inspector.signOut();
    // The reply is well formed and names the page asked for, so only the ended session can be the
    // reason it is dropped. The inspector's sign-out leaves the old list in place, which is why n1
    // and n2 can still be compared.
    b.answer(AccountBench::page(AccountBench::notification("n5", false), 2, false));
    EXPECT_EQ(b.shownIDs(), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_FALSE(b.store->notificationsLoading());
}

// Opening fetches the notification with GET and, if it comes back unread, sends a PATCH to mark
// it. The list takes its readAt from the PATCH reply, while the caller gets the notification as
// the GET returned it.
TEST(StoreAccountActions, OpeningAnUnreadNotificationMarksItReadInTheList) {
    struct Case {
        const char* what;
        std::string id;
        bool read;
        // False for an id that is refused before any request; the slash case would otherwise
        // change the request path, into which the id is inserted.
        bool requested;
        bool marked;
    };
    const std::vector<Case> cases{
        {"unread", "n1", false, true, true},
        {"already read", "n2", true, true, false},
        {"an id with a slash", "n1/../x", false, false, false},
        {"an empty id", "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccountBench b;
        b.showPageOne();
        std::optional<GuardNotification> opened;
        // Tells a call that ended with nothing from one that is still waiting, since opened is
        // empty in both.
        bool done = false;
        // The coroutine reads its captures through the closure object, so the lambda is kept in a
        // named local that lives until the coroutine has ended. A temporary lambda would leave it
        // with dangling captures.
        auto open = [&b, &opened, &done, id = c.id]() -> rt::Awaitable<void> {
            opened = co_await b.store->notificationDetail(id);
            done = true;
        };
        b.rig.run(open());
        if (!c.requested) {
            EXPECT_TRUE(done);
            EXPECT_EQ(b.rig.api->calls.size(), 1u) << "no request";
            EXPECT_EQ(opened, std::nullopt);
            EXPECT_EQ(b.store->error(), GuardError::invalidProfile().localizedDescription());
            continue;
        }
        // One request for page one and one for the detail.
        ASSERT_EQ(b.rig.api->calls.size(), 2u);
        EXPECT_EQ(b.last().path, "/api/user/notifications/" + c.id);
        EXPECT_EQ(b.last().method, "GET");
        b.answer(AccountBench::notification(c.id, c.read));
        if (c.marked) {
            // The third request was sent by the store itself on seeing no readAt in the detail.
            ASSERT_EQ(b.rig.api->calls.size(), 3u);
            EXPECT_EQ(b.last().method, "PATCH");
            EXPECT_EQ(b.last().path, "/api/user/notifications");
            EXPECT_EQ(b.last().body, (Pairs{{"id", c.id}}));
            b.answer("{\"updated\":1,\"readAt\":\"2026-02-03T04:05:06Z\"}");
            // The front entry is n1, the id of the unread case; its time is the one the service
            // sent.
            EXPECT_EQ(b.store->notifications().front().readAt, "2026-02-03T04:05:06Z");
        } else {
            EXPECT_EQ(b.rig.api->calls.size(), 2u) << "no mark for a read one";
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(opened);
        // In the unread case the returned copy still has no readAt although the list entry now has
        // one.
        EXPECT_EQ(opened->readAt.has_value(), c.read) << "returned as fetched";
        EXPECT_EQ(b.store->error(), std::nullopt);
    }
}

// The mark is still sent for an id that is not on the page, and a successful reply then finds no
// entry to change.
TEST(StoreAccountActions, MarkingANotificationOutsideThePageChangesNothing) {
    AccountBench b;
    b.showPageOne();
    // A plain auto makes a copy; a reference to the store's own list would compare the list with
    // itself.
    const auto before = b.store->notifications();
    b.rig.run(b.store->markRead("elsewhere"));
    ASSERT_EQ(b.rig.api->calls.size(), 2u);
    b.answer("{\"updated\":1,\"readAt\":\"2026-02-03\"}");
    EXPECT_EQ(b.store->notifications(), before);
    EXPECT_EQ(b.store->error(), std::nullopt);
}

// The message depends on the action: SEND_NEW_EMAIL_CODE reports a code sent, CHANGE_EMAIL an
// updated account. In the second case the fields also hold an action, SEND_X, which must replace
// neither the action sent nor the message chosen.
TEST(StoreAccountActions, ASecurityActionSaysWhetherACodeWasSentOrTheAccountChanged) {
    struct Case {
        const char* what;
        std::string action;
        std::map<std::string, std::string> fields;
        std::function<void(AccountBench&)> answer;
        bool result;
        std::optional<std::string> message;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"a code to the new address",
         "SEND_NEW_EMAIL_CODE",
         {{"email", "new@example.com"}},
         [](AccountBench& b) { b.answer("{}"); },
         true,
         "验证码已发送，请检查邮箱。",
         std::nullopt},
        {"the change, with a stray action field",
         "CHANGE_EMAIL",
         {{"code", "123456"}, {"action", "SEND_X"}},
         [](AccountBench& b) { b.answer("{}"); },
         true,
         "账户信息已更新。",
         std::nullopt},
        {"refused by the service",
         "CHANGE_PASSWORD",
         {{"code", "123456"}, {"password", "abcdefg1"}},
         [](AccountBench& b) { b.fail(GuardError::server("CODE_INVALID")); },
         false,
         std::nullopt,
         GuardError::server("CODE_INVALID").localizedDescription()},
        {"the session ended meanwhile",
         "SEND_PASSWORD_CODE",
         {},
         [](AccountBench& b) {
             // The order matters: the session ends first, so the failure that follows belongs to
             // an old session and leaves neither message nor error. Compare the case above, where
             // a failure within the session is shown.
             b.inspector.signOut();
             b.fail(GuardError::server("HTTP_500"));
         },
         false,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccountBench b;
        // Empty until the action ends, so a plain false shows that it finished and was refused.
        std::optional<bool> result;
        auto submit = [&b, &result, action = c.action, fields = c.fields]() -> rt::Awaitable<void> {
            result = co_await b.store->security(action, fields);
        };
        b.rig.run(submit());
        // Both flags are up while the request is out and must be down after every outcome,
        // including an ended session.
        EXPECT_TRUE(b.store->busy());
        EXPECT_TRUE(b.store->submittingSecurityAction());
        EXPECT_EQ(b.last().path, "/api/user/account-security");
        EXPECT_EQ(b.last().method, "POST");
        EXPECT_EQ(b.last().field("action"), c.action);
        // The stray action field is skipped here, because the request must carry the action
        // argument instead, as checked above.
        for (const auto& [key, value] : c.fields)
            if (key != "action") {
                EXPECT_EQ(b.last().field(key), value);
            }
        c.answer(b);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(b.store->accountMessage(), c.message);
        EXPECT_EQ(b.store->error(), c.error);
        EXPECT_FALSE(b.store->busy());
        EXPECT_FALSE(b.store->submittingSecurityAction());
    }
}

// The busy flag is set through the inspector, without a request, so the log must stay empty. The
// result is false and not empty: the action returns at once instead of waiting its turn.
TEST(StoreAccountActions, ExclusiveAccountActionsSendNothingWhileBusy) {
    AccountBench b;
    b.inspector.setBusy(true);
    std::optional<bool> result;
    auto submit = [&b, &result]() -> rt::Awaitable<void> { result = co_await b.store->security("CHANGE_EMAIL", {}); };
    b.rig.run(submit());
    b.rig.run(b.store->revokeOthers());
    EXPECT_EQ(result, false);
    EXPECT_TRUE(b.rig.api->calls.empty());
}

TEST(StoreAccountActions, SigningOutTheOtherDevicesCountsThemAndReportsAnEndedSession) {
    AccountBench b;
    b.rig.run(b.store->revokeOthers());
    EXPECT_EQ(b.last().path, "/api/user/sessions/revoke-others");
    EXPECT_EQ(b.last().method, "POST");
    EXPECT_EQ(b.last().body, Pairs{}) << "an empty object";
    // A count of zero is still a success and still gives a message.
    b.answer("{\"revoked\":0}");
    EXPECT_EQ(b.store->accountMessage(), "已撤销其他会话：0 个。");
    EXPECT_FALSE(b.store->busy());

    // This member holds no epoch: the expired session's own text is shown.
    b.rig.run(b.store->revokeOthers());
    // Unlike a security action, whose failure after a sign-out is dropped, this action does report
    // its error once the session has ended.
    b.inspector.signOut();
    b.fail(GuardError::sessionExpired());
    EXPECT_EQ(b.store->error(), GuardError::sessionExpired().localizedDescription());
}

// Both rounds get the same valid reply, so the sign-out in between is the only thing that can
// withhold the state.
TEST(StoreAccountActions, TheSecurityStateIsReturnedOnlyInItsSession) {
    for (bool signOut : {false, true}) {
        SCOPED_TRACE(signOut ? "signed out meanwhile" : "same session");
        AccountBench b;
        std::optional<SecurityState> state;
        auto ask = [&b, &state]() -> rt::Awaitable<void> { state = co_await b.store->securityConfirmation(); };
        b.rig.run(ask());
        EXPECT_EQ(b.last().path, "/api/user/account-security");
        EXPECT_EQ(b.last().method, "GET");
        if (signOut) b.inspector.signOut();
        b.answer("{\"confirmed\":true,\"minutesLeft\":9}");
        EXPECT_EQ(state.has_value(), !signOut);
        if (state) {
            EXPECT_EQ(state->minutesLeft, 9);
        }
    }
}

// One loadUsage call asks for page after page while hasMore is true, and its pages are joined into
// one usage value. Failures go to usageError, not to the store's general error.
TEST(StoreAccountActions, UsageIsLoadedPageByPageAndAFailureKeepsTheEarlierPages) {
    // Each page holds one package with an id of its own, so the package count equals the number of
    // pages joined.
    auto page = [](std::int64_t number, bool more) {
        ClientUsagePage p;
        p.page = number;
        p.hasMore = more;
        ClientUsageItem item;
        item.id = "item-" + std::to_string(number);
        p.packages.push_back(item);
        return p;
    };
    AccountBench b;
    b.rig.run(b.store->loadUsage());
    EXPECT_TRUE(b.store->usageLoading());
    b.rig.run(b.store->loadUsage());
    ASSERT_EQ(b.rig.api->usageCalls.size(), 1u) << "one load at a time";
    b.rig.api->usageCalls.back().answer.resume(page(1, true));
    b.rig.settle();
    // The second request follows from hasMore in page 1, with no new loadUsage call.
    ASSERT_EQ(b.rig.api->usageCalls.size(), 2u);
    EXPECT_EQ(b.rig.api->usageCalls.back().page, 2);
    b.rig.api->usageCalls.back().answer.resume(page(2, false));
    b.rig.settle();
    ASSERT_TRUE(b.store->usage());
    EXPECT_EQ(b.store->usage()->packages.size(), 2u);
    EXPECT_FALSE(b.store->usageLoading());

    // This load fails on its first page, so the two packages seen afterwards are those of the load
    // before.
    b.rig.run(b.store->loadUsage());
    b.rig.api->usageCalls.back().answer.fail(GuardError::server("HTTP_503"));
    b.rig.settle();
    EXPECT_EQ(b.store->usageError(), "用量明细暂未更新，请稍后重试。");
    ASSERT_TRUE(b.store->usage()) << "the earlier pages stay";
    EXPECT_EQ(b.store->usage()->packages.size(), 2u);
    EXPECT_EQ(b.store->error(), std::nullopt);
    EXPECT_FALSE(b.store->usageLoading());

    // A session that ends while a load runs: nothing of that load is published.
    b.rig.run(b.store->loadUsage());
    EXPECT_EQ(b.store->usageError(), std::nullopt) << "cleared when a load begins";
    b.inspector.signOut();
    // A complete one-page load: had it been published, the count would drop from 2 to 1.
    b.rig.api->usageCalls.back().answer.resume(page(1, false));
    b.rig.settle();
    EXPECT_EQ(b.store->usage()->packages.size(), 2u);
    EXPECT_FALSE(b.store->usageLoading());
}

// What the account showed goes with its session: after a sign-out no page, message or mark of the old account
// is left on screen.
TEST(StoreAccountActions, ASignOutForgetsWhatTheAccountShowed) {
    AccountBench b;
    b.showPageOne();
    ASSERT_EQ(b.shownIDs().size(), 2u);
    ASSERT_TRUE(b.store->notificationsHasMore());
    // Set by hand so that there is a message for the sign-out to clear.
    b.store->setAccountMessage("已退出其他设备");
    b.rig.run(b.store->logout());
    ASSERT_EQ(b.rig.api->logoutCalls.size(), 1u);
    // The sign-out waits for this answer; the expectations below hold only after it is given and
    // settled. Unlike the inspector's sign-out, this one also empties the notification list.
    b.rig.api->logoutCalls.front().resume();
    b.rig.settle();
    EXPECT_EQ(b.store->bootstrap(), std::nullopt);
    EXPECT_TRUE(b.store->notifications().empty());
    EXPECT_EQ(b.store->notificationPage(), 1);
    EXPECT_FALSE(b.store->notificationsHasMore());
    EXPECT_EQ(b.store->accountMessage(), std::nullopt);
}

}  // namespace
}  // namespace tovek::storetest
