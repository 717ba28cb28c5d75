// The check card and the diagnostics screen under Qt Quick Test: each tst_*.qml file of the folder gets `rig`,
// the self-check's headless rig (its store and run pumped by the rig's invokables on the GUI thread) with the
// screen's adapter, and a folder in the build tree for screenshots.
#include <QtQuickTest/quicktest.h>
#include <QtCore/QDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "MacApp/Checklist/ChecklistAdapter.hpp"
#include "MacApp/Checklist/ChecklistRig.hpp"
#include "MacApp/Shell/GuardStyle.hpp"

namespace tovek::checklisttest {

class ChecklistGuiRig final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* screen READ screen NOTIFY screenChanged)
public:
    ChecklistGuiRig() { reset(); }
    QObject* screen() const { return adapter_.get(); }

    // A fresh rig and screen (a fresh checklist, as each push of the page makes).
    Q_INVOKABLE void reset() {
        adapter_.reset();
        rig_.reset();
        rig_ = std::make_unique<ChecklistRig>();
        adapter_ = std::make_unique<ChecklistAdapter>(rig_->store, rig_->checklist, rig_->bench.runtime.executor());
        Q_EMIT screenChanged();
    }
    Q_INVOKABLE void signIn() { rig_->signIn(); }
    Q_INVOKABLE void connectGuard() { rig_->connect(); }
    Q_INVOKABLE void prepareConnection() { GuardStoreInspector(*rig_->store).setConnectionPreparing(true); }
    Q_INVOKABLE void failLookup() { rig_->tools->lookupAnswers = false; }
    Q_INVOKABLE void setBusy(bool busy) {
        GuardStoreInspector(*rig_->store).setBusy(busy);
        rig_->store->setAccountMessage(std::nullopt);  // tells the observers
    }
    Q_INVOKABLE void settle() { rig_->bench.settle(); }
    Q_INVOKABLE void finish() { rig_->finish(); }
    Q_INVOKABLE void advance(int milliseconds) {
        rig_->bench.advance(std::chrono::milliseconds(milliseconds));
        rig_->finish();
    }
    Q_INVOKABLE void invalidate() { rig_->checklist->invalidate(); }
    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
    // The reports posted to the service's ticket endpoint.
    Q_INVOKABLE int ticketPosts() const {
        int posts = 0;
        for (const auto& call : rig_->bench.api->calls)
            posts += call.path == "/api/user/tickets" && call.method == "POST";
        return posts;
    }
    Q_INVOKABLE QString artifact(const QString& name) const {
        QDir().mkpath(QStringLiteral(TOVEK_GUI_ARTIFACTS));
        return QStringLiteral(TOVEK_GUI_ARTIFACTS) + QLatin1Char('/') + name;
    }

Q_SIGNALS:
    void screenChanged();

private:
    std::unique_ptr<ChecklistRig> rig_;
    std::unique_ptr<ChecklistAdapter> adapter_;
};

class Setup final : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        GuardStyle::registerForQml();
        ChecklistAdapter::registerForQml();
        rig_ = std::make_unique<ChecklistGuiRig>();
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), rig_.get());
    }
    void cleanupTestCase() { rig_.reset(); }

private:
    std::unique_ptr<ChecklistGuiRig> rig_;
};

}  // namespace tovek::checklisttest

QUICK_TEST_MAIN_WITH_SETUP(checklist_views, tovek::checklisttest::Setup)

#include "ChecklistViewMain.moc"
