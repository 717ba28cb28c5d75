// TovekMac: the GUI application. The launcher answers the offline actions before anything else starts (no
// display, D-Bus, network or settings); then the installation settings are read, one instance per user is kept,
// and the Qt application runs with the runtime's main executor on its GUI thread. There the start objects are
// built once (the settings store, the vault, the control API's configuration following the system's proxy), the
// store is made over them (it makes the tunnel controller), logind's sleep and wake reach the controller, and each
// activation of the application syncs the catalogue when due.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include <QtDBus/QDBusConnection>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>

#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Launcher/Launcher.hpp"
#include "MacApp/Shell/ActivationSync.hpp"
#include "MacApp/Shell/ApplicationStart.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/QtLifecycle.hpp"
#include "MacApp/Shell/QtMainLoop.hpp"
#include "MacApp/Shell/SingleInstance.hpp"
#include "MacApp/Shell/SleepWatch.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Views/AccountModels.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "MacApp/Views/SettingsModels.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Runtime/Runtime.hpp"

int main(int argc, char** argv) {
    using namespace tovek;
    // A write to a peer that has gone fails with EPIPE instead of ending the application.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything else too: no other process of the user may attach to the application (ptrace) or read its memory,
    // since the launch broker gives a root core to this program as the user's own.
    ::prctl(PR_SET_DUMPABLE, 0);
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const launcher::Action action = launcher::actionFor(arguments);
    if (action != launcher::Action::startApplication) {
        return launcher::runOffline(action, std::cout, std::cerr);
    }
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    std::optional<InstallationSettings> settings;
    try {
        settings = InstallationSettings::loadAtStart();
    } catch (const MacError& e) {
        std::fprintf(stderr, "TovekMac: %s\n", e.traceCode().c_str());
        return 78;
    }
    // A second start shows the running instance's window and ends; it needs no display for that.
    SingleInstance instance(SingleInstance::runtimeDirectory());
    if (!instance.isPrimary()) {
        return instance.askPrimaryToShow() ? 0 : 1;
    }
    // Quit signals wait for the delegate's signalfd: blocked before the first thread, which inherits the mask.
    QtLifecycle::blockQuitSignals();
    QApplication app(argc, argv);
    rt::Runtime runtime;
    QtMainLoop mainLoop(runtime.mainLoop());
    const ApplicationStart start;
    GuardStyle::registerForQml();
    StoreAdapter::registerForQml();
    ScreenModels::registerForQml();
    SettingsModels::registerForQml();
    GuardStoreConfiguration configuration = start.storeConfiguration(runtime);
    configuration.host = settings->context();
    const auto store = GuardStore::make(std::move(configuration));
    SleepWatch sleep(QDBusConnection::systemBus(), runtime.mainExecutor(), store->tunnel());
    // Each time the application becomes active again the catalogue is synced when it is due.
    ActivationSync activation(store, runtime.mainExecutor());
    QtLifecycle shell(runtime.mainExecutor(), runtime.timeSource());
    StoreAdapter adapter(store, runtime.mainExecutor());
    QObject::connect(&adapter, &StoreAdapter::quitRequested, &shell, &QtLifecycle::quit);
    ScreenModels screens(store, runtime.mainExecutor(), start.defaults());
    // The settings pages the account tab pushes (SettingsPages.js), on the same settings store and storage folder.
    SettingsModels settingsPages(store, runtime.mainExecutor(),
                                 {.defaults = &start.defaults(), .storage = start.configuration().storageDirectory});
    // The account tab's diagnostics and about pages stand on the machine's checks and the installation.
    qobject_cast<AccountModels*>(screens.account())
        ->provide(ChecklistSystem::machine(runtime.mainExecutor(), runtime.executor()), *settings);
    // The one window: the login or the home screen under the overlays.
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("store"), QVariant::fromValue(&adapter)},
                                 {QStringLiteral("lifecycle"), QVariant::fromValue(&shell)},
                                 {QStringLiteral("screens"), QVariant::fromValue(&screens)},
                                 {QStringLiteral("settings"), QVariant::fromValue(&settingsPages)}});
    engine.load(QUrl(QStringLiteral("qrc:/tovek/shell/MainWindow.qml")));
    for (QObject* root : engine.rootObjects()) {
        shell.manage(qobject_cast<QQuickWindow*>(root));
    }
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "TovekMac: the main window did not load\n");
        return 1;
    }
    shell.setStore(store);
    // The scene's start-up task, after the delegate holds the store.
    screens.start();
    instance.listen([&shell] { shell.showWindow(); });
    return app.exec();
}
