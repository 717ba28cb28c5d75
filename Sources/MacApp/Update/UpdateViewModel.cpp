/*
 * Translates between the update model and QML: state goes out as two maps built afresh from the
 * model on each read, and button presses come back as calls on the model. Nothing is cached here,
 * so one signal is enough to make QML read both maps again. The observer registered at
 * construction ties the two directions together, because an action that changes the model comes
 * back as that signal. The weak host pointer and the callbacks are only held for the actions that
 * need them.
 */
#include "MacApp/Update/UpdateViewModel.hpp"

namespace tovek {

namespace {

// An absent value and an empty one both reach QML as an empty string, so a binding cannot tell
// them apart.
QString text(const std::optional<std::string>& value) { return QString::fromStdString(value.value_or("")); }

QString buttonsName(UpdateDialogContent::Buttons buttons) {
    switch (buttons) {
        case UpdateDialogContent::Buttons::cancel:
            return "cancel";
        case UpdateDialogContent::Buttons::offer:
            return "offer";
        case UpdateDialogContent::Buttons::downloaded:
            return "downloaded";
    }
    return {};
}

}  // namespace

UpdateViewModel::UpdateViewModel(std::shared_ptr<MacUpdateModel> model, std::weak_ptr<UpdateHost> store,
                                 std::function<void()> quit, std::function<void()> check, FileReveal reveal,
                                 QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      store_(std::move(store)),
      quit_(std::move(quit)),
      check_(std::move(check)),
      reveal_(std::move(reveal)) {
    // The callback holds a bare `this`, so the destructor has to remove it. The shared `model_`
    // keeps the model alive until then.
    observer_ = model_->addObserver([this](MacUpdateModel::Property) { Q_EMIT changed(); });
}

UpdateViewModel::~UpdateViewModel() { model_->removeObserver(observer_); }

QVariantMap UpdateViewModel::dialog() const {
    const auto content = UpdateDialogContent::of(*model_);
    return {
        {"title", QString::fromStdString(content.title)},
        {"version", text(content.version)},
        {"stage", text(content.stage)},
        {"progressValue", content.progressValue},
        {"progressTotal", content.progressTotal},
        {"amounts", text(content.amounts)},
        {"speed", text(content.speed)},
        {"status", text(content.status)},
        {"buttons", buttonsName(content.buttons)},
        {"cancelEnabled", content.cancelEnabled},
        {"dismissable", content.dismissable},
        {"shown", model_->showDialog()},
    };
}

QVariantMap UpdateViewModel::settingsRow() const {
    const auto row = UpdateSettingsRowContent::of(*model_);
    return {
        {"title", QString::fromStdString(row.title)},
        {"button", QString::fromStdString(row.button)},
        {"buttonEnabled", row.buttonEnabled},
        {"footnote", QString::fromStdString(row.footnote)},
    };
}

void UpdateViewModel::cancelUpdate() { model_->cancel(); }
void UpdateViewModel::snooze() { model_->snooze(); }
void UpdateViewModel::download() { model_->download(store_); }

void UpdateViewModel::reveal() {
    // Without a verified archive there is no path to show, and the press does nothing.
    if (model_->verified()) revealInFileManager(*model_->verified(), reveal_);
}

void UpdateViewModel::done() { model_->setShowDialog(false); }

void UpdateViewModel::check() {
    if (!model_->busy() && check_) check_();
}

void UpdateViewModel::dismissed() {
    // After `done` the dialog is already marked hidden, so the flag is not set a second time.
    // Hiding comes before the quit request, which may start the application's shutdown.
    if (model_->showDialog()) model_->setShowDialog(false);
    updateDialogDismissed(*model_, quit_);
}

}  // namespace tovek
