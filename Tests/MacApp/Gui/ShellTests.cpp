// The shell under a display (Xvfb) with trayer as the tray host: the tray item with its tool tip and menu, the main
// window that only hides when closed and comes back on a second start of the real TovekMac, and every quit (the
// menu's "退出程序", SIGTERM) ending the event loop with 0 after the tunnel stopped, a second request ignored; the
// real TovekMac's SIGTERM too. Waits here are for real peers (the tray host, the display, a process) and bounded.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "GuiRig.hpp"
#include "MacApp/Shell/ActivationSync.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/QtLifecycle.hpp"
#include "MacApp/Shell/SingleInstance.hpp"

namespace tovek::guitest {
namespace {

using controllertest::Command;

void saveScreen(const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QString folder = QStringLiteral(TOVEK_GUI_ARTIFACTS);
    QDir().mkpath(folder);
    screen->grabWindow(0).save(folder + QLatin1Char('/') + name);
}

// The application as TovekMac puts it together, over the store rig.
struct ShellBench {
    GuiRig rig;
    QtLifecycle shell{rig.rig().runtime.mainExecutor(), *rig.rig().clock};
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;

    ShellBench() {
        auto& store = rig.guardStore();
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({storetest::line("hk-1")});
        inspector.signIn("user@example.com");
        store->setMode(RoutingMode::global);
        engine.setInitialProperties({{QStringLiteral("store"), QVariant::fromValue(rig.adapter())},
                                     {QStringLiteral("lifecycle"), QVariant::fromValue(&shell)},
                                     {QStringLiteral("screens"), QVariant::fromValue(rig.screens())}});
        engine.load(QUrl(QStringLiteral("qrc:/tovek/shell/MainWindow.qml")));
        if (!engine.rootObjects().isEmpty()) window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        shell.manage(window);
        shell.setStore(store);
    }
    ~ShellBench() { rig.rig().core->abandonHeld(); }

    QSystemTrayIcon* tray() const {
        return QCoreApplication::instance()->findChild<QSystemTrayIcon*>(QStringLiteral("status-item"));
    }
    std::vector<QString> menu() const {
        std::vector<QString> titles;
        if (auto* icon = tray(); icon && icon->contextMenu()) {
            for (QAction* action : icon->contextMenu()->actions())
                titles.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return titles;
    }
    QAction* entry(const QString& title) const {
        for (QAction* action : tray()->contextMenu()->actions()) {
            if (action->text() == title) return action;
        }
        return nullptr;
    }
    void connect() {
        QMetaObject::invokeMethod(rig.adapter()->property("connection").value<QObject*>(), "toggle");
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.guardStore()->tunnel()->phase() == TunnelPhase::connected; }));
    }
};

class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tray_ = new QProcess;
        tray_->start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("32")});
        tray_->waitForStarted(5000);
        (void)QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }
    static void TearDownTestSuite() {
        tray_->terminate();
        tray_->waitForFinished(5000);
        delete tray_;
    }
    static QProcess* tray_;
};
QProcess* Shell::tray_ = nullptr;

TEST_F(Shell, TheTrayItemUnderTrayerShowsTheStatusInItsToolTipAndOffersTheMenu) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "trayer hosts the tray";
    ShellBench b;
    ASSERT_TRUE(b.window);
    QSystemTrayIcon* icon = b.tray();
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("托维 · 未连接"));
    EXPECT_EQ(b.menu(),
              (std::vector<QString>{QStringLiteral("显示托维"), QStringLiteral("-"), QStringLiteral("退出程序"),
                                    QStringLiteral("-"), QStringLiteral("运行状态：未连接")}));
    EXPECT_FALSE(b.entry(QStringLiteral("运行状态：未连接"))->isEnabled());
    b.connect();
    EXPECT_EQ(icon->toolTip(), QStringLiteral("托维 · 已连接"));
    EXPECT_EQ(b.menu().back(), QStringLiteral("运行状态：已连接"));
    QTest::qWait(200);  // the tray host draws the embedded icon
    saveScreen(QStringLiteral("tray-under-trayer.png"));
    b.rig.guardStore()->setShowStatusBarIcon(false);
    QTest::qWait(0);
    EXPECT_FALSE(b.tray()) << "the item goes with the preference";
}

