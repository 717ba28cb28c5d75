// The session and account families of the store's adapter headless: a change the store publishes notifies the
// property's own signal once and the property reads the new value; each invokable reaches the store (the
// scripted control API's request log); the results a view waits for arrive as signals, also never after the
// adapter is gone.

#include <gtest/gtest.h>

#include "AdapterRig.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "MacApp/Adapter/SessionAdapter.hpp"
#include "Platform/Errors/URLError.hpp"

namespace tovek::adaptertest {
namespace {

// An unread notification has no "readAt" key at all; a read one carries a time. The id is repeated
// in the title so that a test can tell which row it is looking at.
std::string notification(const std::string& id, bool read) {
    return "{\"id\":\"" + id + "\",\"title\":\"标题 " + id + "\",\"content\":\"c\",\"createdAt\":\"2026-01-01\"" +
           (read ? ",\"readAt\":\"2026-01-02\"" : "") + "}";
}

// The total is decimal text, not a number, as the field is a string. Only the id differs between
// items, which lets a test check their order.
ClientUsageItem usageItem(std::string id) {
    ClientUsageItem item;
    item.id = std::move(id);
    item.name = "流量包";
    item.totalBytes = "1073741824";
    return item;
}

// Turns an operation that yields a bool into one that yields nothing, the form rig.run is given
// here. The operation is taken by value so that the coroutine's frame owns it for as long as it is
// suspended.
rt::Awaitable<void> ended(rt::Awaitable<bool> operation) { co_await std::move(operation); }

// Lets the pending sign-in succeed and loads the account with one line.
void acceptSignIn(AdapterRig& b) {
    // The order is fixed: login, then bootstrap, then profile. Each settle() lets the store send
    // its next request, so an answer given earlier would find nobody waiting. A login must already
    // be pending, and it is resumed before it is popped because its one-shot lives in the queue
    // element.
    b.rig.api->loginCalls.front().answer.resume();
    b.rig.api->loginCalls.pop_front();
    b.rig.settle();
    b.rig.api->answerBootstrap(storetest::account());
    b.rig.settle();
    b.rig.api->answerProfile({storetest::line("hk-1")});
    b.rig.settle();
}

// Signs in through the store's own road.
void signIn(AdapterRig& b) {
    // run() comes back with the login still unanswered, and acceptSignIn then answers it. Tests
    // that only need a signed-in state use inspector.signIn instead, which leaves no request in
    // the log.
    b.rig.run(ended(b.store->login("user@example.com", "pw")));
    acceptSignIn(b);
}

// The spy is set before the change and the property is read after it, so each case checks both
// halves of a binding: being told, and then finding the new value. Signing in passes through three
// replies, yet signedIn and email may each notify only once.
TEST(SessionAdapter, AStoreChangeNotifiesItsPropertyOnceAndThePropertyReadsIt) {
    struct Case {
        const char* family;
        const char* property;
        std::function<void(AdapterRig&)> change;
        // An invalid QVariant means that the value cannot be known beforehand, and only its being
        // a valid time is checked.
        QVariant expected;
        int notifications = 1;
    };
    const std::vector<Case> cases{
        {"session", "signedIn", [](AdapterRig& b) { signIn(b); }, true},
        {"session", "email", [](AdapterRig& b) { signIn(b); }, QStringLiteral("user@example.com")},
        {"session", "error", [](AdapterRig& b) { b.store->setError("服务器繁忙"); }, QStringLiteral("服务器繁忙")},
        {"session", "accountMessage", [](AdapterRig& b) { b.store->setAccountMessage("已撤销其他会话：2 个。"); },
         QStringLiteral("已撤销其他会话：2 个。")},
        {"session", "lastSync",
         [](AdapterRig& b) {
             // The inspector signs in directly, so the bootstrap and profile answered below belong
             // to this sync and not to a login.
             b.inspector.signIn("user@example.com");
             b.rig.run(ended(b.store->sync(false)));
             b.rig.api->answerBootstrap(storetest::account());
             b.rig.settle();
             b.rig.api->answerProfile({storetest::line("hk-1")});
             b.rig.settle();
         },
         QVariant()},  // a valid time: checked below
        {"account", "notificationPage",
         [](AdapterRig& b) {
             b.inspector.signIn("user@example.com");
             // Page 3 is requested and the reply names page 3 as well; the property has to show it
             // after a single notification.
             b.rig.run(b.store->loadNotifications(3));
             b.answerCall("{\"items\":[" + notification("n1", false) +
                          "],\"unreadCount\":1,\"page\":3,\"hasMore\":true}");
         },
         3},
        {"account", "usageError",
         [](AdapterRig& b) {
             b.rig.run(b.store->loadUsage());
             b.rig.api->usageCalls.back().answer.fail(URLError(URLError::timedOut));
             b.rig.settle();
         },
         QStringLiteral("用量明细暂未更新，请稍后重试。"), 2},  // cleared as the load starts, then set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family) + "." + c.property);
        // Every case gets its own rig, so no notification or state carries over from the one
        // before.
        AdapterRig b;
        QObject* family = b.family(c.family);
        ASSERT_NE(family, nullptr);
        auto spy = AdapterRig::spy(family, c.property);
        c.change(b);
        EXPECT_EQ(spy->count(), c.notifications);
        const QVariant value = family->property(c.property);
        if (c.expected.isValid()) {
            EXPECT_EQ(value, c.expected) << value.toString().toStdString();
        } else {
            EXPECT_TRUE(value.toDateTime().isValid());
        }
    }
}

TEST(SessionAdapter, SignInAndOutGoThroughTheStoreAndTellTheView) {
    AdapterRig b;
    QObject* session = b.family("session");
    auto finished = AdapterRig::spySignal(session, "loginFinished(bool)");
    auto busy = AdapterRig::spy(session, "busy");
    // The email has a space at each end and the password one inside. The request must carry the
    // email trimmed and the password's inner space intact.
    b.invoke(session, "login", Q_ARG(QString, QStringLiteral(" user@example.com ")),
             Q_ARG(QString, QStringLiteral("p w")));
    ASSERT_EQ(b.rig.api->loginCalls.size(), 1u);
    EXPECT_EQ(b.rig.api->loginCalls.front().email, "user@example.com");
    EXPECT_EQ(b.rig.api->loginCalls.front().password, "p w");
    // The login is unanswered at this point: the view sees busy, and loginFinished must not have
    // fired yet.
    EXPECT_TRUE(session->property("busy").toBool());
    EXPECT_EQ(finished->count(), 0);
    acceptSignIn(b);
    ASSERT_EQ(finished->count(), 1);
    // The first front() is the first emission, the second its first argument.
    EXPECT_TRUE(finished->front().front().toBool());
    EXPECT_FALSE(session->property("busy").toBool());
    EXPECT_EQ(busy->count(), 2) << "set, then cleared";
    EXPECT_TRUE(session->property("signedIn").toBool());

    // A new spy, so the notification from signing in is not counted towards the sign-out.
    auto account = AdapterRig::spy(session, "signedIn");
    b.invoke(session, "logout");
    ASSERT_EQ(b.rig.api->logoutCalls.size(), 1u);
    b.rig.api->logoutCalls.front().resume();
    b.rig.settle();
    EXPECT_FALSE(session->property("signedIn").toBool());
    // Qt treats a null and an empty QString as equal, so this only asks that no address is left.
    EXPECT_EQ(session->property("email").toString(), QString());
    EXPECT_GE(account->count(), 1);
}

TEST(SessionAdapter, ARefusedSignInTellsTheViewFalseAndShowsTheError) {
    AdapterRig b;
    QObject* session = b.family("session");
    auto finished = AdapterRig::spySignal(session, "loginFinished(bool)");
    b.invoke(session, "login", Q_ARG(QString, QStringLiteral("user@example.com")), Q_ARG(QString, QStringLiteral("x")));
    // Refusing the login ends the exchange: no bootstrap or profile needs answering before
    // loginFinished(false) arrives.
    b.rig.api->loginCalls.front().answer.fail(GuardError::invalidCredentials());
    b.rig.api->loginCalls.pop_front();
    b.rig.settle();
    ASSERT_EQ(finished->count(), 1);
    EXPECT_FALSE(finished->front().front().toBool());
    EXPECT_FALSE(session->property("error").toString().isEmpty());
    // The error stays until the view dismisses it; finishing the login does not clear it.
    b.invoke(session, "dismissError");
    EXPECT_EQ(session->property("error").toString(), QString());
}

TEST(SessionAdapter, EachAccountInvokableReachesTheService) {
    struct Case {
        const char* method;
        std::function<void(AdapterRig&, QObject*)> call;
        std::string path;  // the request's path, or "" for the usage pages
        std::string verb;
    };
    // Opening a notification puts its id in the path, while marking one read patches the
    // collection's path. Both security calls share a path and differ only in the verb.
    const std::vector<Case> cases{
        {"loadNotifications", [](AdapterRig& b, QObject* f) { b.invoke(f, "loadNotifications", Q_ARG(int, 2)); },
         "/api/user/notifications", "GET"},
        {"openNotification",
         [](AdapterRig& b, QObject* f) { b.invoke(f, "openNotification", Q_ARG(QString, QStringLiteral("n-7"))); },
         "/api/user/notifications/n-7", "GET"},
        {"markRead", [](AdapterRig& b, QObject* f) { b.invoke(f, "markRead", Q_ARG(QString, QStringLiteral("n-7"))); },
         "/api/user/notifications", "PATCH"},
        {"checkSecurity", [](AdapterRig& b, QObject* f) { b.invoke(f, "checkSecurity"); }, "/api/user/account-security",
         "GET"},
        {"security",
         [](AdapterRig& b, QObject* f) {
             const QVariantMap fields{{QStringLiteral("email"), QStringLiteral("new@example.com")}};
             b.invoke(f, "security", Q_ARG(QString, QStringLiteral("SEND_EMAIL_CODE")), Q_ARG(QVariantMap, fields));
         },
         "/api/user/account-security", "POST"},
        {"revokeOthers", [](AdapterRig& b, QObject* f) { b.invoke(f, "revokeOthers"); },
         "/api/user/sessions/revoke-others", "POST"},
        {"loadUsage", [](AdapterRig& b, QObject* f) { b.invoke(f, "loadUsage"); }, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        AdapterRig b;
        // Signing in this way sends no request, so the single call counted below is the
        // invokable's own.
        b.inspector.signIn("user@example.com");
        c.call(b, b.family("account"));
        // Usage has a request queue of its own, separate from calls, so it is checked there and
        // the path checks are skipped. The load must begin at page 1.
        if (c.path.empty()) {
            ASSERT_EQ(b.rig.api->usageCalls.size(), 1u);
            EXPECT_EQ(b.rig.api->usageCalls.front().page, 1);
            continue;
        }
        ASSERT_EQ(b.rig.api->calls.size(), 1u);
        EXPECT_EQ(b.rig.api->calls.front().path, c.path);
        EXPECT_EQ(b.rig.api->calls.front().method, c.verb);
    }
}

TEST(SessionAdapter, TheAccountsListsAndResultsReachTheView) {
    AdapterRig b;
    b.inspector.signIn("user@example.com");
    QObject* account = b.family("account");
    // Fetched once and kept: later replies must update this same model, as a QML list stays bound
    // to it.
    auto* notifications = account->property("notifications").value<QAbstractListModel*>();
    ASSERT_NE(notifications, nullptr);

    // The page the store shows, with its unread flags; a mark-read reply updates the row.
    b.invoke(account, "loadNotifications", Q_ARG(int, 1));
    EXPECT_TRUE(account->property("notificationsLoading").toBool());
    // n1 comes without a read time and n2 with one, so the unread role must be true for row 0 and
    // false for row 1.
    b.answerCall("{\"items\":[" + notification("n1", false) + "," + notification("n2", true) +
                 "],\"unreadCount\":1,\"page\":1,\"hasMore\":true}");
    EXPECT_FALSE(account->property("notificationsLoading").toBool());
    EXPECT_TRUE(account->property("notificationsHasMore").toBool());
    ASSERT_EQ(notifications->rowCount(), 2);
    const auto roles = notifications->roleNames();
    const int unread = roles.key("unread");
    const int title = roles.key("title");
    EXPECT_EQ(notifications->data(notifications->index(0), title).toString(), QStringLiteral("标题 n1"));
    EXPECT_TRUE(notifications->data(notifications->index(0), unread).toBool());
    EXPECT_FALSE(notifications->data(notifications->index(1), unread).toBool());

    auto opened = AdapterRig::spySignal(account, "notificationOpened(QVariantMap)");
    b.invoke(account, "openNotification", Q_ARG(QString, QStringLiteral("n1")));
    // answerCall replies to the newest call. This answers the GET, and its settle() lets the store
    // send the PATCH, which the next answerCall then reaches.
    b.answerCall(notification("n1", false));
    ASSERT_EQ(b.rig.api->calls.back().method, "PATCH") << "an unread notification is marked read";
    b.answerCall("{\"updated\":1,\"readAt\":\"2026-02-02\"}");
    ASSERT_EQ(opened->count(), 1);
    EXPECT_EQ(opened->front().front().toMap().value(QStringLiteral("title")).toString(), QStringLiteral("标题 n1"));
    // Row 0 turns read from the PATCH reply alone; the page is not loaded again.
    EXPECT_FALSE(notifications->data(notifications->index(0), unread).toBool());

    // Account security: the check and an action, each told once.
    auto checked = AdapterRig::spySignal(account, "securityChecked(bool,bool,int)");
    b.invoke(account, "checkSecurity");
    b.answerCall("{\"confirmed\":true,\"minutesLeft\":9}");
    ASSERT_EQ(checked->count(), 1);
    // The whole argument list is compared, so the 9 minutes of the reply must arrive as the third
    // argument.
    EXPECT_EQ(checked->front(), (QList<QVariant>{true, true, 9}));
    auto finished = AdapterRig::spySignal(account, "securityFinished(QString,bool)");
    auto submitting = AdapterRig::spy(account, "submittingSecurityAction");
    const QVariantMap fields{{QStringLiteral("code"), QStringLiteral("123456")}};
    b.invoke(account, "security", Q_ARG(QString, QStringLiteral("CHANGE_EMAIL")), Q_ARG(QVariantMap, fields));
    EXPECT_TRUE(account->property("submittingSecurityAction").toBool());
    // The entries of the map and the action's name travel side by side in one request body.
    EXPECT_EQ(b.rig.api->calls.back().field("code"), std::optional<std::string>("123456"));
    EXPECT_EQ(b.rig.api->calls.back().field("action"), std::optional<std::string>("CHANGE_EMAIL"));
    // An empty object is enough for the action to count as done.
    b.answerCall("{}");
    ASSERT_EQ(finished->count(), 1);
    EXPECT_EQ(finished->front(), (QList<QVariant>{QStringLiteral("CHANGE_EMAIL"), true}));
    // Set when the request goes out and cleared with its reply.
    EXPECT_EQ(submitting->count(), 2);
    // The result's text appears on the session family, although the action was invoked on the
    // account family.
    EXPECT_EQ(b.family("session")->property("accountMessage").toString(), QStringLiteral("账户信息已更新。"));

    // The usage pages as lists.
    auto* packages = account->property("packages").value<QAbstractListModel*>();
    ASSERT_NE(packages, nullptr);
    b.invoke(account, "loadUsage");
    EXPECT_TRUE(account->property("usageLoading").toBool());
    ClientUsagePage page;
    // Two packages and one reward: the different sizes would show up a mix-up of the two lists.
    page.packages = {usageItem("p1"), usageItem("p2")};
    page.rewards = {usageItem("r1")};
    b.rig.api->usageCalls.back().answer.resume(page);
    b.rig.settle();
    EXPECT_FALSE(account->property("usageLoading").toBool());
    EXPECT_TRUE(account->property("usageLoaded").toBool());
    EXPECT_EQ(packages->rowCount(), 2);
    // Row 1 must be p2, so the list keeps the order of the page.
    EXPECT_EQ(packages->data(packages->index(1), packages->roleNames().key("itemID")).toString(), QStringLiteral("p2"));
    EXPECT_EQ(account->property("rewards").value<QAbstractListModel*>()->rowCount(), 1);
}

// A view that goes while its request is out (the window closed): the store ends the operation, nobody is told
// and nothing breaks.
TEST(SessionAdapter, AnAdapterGoneWhileItsRequestIsOutIsNotTold) {
    AdapterRig b;
    b.inspector.signIn("user@example.com");
    // Two requests are left open, one for each family, and both are answered only after the
    // adapter is gone.
    b.invoke(b.family("account"), "checkSecurity");
    b.invoke(b.family("session"), "login", Q_ARG(QString, QStringLiteral("user@example.com")),
             Q_ARG(QString, QStringLiteral("pw")));
    // The families come from the adapter, so neither is touched after this line. The store lives
    // on because the rig holds its own shared pointer.
    b.adapter.reset();
    // The security check is the newest entry in calls; the login waits in its own queue and is
    // answered separately.
    b.answerCall("{\"confirmed\":false,\"minutesLeft\":0}");
    b.rig.api->loginCalls.front().answer.fail(GuardError::invalidCredentials());
    b.rig.api->loginCalls.pop_front();
    b.rig.settle();
    // Busy was set by the login, so a cleared flag shows that the store finished the operation
    // with no adapter listening.
    EXPECT_FALSE(b.store->busy());
}

}  // namespace
}  // namespace tovek::adaptertest
