// The account tab's pages over the real store and the real control-API client against the fake service's account on
// loopback: the codes the service mails, its refusal of a wrong one and its own clock for the address confirmation,
// and its request log as the proof of what left the machine (the password once, the address trimmed, the address
// change carrying the code alone). The page models' own waits run on the rig's manual clock.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "ClientFixture.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Views/AccountModels.hpp"
#include "ServiceAccount.hpp"
#include "ServiceClient.hpp"
#include "Store/StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using clienttest::SeenRequest;
using controlservice::ServiceAccount;

constexpr std::string_view address = "user@example.com";
constexpr std::string_view password = "old-密码-7731";

controlservice::AccountScript script() {
    controlservice::AccountScript account;
    account.email = std::string(address);
    account.password = std::string(password);
    account.bootstrap = boost::json::object{{"subscription", boost::json::object{{"status", "ACTIVE"}}}};
    account.catalogue = boost::json::object{{"nodes", boost::json::array{"hy2://pw@a.example:443?sni=a.example#A"}}};
    for (int n = 1; n <= 5; ++n) {
        account.notifications.push_back(
            boost::json::object{{"id", "n" + std::to_string(n)},
                                {"title", "公告 " + std::to_string(n)},
                                {"content", "正文 " + std::to_string(n)},
                                {"createdAt", "2026-03-0" + std::to_string(n) + "T08:00:00Z"},
                                {"readAt", nullptr}});
    }
    account.notificationsPerPage = 2;
    return account;
}

class AccountService : public ::testing::Test {
protected:
    AccountService() {
        useServiceClient(rig, gateway, client);
        store = rig.make();
        gateway.script([account = account](const SeenRequest& request) { return account->answer(request); });
        EXPECT_TRUE(wait(store->login(std::string(address), std::string(password))));
        models = std::make_unique<AccountModels>(store, rig.runtime.executor());
        gateway.clearRequests();
    }
    ~AccountService() override {
        models->emailChange()->hidden();
        rig.stopRunning();
        models.reset();
        rig.settle();
    }