// What a window manager sends when the user closes the window from its frame: WM_PROTOCOLS with WM_DELETE_WINDOW as a
// ClientMessage to the window, from another X client (a connection of its own, as the window manager's is).
void sendDeleteWindow(WId window) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    const auto atom = [x](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so the server has taken the message before this client leaves.
    xcb_generic_error_t* error = xcb_request_check(
        x,
        xcb_send_event_checked(x, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message)));
    EXPECT_FALSE(error) << "the server took the message";
    std::free(error);
    xcb_disconnect(x);
}

// Each way a close reaches the window hides it and leaves the native window; a second start shows it again.
TEST_F(Shell, AClosedWindowHidesAndASecondStartOfTovekMacShowsIt) {
    struct Case {
        const char* name;
        const char* shot;
        std::function<void(QQuickWindow*)> close;
    };
    const Case cases[] = {
        {"the window's own close", "window-closed", [](QQuickWindow* window) { window->close(); }},
        {"WM_DELETE_WINDOW from another X client", "window-deleted-by-wm",
         [](QQuickWindow* window) { sendDeleteWindow(window->winId()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellBench b;
        ASSERT_TRUE(b.window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(b.window));
        char folder[] = "/tmp/tv-shell-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        SingleInstance instance{std::filesystem::path(folder)};
        ASSERT_TRUE(instance.isPrimary());
        instance.listen([&b] { b.shell.showWindow(); });

        const WId native = b.window->winId();
        c.close(b.window);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !b.window->isVisible(); }, 5000)) << "hidden";
        QTest::qWait(100);  // nothing else follows the request
        EXPECT_FALSE(b.window->isVisible());
        EXPECT_TRUE(b.window->handle()) << "hidden, not closed: the native window and its content stay";
        EXPECT_EQ(b.engine.rootObjects().size(), 1);
        saveScreen(QString::fromLatin1(c.shot) + QStringLiteral(".png"));

        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromLatin1(folder));
        environment.remove(QStringLiteral("DISPLAY"));  // the second start needs no display
        second.setProcessEnvironment(environment);
        second.start(QStringLiteral(TOVEK_APP_PROGRAM), {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return b.window->isVisible(); }, 5000)) << "shown by the second start";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(b.window));
        EXPECT_EQ(b.window->winId(), native) << "the same window came back";
        saveScreen(QString::fromLatin1(c.shot) + QStringLiteral("-shown-by-second-start.png"));
        std::filesystem::remove_all(folder);
    }
}

// Another X client moves the input focus to `window`, none for no window, as a window manager does when the user
// clicks elsewhere or back on the application.
void moveFocus(xcb_window_t window) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    xcb_generic_error_t* error =
        xcb_request_check(x, xcb_set_input_focus_checked(x, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME));
    EXPECT_FALSE(error);
    std::free(error);
    xcb_disconnect(x);
}

// The application becoming active again asks the store for a due sync (the signed-in account has never synced, so
// it is due and the bootstrap is requested); the state it had when the hook was made asks nothing.
TEST_F(Shell, BecomingActiveAgainSyncsTheCatalogueWhenDue) {
    ShellBench b;
    auto& api = *b.rig.rig().api;
    api.session = true;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(b.window));
    b.window->requestActivate();  // no window manager gives it the focus
    ASSERT_TRUE(QTest::qWaitForWindowActive(b.window));
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    ActivationSync activation(b.rig.guardStore(), b.rig.rig().runtime.mainExecutor());
    QTest::qWait(100);
    EXPECT_EQ(api.bootstrapCalls.size(), 0u) << "already active when made";

    moveFocus(XCB_NONE);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(api.bootstrapCalls.size(), 0u) << "inactive asks nothing";

    moveFocus(static_cast<xcb_window_t>(b.window->winId()));
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return api.bootstrapCalls.size() == 1; }, 5000)) << "active again: a due sync";
    QTest::qWait(100);
    EXPECT_EQ(api.bootstrapCalls.size(), 1u);
    api.abandon();
    QTest::qWait(0);
}

