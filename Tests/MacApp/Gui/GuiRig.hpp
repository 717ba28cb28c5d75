#pragma once

// The views' test bench under a display (Xvfb): the real store over the store rig (manual clock, scripted core
// client and control API), its main executor run on the Qt GUI thread, the store's Qt adapter, and a folder in
// the build tree for the screenshots the tests save.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtQuick/QQuickItem>

#include <filesystem>
#include <memory>
#include <optional>

#include "MacApp/Adapter/StoreAdapter.hpp"
#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/GuardScrollAppearance.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/QtMainLoop.hpp"
#include "MacApp/Store/StoreRig.hpp"

namespace tovek::guitest {

class GuiRig final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* store READ adapter CONSTANT)
    Q_PROPERTY(QString bundleResources READ bundleResources CONSTANT)
public:
    GuiRig() {
        rig_.mainExecutor = rig_.runtime.mainExecutor();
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

private:
    QTemporaryDir scratch_;
    storetest::StoreRig rig_;
    std::unique_ptr<QtMainLoop> loop_;
    std::shared_ptr<GuardStore> store_;
    std::unique_ptr<StoreAdapter> adapter_;
};

}  // namespace tovek::guitest
