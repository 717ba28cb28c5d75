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
    // The path of a screenshot in the build tree's artifact folder.
    Q_INVOKABLE QString artifact(const QString& name) const {
        QDir().mkpath(QStringLiteral(TOVEK_GUI_ARTIFACTS));
        return QStringLiteral(TOVEK_GUI_ARTIFACTS) + QLatin1Char('/') + name;
    }

private:
    storetest::StoreRig rig_;
    std::unique_ptr<QtMainLoop> loop_;
    std::shared_ptr<GuardStore> store_;
    std::unique_ptr<StoreAdapter> adapter_;
};

}  // namespace tovek::guitest
