// The download-and-install task on a manual clock: its phases in order, what each failure leaves, cancel() in
// each phase, and the generation races of a cancelled task against a newer one.

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "UpdateRig.hpp"

namespace tovek {
namespace {

using updatetest::prepared;
using updatetest::UpdateRig;
using Command = CoreRequest::Command;

// Follows one download() call from the transfer to the handover to the update core, stopping it at
// chosen points. The rig holds each transfer open as an entry in rig.downloads until the test
// finishes or fails it, and the scripted core answers, fails or holds each command. Work is queued
// on the runtime, so settle() has to run before effects are read. Status, busy, canCancel,
// verified and the number of client closes together tell which phase was reached and whether it
// was tidied up.
const std::string failed(MacUpdateModel::failedText);
const std::string cancelled(MacUpdateModel::cancelledText);

// In place: fresh release, stop, the update core launched from the running bundle, install with the fresh
// release and the archive, commit; then the model waits for the exit and refuses everything else.
TEST(MacUpdateInstall, InPlaceHandsTheArchiveToAnUpdateCoreAndWaitsForTheExit) {
    UpdateRig rig;
    const MacUpdateRelease offered = rig.offer();
    MacUpdateRelease fresh = offered;
    // A marker text in place of a real signature. It makes the fresh release distinguishable from
    // the offered one when the core's install request is inspected further down.
    fresh.signature = "the fresh one";
    rig.host->fresh = [fresh](const MacUpdateRelease&) { return fresh; };
    std::vector<std::string> statuses;
    // Registered after the offer, so the offer's own text is not recorded. The notification names
    // just the property, which is why the value is read back from the model.
    rig.model->addObserver([&](MacUpdateModel::Property p) {
        if (p == MacUpdateModel::Property::status) statuses.push_back(rig.model->status());
    });

    rig.model->download(rig.host);
    rig.settle();
    ASSERT_EQ(rig.downloads.size(), 1u);
    EXPECT_TRUE(rig.model->busy());
    EXPECT_EQ(rig.downloads.front().folder, rig.updatesFolder());
    // The folder has to exist by the time the transfer starts, as the task creates it beforehand.
    EXPECT_TRUE(std::filesystem::is_directory(rig.updatesFolder()));
    EXPECT_EQ(rig.downloads.front().cookie, rig.host->cookie);
    EXPECT_EQ(rig.downloads.front().key, rig.key.publicKey()) << "the model's key, not the built-in one";

    // Progress reaches the model through the main executor.
    rig.downloads.front().progress({MacDownloadProgress::Stage::downloading, 1024, 4096, 512.0});
    EXPECT_FALSE(rig.model->progress()) << "posted, not stored on the download's thread";
    rig.settle();
    ASSERT_TRUE(rig.model->progress());
    EXPECT_EQ(rig.model->progress()->received, 1024);

    // Both answers must be in place before the download finishes, because finishDownload() lets
    // the task run on through install and commit.
    rig.core->script(Command::install, prepared());
    rig.core->script(Command::commitUpdate, prepared());
    const auto file = rig.finishDownload();

    ASSERT_EQ(rig.host->freshAsked.size(), 1u);
    EXPECT_EQ(rig.host->stops, 1);
    EXPECT_EQ(rig.updaters, 1);
    EXPECT_EQ(rig.core->lastCore, rig.bundle / "Contents/Helpers/TovekCore");
    EXPECT_EQ(rig.core->lastAuthorizationTimeout, 90);
    // Two commands exactly, install before commit; the assertion also guards the indexing below.
    ASSERT_EQ(rig.core->sent.size(), 2u);
    EXPECT_EQ(rig.core->sent[0].command, Command::install);
    ASSERT_TRUE(rig.core->sent[0].update);
    EXPECT_EQ(rig.core->sent[0].update->archive, file.string());
    EXPECT_EQ(rig.core->sent[0].update->release.at("signature").as_string(), "the fresh one");
    EXPECT_EQ(rig.core->sent[1].command, Command::commitUpdate);
    EXPECT_EQ(rig.core->closes, 1);

    // The first recorded text belongs to the finished archive: starting the transfer and its
    // progress reports write no status.
    EXPECT_EQ(statuses, (std::vector<std::string>{std::string(MacUpdateModel::downloadedText),
                                                  std::string(MacUpdateModel::preparingText),
                                                  std::string(MacUpdateModel::installingText)}));
    EXPECT_TRUE(rig.model->restartPending());
    EXPECT_FALSE(rig.model->showDialog());
    EXPECT_TRUE(rig.model->busy()) << "until the application exits";
    EXPECT_FALSE(rig.model->canCancel());
    // The path is not kept as verified here, since the archive has gone to the core. It stays set
    // when the application runs from elsewhere.
    EXPECT_FALSE(rig.model->verified());

    // Nothing starts any more.
    const int fetches = rig.fetches;
    // A check, a snooze, a download and a cancel are each tried against the pending restart. The
    // fetch count was saved first because the offer may already have added to it.
    rig.check(true);
    rig.model->snooze();
    rig.model->download(rig.host);
    rig.model->cancel();
    rig.settle();
    EXPECT_EQ(rig.fetches, fetches);
    EXPECT_TRUE(rig.downloads.empty());
    EXPECT_EQ(rig.model->status(), MacUpdateModel::installingText);
    EXPECT_TRUE(rig.model->busy());
}

// Not running from the install location: no core, the archive is offered in the file manager.
TEST(MacUpdateInstall, ElsewhereKeepsTheVerifiedArchive) {
    UpdateRig rig;
    rig.runFrom("/home/user/build/托维.app");
    rig.offer();
    rig.model->download(rig.host);
    rig.settle();
    const auto file = rig.finishDownload();
    EXPECT_EQ(rig.model->verified(), file);
    EXPECT_EQ(rig.model->status(), MacUpdateModel::downloadedText);
    EXPECT_FALSE(rig.model->busy());
    EXPECT_TRUE(rig.model->showDialog());
    EXPECT_EQ(rig.updaters, 0);
    // This branch ends at the verified archive, so the host is never asked for a fresh release.
    EXPECT_TRUE(rig.host->freshAsked.empty());

    // The same path written another way is the install location.
    UpdateRig lexical;
    // Dropping "." and "bin/.." leaves /opt/tovek/托维.app. A plain text comparison would miss the
    // match and merely keep the archive instead of installing it.
    lexical.runFrom("/opt/tovek/./bin/../托维.app");
    lexical.offer();
    lexical.model->download(lexical.host);
    lexical.settle();
    lexical.core->script(Command::install, prepared());
    lexical.core->script(Command::commitUpdate, prepared());
    lexical.finishDownload();
    EXPECT_EQ(lexical.updaters, 1);
    EXPECT_TRUE(lexical.model->restartPending());
}

// Every failure of the task ends in the failure text with the dialog still open and the offer available again;
// a failed installation closes its client and leaves nothing verified.
TEST(MacUpdateInstall, FailuresLeaveTheOfferAndTheRunningApplication) {
    // `updaters` serves twice: it is the number of clients created and also the number of closes
    // expected. `archiveStays` is read just for rows whose download ends with an archive.
    struct Row {
        const char* name;
        std::function<void(UpdateRig&)> script;
        bool downloaded;  // the download ends with an archive
        int updaters;
        bool archiveStays;
    };
    const std::vector<Row> rows = {
        {"no home for the downloads", [](UpdateRig& r) { r.hasHome = false; }, false, 0, false},
        {"the release changed",
         [](UpdateRig& r) {
             r.host->fresh = [](const MacUpdateRelease&) -> MacUpdateRelease {
                 throw GuardError::server(code::UPDATE_CHANGED);
             };
         },
         true, 0, true},
        {"the core cannot be launched",
         [](UpdateRig& r) { r.core->launchFailures.push_back(std::make_exception_ptr(MacError::timeout())); }, true, 1,
         true},
        {"the core reports an error",
         [](UpdateRig& r) { r.core->script(Command::install, prepared(true, "ZIP_ENTRY")); }, true, 1, true},
        {"the core does not report it prepared",
         [](UpdateRig& r) { r.core->script(Command::install, prepared(false)); }, true, 1, true},
        {"the commit is not confirmed",
         [](UpdateRig& r) {
             r.core->script(Command::install, prepared());
             r.core->script(Command::commitUpdate, prepared(false));
         },
         true, 1, true},
        {"the commit request fails",
         [](UpdateRig& r) {
             r.core->script(Command::install, prepared());
             r.core->script(Command::commitUpdate, controllertest::gone());
         },
         true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        rig.offer();
        row.script(rig);
        rig.model->download(rig.host);
        rig.settle();
        std::filesystem::path file;
        if (row.downloaded) {
            ASSERT_EQ(rig.downloads.size(), 1u);
            file = rig.finishDownload();
        } else {
            EXPECT_TRUE(rig.downloads.empty());
        }
        EXPECT_EQ(rig.model->status(), failed);
        EXPECT_FALSE(rig.model->busy());
        // The rows that fail in the commit have passed through the phase where cancelling is off,
        // so the failure path must switch it back on.
        EXPECT_TRUE(rig.model->canCancel());
        EXPECT_TRUE(rig.model->showDialog());
        EXPECT_TRUE(rig.model->release());
        // The archive may still be on disk, yet it is not presented as verified after a failed
        // installation.
        EXPECT_FALSE(rig.model->verified());
        EXPECT_FALSE(rig.model->restartPending());
        EXPECT_EQ(rig.updaters, row.updaters);
        EXPECT_EQ(rig.core->closes, row.updaters) << "a started client is closed";
        if (row.downloaded) {
            EXPECT_EQ(std::filesystem::exists(file), row.archiveStays);
        }
    }
}

// Download failures: a cancellation of the transfer shows the cancelled text, others the failure text.
TEST(MacUpdateInstall, DownloadFailuresAndTheirTexts) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::string status;
    };
    const std::vector<Row> rows = {
        {"wrong length", std::make_exception_ptr(MacError::system("UPDATE_LENGTH")), failed},
        {"wrong digest", std::make_exception_ptr(MacError::system("UPDATE_HASH")), failed},
        {"transfer cancelled", std::make_exception_ptr(rt::CancellationError{}), cancelled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        rig.offer();
        rig.model->download(rig.host);
        rig.settle();
        // Gives the model a report to hold, so the check after the failure has something to find.
        // A failure keeps it, whereas cancel() clears it.
        rig.downloads.front().progress({MacDownloadProgress::Stage::downloading, 10, 4096, 1.0});
        rig.settle();
        rig.failDownload(row.error);
        EXPECT_EQ(rig.model->status(), row.status);
        EXPECT_FALSE(rig.model->busy());
        EXPECT_TRUE(rig.model->progress()) << "the last report stays after a failure";
        EXPECT_EQ(rig.updaters, 0);
    }
}

// cancel() in each phase: before the commit it wins, clears busy and progress and the stale task writes nothing
// more; in the commit phase it does nothing.
TEST(MacUpdateInstall, CancelInEachPhase) {
    enum class Phase { idle, downloading, downloadedLate, preparing, committing };
    struct Row {
        const char* name;
        Phase phase;
    };
    const std::vector<Row> rows = {
        {"nothing running", Phase::idle},
        {"downloading", Phase::downloading},
        {"the archive arrives after the cancel", Phase::downloadedLate},
        {"preparing the installation", Phase::preparing},
        {"committing", Phase::committing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        rig.offer();
        // A stubborn transfer ignores its cancellation and still delivers a file, which is how an
        // archive can arrive after the cancel.
        rig.stubbornDownload = row.phase == Phase::downloadedLate;
        if (row.phase != Phase::idle) {
            rig.model->download(rig.host);
            rig.settle();
            rig.downloads.front().progress({MacDownloadProgress::Stage::downloading, 10, 4096, 1.0});
            rig.settle();
        }
        std::filesystem::path file;
        if (row.phase == Phase::preparing || row.phase == Phase::committing) {
            // A held answer parks the task inside that command. Holding install stops it while
            // preparing; answering install and holding the commit stops it one step later.
            rig.core->script(Command::install, row.phase == Phase::preparing ? controllertest::held() : prepared());
            if (row.phase == Phase::committing) rig.core->script(Command::commitUpdate, controllertest::held());
            file = rig.finishDownload();
            // Proves that a core request is outstanding, so the cancel below really hits the
            // intended phase.
            ASSERT_EQ(rig.core->inFlight(), 1u);
        }
        rig.model->cancel();
        rig.settle();
        if (row.phase == Phase::committing) {
            EXPECT_EQ(rig.model->status(), MacUpdateModel::installingText) << "the commit cannot be cancelled";
            EXPECT_TRUE(rig.model->busy());
            EXPECT_FALSE(rig.model->canCancel());
            // The held commit is now answered, and the task completes as if cancel() had never
            // been called.
            rig.core->release(prepared());
            rig.settle();
            EXPECT_TRUE(rig.model->restartPending());
            continue;
        }
        // This holds for the idle row too: cancel() writes its text even when no task is running.
        EXPECT_EQ(rig.model->status(), cancelled);
        EXPECT_FALSE(rig.model->busy());
        EXPECT_FALSE(rig.model->progress());
        EXPECT_TRUE(rig.model->canCancel());
        EXPECT_TRUE(rig.model->showDialog());
        if (row.phase == Phase::downloading) {
            ASSERT_EQ(rig.downloads.size(), 1u);
            // resume() returns false because the cancellation has already completed this answer,
            // so a late file has nobody waiting for it.
            EXPECT_FALSE(rig.downloads.front().answer.resume("/late.zip")) << "the transfer ended with the task";
            rig.downloads.clear();
        }
        if (row.phase == Phase::downloadedLate) {
            EXPECT_TRUE(rig.archives().empty()) << "the archive that came too late is deleted";
            EXPECT_EQ(rig.updaters, 0);
        }
        if (row.phase == Phase::preparing) {
            // Two closes for one client, so closing has to tolerate being repeated.
            EXPECT_EQ(rig.core->closes, 2) << "cancel() closes it, and so does the failed installation";
            // The commit is the step that cannot be taken back; a task cancelled during install
            // must not reach it.
            EXPECT_EQ(rig.core->count(Command::commitUpdate), 0u);
        }
        EXPECT_EQ(rig.model->status(), cancelled) << "the stale task wrote nothing";
        EXPECT_FALSE(rig.model->restartPending());
    }
}

// A cancelled download's late steps do not touch a newer one: its archive is deleted, its progress dropped, and
// it neither clears busy nor writes a status.
TEST(MacUpdateInstall, AStaleTaskLeavesTheNewerOneAlone) {
    UpdateRig rig;
    // Outside the install location a finished download ends at the verified archive, so no core
    // needs scripting here.
    rig.runFrom("/home/user/托维.app");
    rig.offer();
    rig.stubbornDownload = true;
    rig.model->download(rig.host);
    rig.settle();
    // The first transfer does not notice its cancellation: it keeps reporting and hands a file over.
    updatetest::DownloadCall stale = std::move(rig.downloads.front());
    // The first call was moved out and its entry removed, so front() refers to the newer transfer
    // from here on.
    rig.downloads.pop_front();
    rig.model->cancel();
    // Started with no settle() after the cancel, so the old task has not yet unwound when the new
    // one sets busy. Its late cleanup then runs while the newer task owns the model.
    rig.model->download(rig.host);
    rig.settle();
    ASSERT_EQ(rig.downloads.size(), 1u);
    EXPECT_TRUE(rig.model->busy()) << "the stale task did not clear the newer one's busy";
    // The text comes from cancel() itself; the new download has not replaced it.
    EXPECT_EQ(rig.model->status(), cancelled);
    EXPECT_TRUE(rig.archives().empty()) << "the stale archive is deleted";

    // Reports 4000 bytes through the old callback and then 5 through the new one. The two numbers
    // differ so that the stored value shows which transfer was accepted.
    stale.progress({MacDownloadProgress::Stage::downloading, 4000, 4096, 9.0});
    rig.settle();
    EXPECT_FALSE(rig.model->progress()) << "an older transfer's report";
    rig.downloads.front().progress({MacDownloadProgress::Stage::downloading, 5, 4096, 1.0});
    rig.settle();
    ASSERT_TRUE(rig.model->progress());
    EXPECT_EQ(rig.model->progress()->received, 5);

    rig.stubbornDownload = false;
    const auto file = rig.finishDownload();
    // The newer task still completes normally, with its own file as the verified one, after the
    // older task's steps were discarded.
    EXPECT_EQ(rig.model->verified(), file);
    EXPECT_FALSE(rig.model->busy());
}

}  // namespace
}  // namespace tovek
