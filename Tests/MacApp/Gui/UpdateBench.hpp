#pragma once

// The update views' bench under a display: the update model over the headless update rig (manual clock, manifests
// signed by the rig's key, a scripted download and core client) brought to a named phase, and the view model the
// dialog and the settings row bind to. Each reach() starts from a new rig and a new view model.
//
//     updates.reach("committing")     // QML: UpdateDialog { update: updates.face.dialog }

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

#include "MacApp/Update/UpdateRig.hpp"
#include "MacApp/Update/UpdateViewModel.hpp"

namespace tovek::guitest {

class UpdateBench final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* face READ face NOTIFY faceChanged)
    Q_PROPERTY(int quits READ quits NOTIFY faceChanged)
    Q_PROPERTY(int checks READ checks NOTIFY checksChanged)
public:
    ~UpdateBench() override { reset(); }

    QObject* face() const { return face_.get(); }
    int quits() const { return quits_; }
    int checks() const { return checks_; }

    // "idle", "offering", "downloading" (a quarter of 4 KiB at 512 bytes/s), "committing" (the core accepted the
    // prepared update; the commit is held) or "downloaded elsewhere" (run from outside the install location).
    Q_INVOKABLE void reach(const QString& phase) {
        using Command = CoreRequest::Command;
        reset();
        rig_ = std::make_unique<updatetest::UpdateRig>();
        if (phase == QStringLiteral("downloaded elsewhere")) rig_->runFrom("/home/user/托维.app");
        if (phase != QStringLiteral("idle")) rig_->offer();
        if (phase != QStringLiteral("idle") && phase != QStringLiteral("offering")) {
            rig_->model->download(rig_->host);
            rig_->settle();
            rig_->downloads.front().progress({MacDownloadProgress::Stage::downloading, 1024, 4096, 512});
            rig_->settle();
        }
        if (phase == QStringLiteral("committing")) {
            rig_->core->script(Command::install, updatetest::prepared());
            rig_->core->script(Command::commitUpdate, controllertest::held());
            rig_->finishDownload();
        }
        if (phase == QStringLiteral("downloaded elsewhere")) rig_->finishDownload();
        FileReveal reveal{.showItems = [this](const std::string& uri) { return revealed_ = uri, true; },
                          .open = [](const std::string&, const std::vector<std::string>&) { return false; }};
        face_ = std::make_unique<UpdateViewModel>(
            rig_->model, rig_->host, [this] { ++quits_; },
            [this] {
                ++checks_;
                Q_EMIT checksChanged();
            },
            std::move(reveal));
        Q_EMIT faceChanged();
    }
    // Runs what the buttons started.
    Q_INVOKABLE void settle() {
        if (rig_) rig_->settle();
    }
    // The file URI the file manager was asked to show, if any.
    Q_INVOKABLE QString revealed() const { return QString::fromStdString(revealed_); }

Q_SIGNALS:
    void faceChanged();
    void checksChanged();

private:
    void reset() {
        face_.reset();
        rig_.reset();
        quits_ = 0;
        checks_ = 0;
        revealed_.clear();
    }

    std::unique_ptr<updatetest::UpdateRig> rig_;
    std::unique_ptr<UpdateViewModel> face_;
    int quits_ = 0;
    int checks_ = 0;
    std::string revealed_;
};

}  // namespace tovek::guitest
