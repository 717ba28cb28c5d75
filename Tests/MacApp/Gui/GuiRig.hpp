#pragma once

// The views' test bench under a display (Xvfb): the real store over the store rig (manual clock, scripted core
// client and control API), its main executor run on the Qt GUI thread, the store's Qt adapter, and a folder in
// the build tree for the screenshots the tests save.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <memory>

#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Shell/QtMainLoop.hpp"
#include "MacApp/Store/StoreRig.hpp"

namespace tovek::guitest {

class GuiRig final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* store READ adapter CONSTANT)
public:
    GuiRig() {
        rig_.mainExecutor = rig_.runtime.mainExecutor();
        // The store's actors need an io context, as the application's runtime gives them: pump() runs it.
        rig_.ioExecutor = rig_.runtime.executor();
        loop_ = std::make_unique<QtMainLoop>(rig_.runtime.mainLoop());
        store_ = rig_.make();
        adapter_ = std::make_unique<StoreAdapter>(store_, rig_.runtime.mainExecutor());
    }
    ~GuiRig() override {
        adapter_.reset();
        store_.reset();
    }

    QObject* adapter() const { return adapter_.get(); }
    storetest::StoreRig& rig() { return rig_; }
    const std::shared_ptr<GuardStore>& guardStore() const { return store_; }

    // Moves the manual clocks. Tasks posted to the main executor run first, so their sleeps take part; what wakes
    // runs on the GUI thread's next pass.
    Q_INVOKABLE void advance(int milliseconds) {
        QCoreApplication::processEvents();
        rig_.clock->advance(std::chrono::milliseconds(milliseconds));
        QCoreApplication::processEvents();
    }
    // A catalogue of lines with these ids, stored as a sync stores it.
    Q_INVOKABLE void publishEndpoints(const QStringList& ids) {
        std::vector<NodeEndpoint> lines;
        for (const QString& id : ids)
            lines.push_back(storetest::line(id.toStdString(), id.toStdString() + ".example"));
        GuardStoreInspector(*store_).publishEndpoints(std::move(lines));
    }
    // ---- The scripted control API, for the families that wait on it ----
    // Lets the pending sign-in succeed and answers the account and its one line "hk-1".
    Q_INVOKABLE void acceptSignIn() {
        auto& api = *rig_.api;
        api.loginCalls.front().answer.resume();
        api.loginCalls.pop_front();
        until([&api] { return !api.bootstrapCalls.empty(); });
        api.answerBootstrap(storetest::account());
        until([&api] { return !api.profileCalls.empty(); });
        api.answerProfile({storetest::line("hk-1")});
        QCoreApplication::processEvents();
    }
    // Answers the newest request of the reports' pipeline with an envelope around `data` (JSON text).
    Q_INVOKABLE void answerCall(const QString& data) {
        rig_.api->calls.back().reply(data.toStdString());
        QCoreApplication::processEvents();
    }
    // The probes: the pending path lookup and the oldest pending measurement, answered (false when none waits).
    Q_INVOKABLE bool answerProbePath() {
        auto& paths = rig_.probes.paths;
        if (paths.empty()) return false;
        paths.front().resume(DirectNodeProbe::Path{});
        paths.pop_front();
        QCoreApplication::processEvents();
        return true;
    }
    // Path lookups and measurements waiting for an answer (a test waits on these, then answers).
    Q_INVOKABLE int probePaths() const { return static_cast<int>(rig_.probes.paths.size()); }
    Q_INVOKABLE int measurements() const { return static_cast<int>(rig_.probes.waiting()); }
    Q_INVOKABLE bool answerMeasurement(double milliseconds) {
        for (auto& measurement : rig_.probes.measurements) {
            if (measurement.answer.isCompleted()) continue;
            measurement.answer.resume(milliseconds);
            QCoreApplication::processEvents();
            return true;
        }
        return false;
    }
    // Runs the io context (the store's actors) and then the GUI thread's events; a wait on an actor's work polls
    // it: tryVerify(() => { rig.pump(); return … }).
    Q_INVOKABLE void pump() {
        rig_.settle();
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE int calls() const { return static_cast<int>(rig_.api->calls.size()); }
    // Answers the newest temporary-exits request with this reply body (JSON text).
    Q_INVOKABLE void answerTemporary(const QString& body) {
        rig_.api->temporaryCalls.back().answer.resume(toBytes(body.toStdString()));
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE int temporaryCalls() const { return static_cast<int>(rig_.api->temporaryCalls.size()); }

    // The path of a screenshot in the build tree's artifact folder.
    Q_INVOKABLE QString artifact(const QString& name) const {
        QDir().mkpath(QStringLiteral(TOVEK_GUI_ARTIFACTS));
        return QStringLiteral(TOVEK_GUI_ARTIFACTS) + QLatin1Char('/') + name;
    }

private:
    // Runs the GUI thread's events until `ready` holds (a handful of passes at most).
    template <class Ready>
    static void until(Ready ready) {
        for (int pass = 0; pass < 100 && !ready(); ++pass)
            QCoreApplication::processEvents();
    }
    storetest::StoreRig rig_;
    std::unique_ptr<QtMainLoop> loop_;
    std::shared_ptr<GuardStore> store_;
    std::unique_ptr<StoreAdapter> adapter_;
};

}  // namespace tovek::guitest