TEST_F(Shell, EveryQuitStopsTheTunnelAndEndsTheLoopWithZeroOnce) {
    struct Case {
        const char* name;
        std::function<void(ShellBench&)> ask;
    };
    const Case cases[] = {
        {"the menu's 退出程序",
         [](ShellBench& b) {
             b.entry(QStringLiteral("退出程序"))->trigger();
             b.entry(QStringLiteral("退出程序"))->trigger();
         }},
        {"SIGTERM, then SIGHUP",
         [](ShellBench&) {
             ::kill(::getpid(), SIGTERM);
             ::kill(::getpid(), SIGHUP);
         }},
        {"SIGINT, then the menu",
         [](ShellBench& b) {
             ::kill(::getpid(), SIGINT);
             b.entry(QStringLiteral("退出程序"))->trigger();
         }},
        {"the window's quit shortcut twice",
         [](ShellBench& b) {
             QTest::keyClick(b.window, Qt::Key_Q, Qt::ControlModifier);
             QTest::keyClick(b.window, Qt::Key_Q, Qt::ControlModifier);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellBench b;
        b.connect();
        b.rig.rig().core->holdDisconnect = true;
        bool heldAtSecond = false;
        QTimer::singleShot(0, [&] {
            c.ask(b);
            // Let both requests arrive while the stop is still in flight.
            QTimer::singleShot(100, [&] {
                heldAtSecond = b.rig.rig().core->disconnectsInFlight() == 1;
                if (heldAtSecond) b.rig.rig().core->releaseDisconnect();
            });
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(10000);
        const int code = QApplication::exec();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(heldAtSecond);
        EXPECT_EQ(b.rig.rig().core->disconnects, 1) << "one stop for both requests";
        EXPECT_EQ(b.rig.guardStore()->tunnel()->phase(), TunnelPhase::disconnected);
        EXPECT_FALSE(b.tray()) << "the item leaves at the end";
    }
}

TEST_F(Shell, TheScrollPassGivesEveryWindowsScrollBarsTheOverlayPolicy) {
    ShellBench b;
    // The pass runs when the event loop is about to wait, at most every 0.12 s of the (manual) uptime.
    const auto spin = [] {
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
    };
    spin();  // the first pass, which always runs
    // A window the delegate never registered, as a dialog made later would be.
    QQmlComponent component(&b.engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        Window {
            visible: true
            width: 200; height: 120
            property alias bar: bar
            ScrollBar { id: bar; policy: ScrollBar.AlwaysOn; orientation: Qt.Vertical; height: 100 }
        })",
                      QUrl());
    std::unique_ptr<QObject> other(component.create());
    ASSERT_TRUE(other) << component.errorString().toStdString();
    auto* bar = other->property("bar").value<QObject*>();
    ASSERT_TRUE(bar);
    spin();
    EXPECT_EQ(bar->property("policy").toInt(), Qt::ScrollBarAlwaysOn) << "the last pass was less than 0.12 s ago";
    b.rig.advance(120);
    spin();
    EXPECT_EQ(bar->property("policy").toInt(), Qt::ScrollBarAsNeeded) << "the next pass reached the new window";
}

TEST_F(Shell, TovekMacEndsWithZeroOnSigterm) {
    char folder[] = "/tmp/tv-shell-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const QString home = QString::fromLatin1(folder);
    QDir(home).mkpath(QStringLiteral("run"));
    ::chmod((std::string(folder) + "/run").c_str(), 0700);
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(TOVEK_APP_PROGRAM), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    // Listening for a second start means the window is up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(home + QStringLiteral("/run/tovek-mac.sock")); }, 15000))
        << app.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "not killed by the signal";
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tovek::guitest

int main(int argc, char** argv) {
    // As TovekMac does, before any thread: the quit signals wait for the shell's signalfd.
    tovek::QtLifecycle::blockQuitSignals();
    QApplication app(argc, argv);
    tovek::GuardStyle::registerForQml();
    tovek::StoreAdapter::registerForQml();
    tovek::ScreenModels::registerForQml();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
