// The application's window under Xvfb over the real store and control-API client against the fake service on
// loopback (the vault and settings in a scratch folder, the tunnel controller over a scripted core client): a
// sign-in typed into the login screen brings the home screen and a sign-out the login screen; a slow sign-in
// shows "正在登录…"; a transient catalogue failure leaves "同步线路", which then loads; an unreadable vault shows
// the reset block.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include "ClientFixture.hpp"
#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/QtMainLoop.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "ServiceClient.hpp"
#include "Store/StoreRig.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;
using clienttest::Answer;
using clienttest::SeenRequest;

// Builds the whole chain from the fake service to the QML window and works it from the GUI thread.
// open() wires it up, type() and click() put input in, until() keeps both loops turning while the
// request travels, and content() and item() read the outcome off the window. answer() runs on the
// service's threads instead, so what it shares with a test is either atomic or, like origin, set
// before the test can sign in.
class ScreensService : public ::testing::Test {
protected:
    // `vault` prepares the vault folder before the store reads it.
    void open(const std::function<void(const std::filesystem::path&)>& vault = {}) {
        // The executor, the client factory and the stored mode are all put into the rig before
        // rig.make() builds the store from it. useServiceClient only installs the factory, so
        // `client` stays null until that factory runs.
        rig.mainExecutor = rig.runtime.mainExecutor();
        loop = std::make_unique<QtMainLoop>(rig.runtime.mainLoop());
        useServiceClient(rig, gateway, client);
        rig.memory.set(std::string(GuardStore::modeKey), std::string("global"));
        if (vault) vault(rig.vaultFolder);
        gateway.script([this](const SeenRequest& request) { return answer(request); });
        store = rig.make();
        // With unreadable credentials no entrance is waited for and origin stays empty; that case
        // never gets as far as a bootstrap reply, which is where origin is used.
        if (client && !store->localCredentialsUnavailable()) {
            // until() pumps the loops while the entrance is being found, so blockOn below only
            // collects the result of a finished task.
            auto entrance = rt::spawn(rig.runtime.executor(), client->entrance());
            ASSERT_TRUE(until([&] { return entrance.isFinished(); }));
            origin = rt::blockOn(rig.runtime, entrance.value());
        }
        adapter = std::make_unique<StoreAdapter>(store, rig.runtime.mainExecutor());
        screens = std::make_unique<ScreenModels>(store, rig.runtime.mainExecutor(), rig.memory);
        engine = std::make_unique<QQmlApplicationEngine>();
        // Initial properties go to the root object while it is created, so they must be set before
        // load(). They carry raw pointers, which is why adapter and screens have to outlive the
        // engine.
        engine->setInitialProperties({{QStringLiteral("store"), QVariant::fromValue(adapter.get())},
                                      {QStringLiteral("lifecycle"), QVariant::fromValue(adapter.get())},
                                      {QStringLiteral("screens"), QVariant::fromValue(screens.get())}});
        engine->load(QUrl(QStringLiteral("qrc:/tovek/shell/MainWindow.qml")));
        // load() returns nothing; a QML error shows only as an empty list of root objects.
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    // Takes the chain down from the window inwards: the engine's objects point at the adapter and
    // the screen models, and those were built on the store. The rig is stopped before the store is
    // let go, and settled once more for whatever that release queued.
    ~ScreensService() override {
        engine.reset();
        screens.reset();
        adapter.reset();
        rig.stopRunning();
        store.reset();
        rig.settle();
    }

    // Runs the GUI loop and the client's io until `done` holds or five seconds of real time have passed; the
    // service answers on its own threads.
    bool until(const std::function<bool()>& done, int milliseconds = 5000) {
        // Each round sleeps at least 1 ms, so `milliseconds` is really a number of looks at `done`
        // and the wait can last longer. The rig's clock is not advanced here: a delay on that
        // clock needs rig.advance().
        for (int i = 0; i < milliseconds; ++i) {
            QCoreApplication::processEvents();
            rig.settle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    QString content() const {
        auto item = window->property("content").value<QQuickItem*>();
        // An empty name when no screen is set lets a test poll across a change of screens.
        return item ? item->objectName() : QString();
    }
    // Looked up afresh on each call, because a change of screens can replace the items; null when
    // there is no such item.
    QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(QString::fromLatin1(name)); }
    void click(QQuickItem* target) {
        ASSERT_NE(target, nullptr);
        // mouseClick wants window coordinates, while an item knows its own: a 200 by 40 item at
        // scene position (10, 20) is clicked at (110, 40).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }
    void type(const char* field, const char* text) {
        QQuickItem* target = item(field);
        ASSERT_NE(target, nullptr);
        // Keys are sent to the window, which hands them to the item with active focus; without
        // this the password would be typed into the email field.
        target->forceActiveFocus();
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window, *c);
    }
    // The login screen must be showing, as the button is used without a null check.
    QString submitText() const { return item("login-submit")->property("text").toString(); }

    Answer answer(const SeenRequest& request) {
        if (request.target == "/api/auth/account") {
            // Blocks the service's thread, not the GUI, so until() can watch the window while the
            // reply is held back.
            if (slowSignIn) std::this_thread::sleep_for(600ms);
            return clienttest::envelope("{}", {clienttest::setCookie("session-5b1e")});
        }
        if (request.target == "/api/auth/logout") return clienttest::envelope("{}");
        if (request.target.starts_with("/api/client/v1/bootstrap")) {
            // Each refused request takes one off: starting from 3, the first three get a 503 and
            // leave 2, 1 and 0, and the fourth gets the account.
            if (catalogueFailures > 0) {
                --catalogueFailures;
                return Answer{503, "application/json", R"({"success":false})"};
            }
            // The profile address is built on the gateway's own origin, so the node list is
            // fetched from the branch below.
            return clienttest::envelope(R"({"apiVersion":1,"account":{"email":"user@example.com"},)"
                                        R"("subscription":{"managed":true,"status":"ACTIVE","profileUrl":")" +
                                        origin + R"(/api/client/v1/profile/sub-1"}})");
        }
        if (request.target.starts_with("/api/client/v1/profile/")) {
            return Answer{200, "application/json", R"({"nodes":["hy2://pw@a.example:443?sni=a.example#A"]})"};
        }
        return Answer{404, "application/json", R"({"success":false})"};
    }