    // Runs the main executor (the test's thread) until the operation ends; the service answers on its own threads.
    template <class T>
    T wait(rt::Awaitable<T> operation) {
        auto task = rt::spawn(rig.runtime.executor(), std::move(operation));
        settleUntil([&] { return task.isFinished(); });
        return rt::blockOn(rig.runtime, task.value());
    }
    // Runs the main executor until `done` holds and the store is idle again.
    template <class F>
    void settleUntil(F done) {
        for (int i = 0; i < 20000; ++i) {
            rig.settle();
            if (done() && !store->busy()) return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "no answer from the service";
    }
    // Runs until the service has answered `count` account requests in all.
    void settleUntilSent(std::size_t count) {
        settleUntil([&] { return sent().size() >= count; });
    }

    // The account's requests in order; the release list, which the update check asks for on its own time, is left
    // out.
    std::vector<SeenRequest> sent() const {
        std::vector<SeenRequest> seen;
        for (auto& request : gateway.apiRequests()) {
            if (!request.target.starts_with("/api/client/v1/macos/releases")) seen.push_back(request);
        }
        return seen;
    }
    static boost::json::object body(const SeenRequest& request) { return boost::json::parse(request.body).as_object(); }
    std::string code(std::string_view purpose) const {
        auto mails = account->mails();
        for (auto mail = mails.rbegin(); mail != mails.rend(); ++mail) {
            if (mail->purpose == purpose) return mail->code;
        }
        ADD_FAILURE() << "no code mailed for " << purpose;
        return {};
    }
    // A six-digit code that is not the one the service mailed.
    static QString wrong(const std::string& mailed) {
        return QString::fromStdString(mailed == "999999" ? "999998" : "999999");
    }

    std::shared_ptr<ServiceAccount> account = std::make_shared<ServiceAccount>(script());
    clienttest::ScriptedGateway gateway;
    StoreRig rig;
    std::shared_ptr<ControlAPI> client;
    std::shared_ptr<GuardStore> store;
    std::unique_ptr<AccountModels> models;
};

TEST_F(AccountService, APasswordChangeSendsTheMailedCodeAndThePasswordOnceAndSurvivesAWrongCode) {
    PasswordChangeModel& flow = *models->passwordChange();
    flow.shown();
    flow.codeRow()->send();
    settleUntilSent(1);
    ASSERT_EQ(account->mails().size(), 1u);
    EXPECT_EQ(account->mails()[0].to, address);
    const std::string mailed = code("password");

    const QString chosen = QStringLiteral("new-密码-2026");
    auto submit = [&](const QString& typed) {
        flow.codeRow()->setCode(typed);
        flow.next();
        ASSERT_EQ(flow.step(), 2);
        flow.setPassword(chosen);
        flow.setAgain(chosen);
        ASSERT_TRUE(flow.submitEnabled());
        const std::size_t before = sent().size();
        flow.submit();
        settleUntilSent(before + 1);
    };
    submit(wrong(mailed));
    EXPECT_FALSE(flow.complete()) << "the service refused the code";
    EXPECT_EQ(account->password(), password);
    flow.back();
    submit(QString::fromStdString(mailed));
    EXPECT_TRUE(flow.complete());
    EXPECT_EQ(account->password(), chosen.toStdString());

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(body(requests[0]), (boost::json::object{{"action", "SEND_PASSWORD_CODE"}}));
    EXPECT_EQ(
        body(requests[2]),
        (boost::json::object{{"action", "CHANGE_PASSWORD"}, {"code", mailed}, {"password", chosen.toStdString()}}));
    for (const auto& request : requests) {
        const std::string& text = request.body;
        const std::string typed = chosen.toStdString();
        const auto first = text.find(typed);
        EXPECT_EQ(first == std::string::npos ? first : text.find(typed, first + 1), std::string::npos)
            << "the repeated password never leaves: " << text;
    }
}

TEST_F(AccountService, AnAddressChangeConfirmsOnTheServicesClockAndSendsTheCodeAloneAfterAWrongOne) {
    EmailChangeModel& flow = *models->emailChange();
    flow.shown();
    settleUntil([&] { return !flow.checking(); });
    ASSERT_EQ(flow.step(), 1) << "nothing confirmed yet";
    flow.codeRow()->send();
    settleUntil([&] { return account->mails().size() == 1; });
    EXPECT_EQ(account->mails().back().to, address);
    flow.codeRow()->setCode(wrong(code("current-email")));
    flow.confirmCurrent();
    settleUntilSent(3);
    EXPECT_EQ(flow.step(), 1) << "a wrong code confirms nothing";
    flow.codeRow()->setCode(QString::fromStdString(code("current-email")));
    flow.confirmCurrent();
    settleUntil([&] { return flow.step() == 2 && !flow.checking(); });

    // 29 minutes later on the service's clock: showing the tab again reads one minute left.
    EXPECT_EQ(account->command("clock 1740"), "ok");
    flow.setTabVisible(false);
    flow.setTabVisible(true);
    settleUntil([&] { return !flow.checking(); });
    ASSERT_EQ(flow.step(), 2);
    EXPECT_EQ(flow.expires(), rig.clock->now(rt::ClockKind::monotonic) + 60s) << "the minute the service has left";

    flow.setEmail(QStringLiteral("  new@example.com \n"));
    const std::size_t before = sent().size();
    flow.codeRow()->send();
    settleUntilSent(before + 1);
    ASSERT_EQ(account->mails().back().to, "new@example.com") << "mailed to the trimmed address";
    const std::string mailed = code("new-email");
    flow.codeRow()->setCode(wrong(mailed));
    flow.change();
    settleUntilSent(before + 2);
    EXPECT_FALSE(flow.complete());
    EXPECT_EQ(flow.step(), 2) << "a refused code keeps the step";
    EXPECT_EQ(account->email(), address);
    flow.codeRow()->setCode(QString::fromStdString(mailed));
    flow.change();
    settleUntilSent(before + 3);
    EXPECT_TRUE(flow.complete());
    EXPECT_EQ(account->email(), "new@example.com");
    settleUntil([&] { return store->bootstrap() && store->bootstrap()->account.email == "new@example.com"; });

    const auto requests = sent();
    const std::string security = "/api/user/account-security";
    std::vector<std::string> actions;
    for (const auto& request : requests) {
        actions.push_back(request.method == "GET" ? request.target.substr(0, request.target.find('?'))
                                                  : std::string(body(request).at("action").as_string()));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{security, "SEND_CURRENT_EMAIL_CODE", "CONFIRM_CURRENT_EMAIL",
                                                 "CONFIRM_CURRENT_EMAIL", security, security, "SEND_NEW_EMAIL_CODE",
                                                 "CHANGE_EMAIL", "CHANGE_EMAIL", "/api/client/v1/bootstrap",
                                                 "/api/client/v1/profile/account-profile"}))
        << "the account is read again after the change";
    EXPECT_EQ(body(requests.at(6)),
              (boost::json::object{{"action", "SEND_NEW_EMAIL_CODE"}, {"email", "new@example.com"}}));
    EXPECT_EQ(body(requests.at(8)), (boost::json::object{{"action", "CHANGE_EMAIL"}, {"code", mailed}}))
        << "the code alone";

