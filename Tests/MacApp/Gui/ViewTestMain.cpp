// The views under Qt Quick Test: each tst_*.qml file in the views folder gets `rig` (GuiRig) with the store's
// adapter, `updates` (UpdateBench) with the update model's view model, and the application's QML types and
// resource folders.
#include <QtQuickTest/quicktest.h>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "GuiRig.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "UpdateBench.hpp"

namespace tovek::guitest {

class Setup final : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        GuardStyle::registerForQml();
        StoreAdapter::registerForQml();
        ScreenModels::registerForQml();
        SettingsModels::registerForQml();
        rig_ = std::make_unique<GuiRig>();
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), rig_.get());
        updates_ = std::make_unique<UpdateBench>();
        engine->rootContext()->setContextProperty(QStringLiteral("updates"), updates_.get());
    }
    void cleanupTestCase() {
        updates_.reset();
        rig_.reset();
    }

private:
    std::unique_ptr<GuiRig> rig_;
    std::unique_ptr<UpdateBench> updates_;
};

}  // namespace tovek::guitest

QUICK_TEST_MAIN_WITH_SETUP(views, tovek::guitest::Setup)

#include "ViewTestMain.moc"