    void signIn() {
        type("login-email", "user@example.com");
        type("login-password", "pw");
        click(item("login-submit"));
    }

    // Declared before the gateway and therefore destroyed after it, since answer() reads these
    // three members on the service's threads.
    std::atomic<bool> slowSignIn = false;
    std::atomic<int> catalogueFailures = 0;
    std::string origin;
    clienttest::ScriptedGateway gateway;
    StoreRig rig;
    std::unique_ptr<QtMainLoop> loop;
    std::shared_ptr<ControlAPI> client;
    std::shared_ptr<GuardStore> store;
    std::unique_ptr<StoreAdapter> adapter;
    std::unique_ptr<ScreenModels> screens;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

TEST_F(ScreensService, SigningInShowsTheHomeScreenAndSigningOutTheLoginScreen) {
    open();
    ASSERT_EQ(content(), QStringLiteral("login-screen"));
    // Set before signing in; the 600 ms it adds is long enough for until(), looking about every
    // millisecond, to catch the passing text.
    slowSignIn = true;
    signIn();
    ASSERT_TRUE(until([&] { return submitText() == QStringLiteral("正在登录…"); })) << "a slow sign-in shows it";
    EXPECT_FALSE(item("login-email")->isEnabled());
    ASSERT_TRUE(until([&] { return content() == QStringLiteral("guard-home"); }));
    EXPECT_EQ(store->bootstrap()->account.email, "user@example.com");
    auto logout = rt::spawn(rig.runtime.mainExecutor(), store->logout());
    ASSERT_TRUE(until([&] { return logout.isFinished(); }));
    // Waited for separately from the logout itself: the window follows the store through the
    // adapter and may change a little later.
    ASSERT_TRUE(until([&] { return content() == QStringLiteral("login-screen"); }));
    EXPECT_EQ(item("login-email")->property("text").toString(), QString()) << "the fields start empty again";
}

TEST_F(ScreensService, ATransientCatalogueFailureLeavesTheCatalogueButtonWhichThenLoads) {
    open();
    // One for the first load and one for each of its two retries, so the automatic attempts are
    // used up exactly.
    catalogueFailures = 3;
    signIn();
    // The load's two retries wait 1 and 3 seconds on the store's clock.
    // The failure reaches the store a moment after the service answered: the clock moves on in small steps
    // until the retry asks.
    for (int left : {1, 0}) {
        // The first load has brought the count to 2, so the retries are seen as 1 and then 0. A
        // step of 250 ms is far shorter than either wait and cannot jump over a retry: 1 second
        // takes about 4 steps and 3 seconds about 12, well inside the 40 allowed.
        bool asked = false;
        for (int step = 0; step < 40 && !asked; ++step) {
            rig.advance(250ms);
            asked = until([&] { return catalogueFailures == left; }, 25);
        }
        ASSERT_TRUE(asked) << left;
    }
    // A count of 0 means the service has answered, not that the store has seen it, so the text and
    // the enabled state are each waited for.
    ASSERT_TRUE(until([&] { return submitText() == QStringLiteral("同步线路"); }));
    ASSERT_TRUE(until([&] { return item("login-submit")->isEnabled(); }));
    EXPECT_EQ(content(), QStringLiteral("login-screen"));
    // The same button now repeats the load without typing anything again; the count is 0, so this
    // request succeeds.
    click(item("login-submit"));
    ASSERT_TRUE(until([&] { return content() == QStringLiteral("guard-home"); })) << "the retry loads the account";
}

TEST_F(ScreensService, AnUnreadableVaultShowsTheResetBlock) {
    // Runs inside open() before rig.make(), so the store finds both bad files when it first reads
    // the vault.
    open([](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        const int fd = ::open((folder / "key.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "bad", 3), 3);  // not a key
        ::close(fd);
        // The stored session, unreadable: not a sealed record.
        const int record = ::open((folder / "customer.sealed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(record, 0);
        ASSERT_EQ(::write(record, "garbage", 7), 7);
        ::close(record);
    });
    ASSERT_TRUE(store->localCredentialsUnavailable());
    // item() gives null until the block exists, so presence is tested before visibility.
    ASSERT_TRUE(until([&] { return item("login-reset-block") && item("login-reset-block")->isVisible(); }));
    EXPECT_EQ(adapter->connection()->error(), QStringLiteral("本机登录信息不可用，请清除后重新登录。"));
    EXPECT_FALSE(item("login-submit")->isEnabled());
}

}  // namespace
}  // namespace tovek::storetest

// A main of its own, because the QApplication must exist before any window and the QML types must
// be registered before a test loads MainWindow.qml. QApplication comes ahead of InitGoogleTest and
// takes its own options out of argv first.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tovek::GuardStyle::registerForQml();
    tovek::StoreAdapter::registerForQml();
    tovek::ScreenModels::registerForQml();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
