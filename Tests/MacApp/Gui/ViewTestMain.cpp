// The views under Qt Quick Test: each tst_*.qml file in the views folder gets `rig` (GuiRig) with the store's
// adapter, and the application's QML types and resource folder.
#include <QtQuickTest/quicktest.h>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include "GuiRig.hpp"
#include "MacApp/Shell/GuardStyle.hpp"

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
    }
    void cleanupTestCase() { rig_.reset(); }

private:
    std::unique_ptr<GuiRig> rig_;
};

}  // namespace tovek::guitest

QUICK_TEST_MAIN_WITH_SETUP(views, tovek::guitest::Setup)

#include "ViewTestMain.moc"