    // Past the window on the service's clock a right code is refused there too.
    EXPECT_EQ(account->command("clock 1800"), "ok");
    EXPECT_FALSE(wait(store->security("CHANGE_EMAIL", {{"code", mailed}})));
}

TEST_F(AccountService, RevokingTheOtherDevicesReportsWhatTheServiceEnded) {
    AccountSecurityModel& page = *models->security();
    EXPECT_EQ(account->command("other-sessions 2"), "ok");
    page.shown();
    page.askRevoke();
    page.revoke();
    settleUntilSent(1);
    EXPECT_EQ(page.message(), QStringLiteral("已撤销其他会话：2 个。"));
    page.askRevoke();
    page.revoke();
    settleUntilSent(2);
    EXPECT_EQ(page.message(), QStringLiteral("已撤销其他会话：0 个。")) << "none left to end";
}

TEST_F(AccountService, AnnouncementsPageThroughTheServiceAndOpeningOneMarksItRead) {
    AnnouncementsModel& list = *models->announcements();
    auto titles = [&] {
        std::vector<std::string> seen;
        for (const auto& item : list.items())
            seen.push_back(item.toMap()["title"].toString().toStdString());
        return seen;
    };
    list.shown();
    settleUntil([&] { return !list.loading(); });
    EXPECT_EQ(titles(), (std::vector<std::string>{"公告 1", "公告 2"}));
    list.next();
    settleUntil([&] { return !list.loading(); });
    EXPECT_EQ(list.pageText(), QStringLiteral("第 2 页"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"公告 3", "公告 4"}));
    list.next();
    settleUntil([&] { return !list.loading(); });
    EXPECT_EQ(titles(), (std::vector<std::string>{"公告 5"}));
    EXPECT_FALSE(list.nextEnabled()) << "the last page";
    list.previous();
    settleUntil([&] { return !list.loading(); });
    ASSERT_EQ(list.pageText(), QStringLiteral("第 2 页"));

    std::unique_ptr<QObject> made(list.makeDetail(1));
    auto& detail = dynamic_cast<NotificationDetailModel&>(*made);
    const std::size_t before = sent().size();
    detail.shown();
    settleUntil([&] { return detail.hasDetail() && sent().size() >= before + 2; });
    EXPECT_EQ(detail.content(), QStringLiteral("正文 4"));
    const auto requests = sent();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, "/api/user/notifications/n4");
    EXPECT_EQ(requests[before + 1].method, "PATCH");
    EXPECT_EQ(body(requests[before + 1]), (boost::json::object{{"id", "n4"}}));
    EXPECT_FALSE(list.items().at(1).toMap()["unread"].toBool()) << "the list shows it read";
    EXPECT_TRUE(list.items().at(0).toMap()["unread"].toBool());

    // The mark is the service's: page 2 read again carries it, and opening it again marks nothing.
    list.refresh();
    settleUntil([&] { return !list.loading(); });
    EXPECT_FALSE(list.items().at(1).toMap()["unread"].toBool());
    std::unique_ptr<QObject> again(list.makeDetail(1));
    auto& second = dynamic_cast<NotificationDetailModel&>(*again);
    const std::size_t reread = sent().size();
    second.shown();
    settleUntil([&] { return second.hasDetail(); });
    ASSERT_EQ(sent().size(), reread + 1);
    EXPECT_EQ(sent().back().method, "GET");
}

}  // namespace
}  // namespace tovek::storetest
