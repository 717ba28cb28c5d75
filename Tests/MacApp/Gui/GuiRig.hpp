#pragma once

// The views' test bench under a display (Xvfb): the real store over the store rig (manual clock, scripted core
// client and control API), its main executor run on the Qt GUI thread, the store's Qt adapter, and a folder in
// the build tree for the screenshots the tests save.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQuick/QQuickItem>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "Platform/Errors/URLError.hpp"

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Settings/ScriptedBroker.hpp"
#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/GuardScrollAppearance.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/QtMainLoop.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/AccountModels.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "MacApp/Views/SettingsModels.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tovek::guitest {

class GuiRig final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString bundleResources READ bundleResources CONSTANT)
    Q_PROPERTY(QObject* store READ adapter NOTIFY reopened)
    Q_PROPERTY(QObject* screens READ screens NOTIFY reopened)
    Q_PROPERTY(QObject* settings READ settings NOTIFY reopened)
public:
    GuiRig() {
        rig_.mainExecutor = rig_.runtime.mainExecutor();
        // The store's actors need an io context, as the application's runtime gives them: pump() runs it.
        rig_.ioExecutor = rig_.runtime.executor();
        loop_ = std::make_unique<QtMainLoop>(rig_.runtime.mainLoop());
        open();
    }
    ~GuiRig() override {
        holdRuleCheck(false);
        settings_.reset();
        screens_.reset();
        adapter_.reset();
        store_.reset();
    }

    QObject* adapter() const { return adapter_.get(); }
    QObject* screens() const { return screens_.get(); }
    QObject* settings() const { return settings_.get(); }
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
    Q_INVOKABLE void acceptSignInWithAccount() {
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

    // A new store (and its adapter and screen models) over the same settings and an empty vault, as the first
    // launch makes it; with `unreadableVault` the store cannot read its vault.
    Q_INVOKABLE void reopen(bool unreadableVault) {
        rig_.stopRunning();
        settings_.reset();
        screens_.reset();
        adapter_.reset();
        store_.reset();
        std::filesystem::remove_all(rig_.vaultFolder);
        rig_.api->session = false;
        rig_.apiFails = unreadableVault;
        open();
        rig_.apiFails = false;
        Q_EMIT reopened();
    }
    // The scripted control API: the sign-ins asked for, and their answers.
    Q_INVOKABLE int signInsAsked() const { return static_cast<int>(rig_.api->loginCalls.size()); }
    Q_INVOKABLE QString askedEmail() const {
        return rig_.api->loginCalls.empty() ? QString() : QString::fromStdString(rig_.api->loginCalls.front().email);
    }
    Q_INVOKABLE void acceptSignIn() {
        rig_.api->loginCalls.front().answer.resume();
        rig_.api->loginCalls.pop_front();
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE void refuseSignIn(const QString& code) {
        rig_.api->loginCalls.front().answer.fail(GuardError::server(code.toStdString()));
        rig_.api->loginCalls.pop_front();
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE int accountLoadsAsked() const { return static_cast<int>(rig_.api->bootstrapCalls.size()); }
    // The account's bootstrap and then its catalogue of these lines.
    Q_INVOKABLE void answerAccount(const QStringList& ids) {
        rig_.api->answerBootstrap(storetest::account());
        QCoreApplication::processEvents();
        std::vector<NodeEndpoint> lines;
        for (const QString& id : ids)
            lines.push_back(storetest::line(id.toStdString(), id.toStdString() + ".example"));
        rig_.api->answerProfile(std::move(lines));
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE void failAccountLoad() {
        rig_.api->failBootstrap(URLError(URLError::timedOut));
        QCoreApplication::processEvents();
    }
    Q_INVOKABLE void setError(const QString& text) {
        store_->setError(text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
    }
    // The store's sign-out, the service answering it.
    Q_INVOKABLE void signOut() {
        rig_.running.push_back(rt::spawn(rig_.runtime.mainExecutor(), store_->logout()));
        QCoreApplication::processEvents();
        while (!rig_.api->logoutCalls.empty()) {
            rig_.api->logoutCalls.front().resume();
            rig_.api->logoutCalls.pop_front();
            QCoreApplication::processEvents();
        }
    }
    Q_INVOKABLE void setMode(const QString& mode) {
        store_->setMode(mode == QLatin1String("global") ? RoutingMode::global : RoutingMode::rules);
    }
    // The tunnel's phase and the core's runtime as the controller would publish them.
    Q_INVOKABLE void setPhase(const QString& phase) {
        static const std::map<QString, TunnelPhase> phases{
            {"disconnected", TunnelPhase::disconnected},   {"preparing", TunnelPhase::preparing},
            {"connecting", TunnelPhase::connecting},       {"connected", TunnelPhase::connected},
            {"disconnecting", TunnelPhase::disconnecting}, {"failed", TunnelPhase::failed}};
        store_->tunnel()->setPhase(phases.at(phase));
    }
    // A loopback listener that counts the connections made to it: a view that fetched an image named in a
    // service's text would show here.
    Q_INVOKABLE QString listenerURL() {
        if (!listener_.isListening()) {
            listener_.listen(QHostAddress::LocalHost);
            QObject::connect(&listener_, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket* socket = listener_.nextPendingConnection()) {
                    ++listenerHits_;
                    socket->deleteLater();
                }
            });
        }
        return QStringLiteral("http://127.0.0.1:%1/pixel.png").arg(listener_.serverPort());
    }
    Q_INVOKABLE int listenerHits() const { return listenerHits_; }
    // The name of the line in use: the catalogue's one line, named as given.
    Q_INVOKABLE void nameLine(const QString& name) {
        NodeEndpoint line = storetest::line("named", "named.example");
        line.name = name.toStdString();
        GuardStoreInspector(*store_).publishEndpoints({line});
        store_->setSelection(std::string("named"));
    }
    // What the core answers to the controller's status polls from now on: recovering (waiting for the user or
    // not, after `failure`) or connected.
    Q_INVOKABLE void coreRecovers(bool recovering, bool manualResume, const QString& failure) {
        RuntimeStatus status;
        status.phase = recovering ? RuntimePhase::recovering : RuntimePhase::connected;
        status.requiresManualResume = manualResume;
        if (!failure.isEmpty()) status.lastFailure = failure.toStdString();
        rig_.core->fallbacks[controllertest::Command::status] = {CoreReply(status, std::nullopt), nullptr, false};
    }
    // What the core answers to the status polls from now on: connected on the catalogue line `lineID`, which
    // makes it the front a temporary exit's order names.
    Q_INVOKABLE void coreRuns(const QString& lineID) {
        RuntimeStatus status;
        status.phase = RuntimePhase::connected;
        status.activeID =
            GuardStore::opaqueID(storetest::line(lineID.toStdString(), lineID.toStdString() + ".example"));
        rig_.core->fallbacks[controllertest::Command::status] = {CoreReply(status, std::nullopt), nullptr, false};
    }
    // An account signed in (its bootstrap held as a load leaves it), or none.
    Q_INVOKABLE void signIn(bool signedIn) {
        GuardStoreInspector inspector(*store_);
        if (signedIn) {
            inspector.signIn("user@example.com");
        } else {
            inspector.signOut();
        }
    }
    // The release lists the control API was asked for and not answered yet; answers them all with no release.
    Q_INVOKABLE int pendingUpdateLists() const { return static_cast<int>(rig_.api->updateLists.size()); }
    Q_INVOKABLE void answerUpdateLists() {
        while (!rig_.api->updateLists.empty()) {
            auto list = rig_.api->updateLists.front();
            rig_.api->updateLists.pop_front();
            list.resume({});
        }
        QCoreApplication::processEvents();
    }
    // The temporary card's inputs: "none" (no lease), "restoring" (a lease, the tunnel on another line) or
    // "carrying" (the core's status polls name the lease's line "temp-1", labelled `label`).
    Q_INVOKABLE void useTemporaryExit(const QString& look, const QString& label) {
        GuardStoreInspector inspector(*store_);
        if (look == QLatin1String("none")) {
            inspector.publishTemporaryLease(std::nullopt, std::nullopt, std::nullopt);
            return;
        }
        inspector.publishTemporaryLease("lease-1", "temp-1", label.toStdString());
        RuntimeStatus status;
        status.phase = RuntimePhase::connected;
        status.activeID = look == QLatin1String("carrying") ? "temp-1" : "hk-1";
        rig_.core->fallbacks[controllertest::Command::status] = {CoreReply(status, std::nullopt), nullptr, false};
    }
    // Groups of lines by id (a group named as its id; "" for none), stored as a sync stores them.
    Q_INVOKABLE void publishGroupedEndpoints(const QVariantMap& groups) {
        std::vector<NodeEndpoint> lines;
        for (auto group = groups.begin(); group != groups.end(); ++group) {
            for (const QString& id : group.value().toStringList()) {
                NodeEndpoint line = storetest::line(id.toStdString(), id.toStdString() + ".example");
                if (!group.key().isEmpty()) {
                    line.groupID = group.key().toStdString();
                    line.groupName = group.key().toStdString();
                }
                lines.push_back(std::move(line));
            }
        }
        GuardStoreInspector(*store_).publishEndpoints(std::move(lines));
    }
    // ---- The settings pages: a scripted broker for the authorisation card, the rule bundle check ----
    // The broker's state ("notRegistered", "enabled", "requiresApproval", "missing") and whether the core's
    // identity allows it, as the card reads them next.
    Q_INVOKABLE void setBroker(const QString& state, bool available) {
        static const std::map<QString, PrivilegedService::State> states{
            {"notRegistered", PrivilegedService::State::notRegistered},
            {"enabled", PrivilegedService::State::enabled},
            {"requiresApproval", PrivilegedService::State::requiresApproval},
            {"missing", PrivilegedService::State::missing}};
        broker_->state = states.at(state);
        broker_->available = available;
    }
    // The administrator prompts waiting for an answer; the oldest answered ("" grants it, else the error code).
    Q_INVOKABLE int promptsWaiting() const { return static_cast<int>(broker_->prompts.size()); }
    Q_INVOKABLE void answerPrompt(const QString& code) {
        if (broker_->prompts.empty()) return;
        if (code.isEmpty()) broker_->state = PrivilegedService::State::enabled;
        broker_->prompts.front().resume(code.isEmpty() ? std::nullopt : std::optional(code.toStdString()));
        broker_->prompts.pop_front();
        QCoreApplication::processEvents();
    }
    // A complete rule bundle of `domains` domain rules and its receipt stored, as a preparation stores them.
    Q_INVOKABLE void storeRuleBundle(int domains) {
        GeoBundle bundle;
        for (int i = 0; i < domains; ++i)
            bundle.domains.push_back({GeoBundle::suffix, "d" + std::to_string(i) + ".cn"});
        bundle.prefixes = {{Bytes{1, 2, 3, 0}, 24}, {Bytes{10, 0, 0, 0}, 8}};
        bundle.sourceHashes = {{"geosite.dat", "aa"}, {"geoip.dat", "bb"}};
        std::filesystem::create_directories(rig_.storage);
        rig_.memory.set(GuardStore::geoKey, GeoStorage::store(bundle, rig_.storage, Date(788'600'000)).encoded());
    }
    Q_INVOKABLE void forgetRuleBundle() { rig_.memory.remove(GuardStore::geoKey); }
    // The next login-item saves fail (or succeed again).
    Q_INVOKABLE void failLoginItem(bool fails) { rig_.loginItemFails = fails; }
    // A real connection through the scripted core: signed in with the one line "hk-1", global mode (no rules).
    Q_INVOKABLE void connectTunnel() {
        GuardStoreInspector inspector(*store_);
        inspector.setEndpoints({storetest::line("hk-1")});
        inspector.signIn("user@example.com");
        store_->setMode(RoutingMode::global);
        rig_.running.push_back(rt::spawn(rig_.runtime.mainExecutor(), store_->toggle()));
        for (int pass = 0; pass < 50 && store_->tunnel()->phase() != TunnelPhase::connected; ++pass)
            pump();
    }
    // While held, the card's state reading and the page's bundle check wait on their worker (the page shows its
    // checking state).
    Q_INVOKABLE void holdRuleCheck(bool held) {
        {
            std::lock_guard lock(checkGate_->mutex);
            checkGate_->held = held;
        }
        checkGate_->moved.notify_all();
    }
    // The rule downloads the store asked the control API for; the oldest answered with a fresh receipt or failed.
    Q_INVOKABLE int ruleDownloadsWaiting() const { return static_cast<int>(rig_.api->geoCalls.size()); }
    Q_INVOKABLE void answerRuleDownload(bool ok) {
        auto call = rig_.api->geoCalls.front();
        rig_.api->geoCalls.pop_front();
        if (ok) {
            call.answer.resume(ControlAPI::PreparedGeo{storetest::receipt('d'), true});
        } else {
            call.answer.fail(URLError(URLError::timedOut));
        }
        QCoreApplication::processEvents();
    }
    // The path of a screenshot in the build tree's artifact folder.
    Q_INVOKABLE QString artifact(const QString& name) const {
        QDir().mkpath(QStringLiteral(TOVEK_GUI_ARTIFACTS));
        return QStringLiteral(TOVEK_GUI_ARTIFACTS) + QLatin1Char('/') + name;
    }

    // The design's hooks: the shared appearance provider's answer ("light", "dark", "none"; "" gives the desktop
    // back), its reduce motion, and the woodcut lookup's two roots ("" for none), for views made afterwards.
    Q_INVOKABLE void setAppearance(const QString& scheme) {
        using Scheme = AppearanceProvider::Scheme;
        std::optional<Scheme> answer;
        if (scheme == QLatin1String("light")) answer = Scheme::light;
        if (scheme == QLatin1String("dark")) answer = Scheme::dark;
        if (scheme == QLatin1String("none")) answer = Scheme::none;
        AppearanceProvider::shared().setOverride(answer);
    }
    Q_INVOKABLE void setReduceMotion(bool reduce) { AppearanceProvider::shared().setReduceMotionOverride(reduce); }
    Q_INVOKABLE void setResourceRoots(const QString& main, const QString& module) {
        GuardStyle::setResourceRoots(
            main.isEmpty() ? std::nullopt : std::optional(std::filesystem::path(main.toStdString())), module);
    }
    Q_INVOKABLE void applyScrollAppearance(QQuickItem* root) { GuardScrollAppearance::apply(root); }
    // An empty folder of the run's, for a bundle without resources.
    Q_INVOKABLE QString emptyFolder() const { return scratch_.path(); }
    QString bundleResources() const { return QStringLiteral(TOVEK_BUNDLE_RESOURCES); }

    // ---- The account pages ----
    // The newest request of the reports' pipeline as "METHOD path", and its body's value of `key` ("" for none).
    Q_INVOKABLE QString lastCall() const {
        if (rig_.api->calls.empty()) return {};
        const auto& call = rig_.api->calls.back();
        return QString::fromStdString(call.method + " " + call.path);
    }
    Q_INVOKABLE QString lastField(const QString& key) const {
        if (rig_.api->calls.empty()) return {};
        return QString::fromStdString(rig_.api->calls.back().field(key.toStdString()).value_or(""));
    }
    // The sign-outs the service was asked for; answers them.
    Q_INVOKABLE int signOutsAsked() const { return static_cast<int>(rig_.api->logoutCalls.size()); }
    Q_INVOKABLE void answerSignOuts() {
        while (!rig_.api->logoutCalls.empty()) {
            rig_.api->logoutCalls.front().resume();
            rig_.api->logoutCalls.pop_front();
        }
        QCoreApplication::processEvents();
    }
    // Hands the account tab what the program hands it: the machine's checks and default installation settings.
    Q_INVOKABLE void provideAccountPages() {
        auto* account = qobject_cast<AccountModels*>(screens_->account());
        account->provide(ChecklistSystem::machine(rig_.runtime.mainExecutor(), rig_.runtime.executor()),
                         InstallationSettings{});
    }

Q_SIGNALS:
    void reopened();

private:
    // Runs the GUI thread's events until `ready` holds (a handful of passes at most).
    template <class Ready>
    static void until(Ready ready) {
        for (int pass = 0; pass < 100 && !ready(); ++pass)
            QCoreApplication::processEvents();
    }
    void open() {
        store_ = rig_.make();
        adapter_ = std::make_unique<StoreAdapter>(store_, rig_.runtime.mainExecutor());
        screens_ = std::make_unique<ScreenModels>(store_, rig_.runtime.mainExecutor(), rig_.memory, rig_.clock);
        SettingsPlace place{.defaults = &rig_.memory, .storage = rig_.storage};
        place.checkBundle = [gate = checkGate_](const std::optional<Bytes>& stored,
                                                const std::filesystem::path& folder) {
            std::unique_lock lock(gate->mutex);
            gate->moved.wait(lock, [&gate] { return !gate->held; });
            return GeoStorage::reusableReceipt(stored ? std::optional<ByteView>(*stored) : std::nullopt, folder);
        };
        broker_->beforeRead = [gate = checkGate_] {
            std::unique_lock lock(gate->mutex);
            gate->moved.wait(lock, [&gate] { return !gate->held; });
        };
        place.authorization = broker_->service();
        settings_ = std::make_unique<SettingsModels>(store_, rig_.runtime.mainExecutor(), place);
    }
    struct CheckGate {
        std::mutex mutex;
        std::condition_variable moved;
        bool held = false;
    };
    std::shared_ptr<CheckGate> checkGate_ = std::make_shared<CheckGate>();
    std::unique_ptr<storetest::ScriptedBroker> broker_ = std::make_unique<storetest::ScriptedBroker>();
    storetest::StoreRig rig_;
    std::unique_ptr<QtMainLoop> loop_;
    std::shared_ptr<GuardStore> store_;
    std::unique_ptr<StoreAdapter> adapter_;
    std::unique_ptr<ScreenModels> screens_;
    std::unique_ptr<SettingsModels> settings_;
    QTemporaryDir scratch_;
    QTcpServer listener_;
    int listenerHits_ = 0;
};

}  // namespace tovek::guitest
