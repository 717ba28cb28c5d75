// The QML face of the update views: its maps follow the model's phases, and its buttons reach the model, the
// file manager and the quit request as the dialog's buttons do.

#include <QtCore/QVariantMap>

#include "MacApp/Update/UpdateViewModel.hpp"
#include "UpdateRig.hpp"

namespace tovek {
namespace {

using updatetest::prepared;
using updatetest::UpdateRig;
using Command = CoreRequest::Command;

// The face is driven as the dialog would be, through one whole run: offer, close, download,
// reveal, done. Nothing is installed on this path, so the quit count has to stay at 0 to the end.
TEST(UpdateViewModel, MapsFollowThePhasesAndButtonsReachTheModel) {
    UpdateRig rig;
    // This path differs from the installed one the rig sets, so a finished download stops at
    // "downloaded" instead of going on to install. It has to come before the face is built,
    // because runFrom replaces rig.model and the face is given the pointer held at that moment.
    rig.runFrom("/home/user/托维.app");
    int quits = 0;
    int checks = 0;
    std::vector<std::string> shown;
    // Answering true means the file manager took the request, so the second callback, which would
    // open the folder, can stay empty.
    FileReveal reveal{[&](const std::string& uri) {
                          shown.push_back(uri);
                          return true;
                      },
                      {}};
    UpdateViewModel face(
        rig.model, rig.host, [&] { ++quits; }, [&] { ++checks; }, reveal);
    int changes = 0;
    QObject::connect(&face, &UpdateViewModel::changed, [&] { ++changes; });

    EXPECT_EQ(face.settingsRow().value("button").toString().toStdString(), "检测更新");
    face.check();
    EXPECT_EQ(checks, 1);
    rig.offer();
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(face.dialog().value("shown").toBool());
    EXPECT_EQ(face.dialog().value("buttons").toString(), "offer");

    // A user's close only hides the dialog: no snooze, no quit.
    face.dismissed();
    EXPECT_FALSE(rig.model->showDialog());
    EXPECT_EQ(rig.model->snoozedUntil(), Date::distantPast());
    EXPECT_EQ(quits, 0);

    // The close kept the offered release, so showing the dialog again is enough to download it
    // without another check.
    rig.model->setShowDialog(true);
    face.download();
    rig.settle();
    EXPECT_EQ(face.dialog().value("buttons").toString(), "cancel");
    EXPECT_FALSE(face.dialog().value("dismissable").toBool());
    EXPECT_FALSE(face.settingsRow().value("buttonEnabled").toBool());
    face.check();
    EXPECT_EQ(checks, 1) << "no check while busy";
    const auto file = rig.finishDownload();
    EXPECT_EQ(face.dialog().value("buttons").toString(), "downloaded");
    face.reveal();
    EXPECT_EQ(shown, std::vector{fileURI(file)});
    face.done();
    EXPECT_FALSE(face.dialog().value("shown").toBool());
    face.dismissed();
    EXPECT_EQ(quits, 0);
}

TEST(UpdateViewModel, TheDismissalAfterACommitQuitsOnce) {
    UpdateRig rig;
    int quits = 0;
    UpdateViewModel face(
        rig.model, rig.host, [&] { ++quits; }, {}, FileReveal{});
    rig.offer();
    face.download();
    rig.settle();
    // Both replies have to be queued before finishDownload(), which settles the executor and so
    // runs the install and the commit within that one call.
    rig.core->script(Command::install, prepared());
    rig.core->script(Command::commitUpdate, prepared());
    rig.finishDownload();
    EXPECT_FALSE(face.dialog().value("shown").toBool()) << "the model closed the dialog";
    face.dismissed();
    // The first dismissal uses up the pending restart, so this one finds nothing left to quit for.
    face.dismissed();
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tovek
