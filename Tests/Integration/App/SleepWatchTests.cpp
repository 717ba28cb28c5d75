// Sleep and wake through D-Bus: python3-dbusmock's logind template on a sandbox's session bus standing in for the
// system bus emits PrepareForSleep and keeps the inhibitors; the controller (its scripted core client) gets suspend,
// then wake, and the delay inhibitor is let go only once the suspend request has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>

#include "../../MacApp/Controller/ControllerRig.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "MacApp/Shell/SleepWatch.hpp"

namespace tovek::controllertest {
namespace {

const QString logind = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");

// Puts both ends of the conversation on one private bus: the SleepWatch under test listens on
// `connection`, and the test uses the same connection to make the mock emit signals and list its
// inhibitors. What the watch passes to the controller is counted at the rig's scripted client, and
// drive() keeps the Qt loop and the rig moving in between.
class SleepWatchTest : public testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        if (!hasProgram("dbus-daemon") || !hasDbusmock()) {
            TOVEK_INTEGRATION_SKIP("dbus-daemon or python3-dbusmock is missing");
        }
        // The test user's session bus stands in for the system bus: its policy lets the mock own logind's name.
        sandbox.emplace();
        const auto& user = sandbox->users()[0];
        const auto address = sandbox->startSessionBus(user);
        // `--system` makes the mock look for the system bus, and DBUS_SYSTEM_BUS_ADDRESS turns
        // that to the sandbox's session bus; without it the mock would try the machine's own.
        auto& mock =
            sandbox->spawn({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                            .credentials = user.credentials(),
                            .environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address,
                                                                    "HOME=" + user.home, "PATH=/usr/bin:/bin"}});
        // Qt keeps connections by name, so TearDown has to disconnect under this same "system".
        connection.emplace(QDBusConnection::connectToBus(QString::fromStdString(sandbox->hostSessionBusAddress(user)),
                                                         QStringLiteral("system")));
        // Spawning returns before the mock owns its name; this waits up to 200 times 50 ms, about
        // 10 seconds.
        for (int i = 0; i < 200 && !connection->interface()->isServiceRegistered(logind); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(connection->interface()->isServiceRegistered(logind))
            << "the logind mock did not come up: " << mock.output();
    }
    void TearDown() override {
        // Our handle goes first, then Qt's named entry, and last the sandbox that runs the bus.
        // After a skip both optionals are empty and the resets do nothing.
        connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("system"));
        sandbox.reset();
    }
    static bool hasProgram(const std::string& program) {
        // findExecutable reports a missing program by throwing, which is turned into a plain
        // answer here so that SetUp can skip.
        try {
            netns::findExecutable(program);
            return true;
        } catch (const netns::HarnessError&) {
            return false;
        }
    }
    static bool hasDbusmock() { return netns::runCommand({"/usr/bin/python3", "-c", "import dbusmock"}).ok(); }

    void emitPrepareForSleep(bool sleeping) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            logind, logindPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        // The mock takes interface, signal name, signature and a list of variants. The bool is
        // wrapped in a QDBusVariant so the list is sent as variants, and "b" tells the mock to
        // emit it as a plain bool: true before sleep, false after waking.
        call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
             << QStringLiteral("b") << QVariantList{QVariant::fromValue(QDBusVariant(sleeping))};
        // The call blocks only for the mock's reply; the signal reaches the watch later, when
        // drive() runs the Qt loop.
        const QDBusMessage reply = connection->call(call);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }
    // The inhibitors logind holds, as "what who mode" texts.
    std::vector<std::string> inhibitors() {
        const QDBusMessage reply = connection->call(QDBusMessage::createMethodCall(
            logind, logindPath, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
        std::vector<std::string> held;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            // All six fields are read in the order of the D-Bus structure, though only three are
            // kept; the pid, for one, differs from run to run.
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            held.push_back((what + " " + who + " " + mode).toStdString());
        }
        list.endArray();
        return held;
    }
    template <class Done>
    bool drive(ControllerRig& rig, Done done) {
        // Both loops are needed: Qt's delivers the D-Bus signal, and the rig's runs the
        // controller's tasks. 2000 rounds of 5 ms give it at least 10 seconds.
        for (int i = 0; i < 2000; ++i) {
            QCoreApplication::processEvents();
            rig.settle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // QCoreApplication keeps references to argc and argv, so they are members declared ahead of
    // `app` and outlive it.
    int argc = 1;
    char name[32] = "integration_app_sleep_tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    std::optional<netns::Sandbox> sandbox;
    std::optional<QDBusConnection> connection;
};

TEST_F(SleepWatchTest, PrepareForSleepSendsSuspendThenWakeAndDelaysSleepUntilTheCoreKnows) {
    ControllerRig rig;
    rig.connect();
    // Holds back the reply to suspend until release(), which opens the gap in which the inhibitor
    // must still be held.
    rig.client->script(Command::suspend, held());
    SleepWatch watch(*connection, rig.runtime.mainExecutor(), rig.controller);
    ASSERT_TRUE(watch.isWatching());
    EXPECT_TRUE(watch.holdsInhibitor());
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep 托维 delay"});

    emitPrepareForSleep(true);
    // A count of 1 means the request was sent; its reply is still outstanding.
    ASSERT_TRUE(drive(rig, [&] { return rig.client->count(Command::suspend) == 1; }));
    EXPECT_TRUE(watch.holdsInhibitor()) << "held while the suspend request is in flight";
    rig.client->release(reply(RuntimePhase::connected));
    // Checks the watch's own view and logind's list together, asking again each round because the
    // mock may notice the release a little later.
    ASSERT_TRUE(drive(rig, [&] { return !watch.holdsInhibitor() && inhibitors().empty(); }))
        << "let go once the core was told";

    emitPrepareForSleep(false);
    ASSERT_TRUE(drive(rig, [&] { return rig.client->count(Command::wake) == 1 && watch.holdsInhibitor(); }));
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep 托维 delay"}) << "taken again after the wake";
}

}  // namespace
}  // namespace tovek::controllertest
