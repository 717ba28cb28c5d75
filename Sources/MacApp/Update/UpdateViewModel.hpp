#pragma once

// The update dialog's and the settings row's face for QML (qml/UpdateDialog.qml, qml/UpdateSettingsRow.qml):
// what UpdateDialogContent and UpdateSettingsRowContent say, as two maps that change together whenever the model
// publishes, and the buttons as invokables. No state of its own; the main executor's thread only.
//
//     UpdateViewModel face(store->updates(), store, [&] { delegate.requestQuit(); }, [store] { ...check... });
//     engine.rootContext()->setContextProperty("updates", &face);   // QML binds updates.dialog, updates.settingsRow

#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>

#include "MacApp/Update/MacUpdateModel.hpp"
#include "MacApp/Update/UpdateViews.hpp"

namespace tovek {

class UpdateViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap dialog READ dialog NOTIFY changed)
    Q_PROPERTY(QVariantMap settingsRow READ settingsRow NOTIFY changed)

public:
    // `quit` asks the application to terminate (the orderly quit); `check` starts a manual check.
    UpdateViewModel(std::shared_ptr<MacUpdateModel> model, std::weak_ptr<UpdateHost> store, std::function<void()> quit,
                    std::function<void()> check, FileReveal reveal = desktopFileReveal(), QObject* parent = nullptr);
    ~UpdateViewModel() override;

    // title, version, stage, progressValue, progressTotal, amounts, speed, status (empty texts for absent lines),
    // buttons ("cancel", "offer", "downloaded"), cancelEnabled, dismissable, shown.
    QVariantMap dialog() const;
    // title, button, buttonEnabled, footnote.
    QVariantMap settingsRow() const;

    Q_INVOKABLE void cancelUpdate();
    Q_INVOKABLE void snooze();
    Q_INVOKABLE void download();
    Q_INVOKABLE void reveal();
    Q_INVOKABLE void done();
    Q_INVOKABLE void check();
    // The sheet closed, for any reason: a user's close only hides it (no snooze); after a committed update the
    // application is asked to quit, once.
    Q_INVOKABLE void dismissed();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<MacUpdateModel> model_;
    std::weak_ptr<UpdateHost> store_;
    std::function<void()> quit_;
    std::function<void()> check_;
    FileReveal reveal_;
    std::uint64_t observer_ = 0;
};

}  // namespace tovek
