// The installer's parts that need no root: the atomic exchange, the swap with its undo, the extraction with
// libarchive over archives of Python's zipfile, and the wait, swap, relaunch and backup clean-up of a prepared
// update on a manual clock with a scripted relaunch command.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <clocale>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CNative/PathSwap.h"
#include "GuardDomain/Build/MacStorage.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Update/UpdateFixtures.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the file byte for byte. A file that cannot be opened yields an empty string rather than an
// error, so a comparison with expected text fails on its own.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder holding one marker file, so an exchange shows which folder is where.
void markedFolder(const fs::path& folder, const std::string& marker) { fixtures::writeText(folder / "marker", marker); }
// A missing marker reads as "", the same as an empty one, so a check that a folder is gone has to
// ask the file system instead.
std::string markerOf(const fs::path& folder) { return readText(folder / "marker"); }

TEST(PathSwap, ExchangesTwoFoldersOrChangesNothing) {
    fixtures::ScratchFolder scratch("tv-swap-");
    const fs::path a = scratch.path / "a", b = scratch.path / "b";
    markedFolder(a, "A");
    markedFolder(b, "B");
    // Returns 0 on success. The paths stay where they are and the contents trade places, so each
    // marker is afterwards found under the other name.
    ASSERT_EQ(tv_swap_paths(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(markerOf(a), "B");
    EXPECT_EQ(markerOf(b), "A");

    const fs::path missing = scratch.path / "missing";
    // Cleared first, so that the ENOENT checked below must have been set by this call and cannot
    // be left over from an earlier one.
    errno = 0;
    EXPECT_NE(tv_swap_paths(a.c_str(), missing.c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(markerOf(a), "B") << "nothing moved";
    EXPECT_FALSE(fs::exists(missing));
    // A null path is answered with a failure code like other bad input; the call has to survive
    // it.
    EXPECT_NE(tv_swap_paths(nullptr, b.c_str()), 0);
}

TEST(AppSwap, ReplacesAndUndoesAFailedMove) {
    fixtures::ScratchFolder scratch("tv-swap-");
    const fs::path installed = scratch.path / "托维.app", staged = scratch.path / "stage" / "托维.app",
                   backup = scratch.path / "previous-1.app";
    // Rebuilds the starting state before a case: "old" installed, "new" staged, no backup. The
    // whole stage folder goes, because a successful swap leaves the staged path empty and a failed
    // undo leaves the old bundle there.
    auto reset = [&] {
        fs::remove_all(scratch.path / "stage");
        fs::remove_all(installed);
        fs::remove_all(backup);
        markedFolder(installed, "old");
        markedFolder(staged, "new");
    };
    // Stands in for the move of the old bundle to the backup path, the step that follows the
    // exchange. Throwing here leaves the two bundles already exchanged, which is the state the
    // undo has to reverse.
    const AppSwap::Operation failing = [](const fs::path&, const fs::path&) { throw MacError::system("TEST_MOVE"); };
    int exchanges = 0;
    // Lets the first exchange happen for real and throws on the second, which is the undo. With
    // the failing move the sequence is exchange, TEST_MOVE, undo, TEST_UNDO, so the installed path
    // ends with "new" and the staged path with "old".
    const AppSwap::Operation counted = [&](const fs::path& a, const fs::path& b) {
        if (++exchanges == 2) {
            throw MacError::system("TEST_UNDO");
        }
        AppSwap::exchange(a, b);
    };
    // One call with its expected error code and the marker expected at the three paths. "none" as
    // the code means that the call threw nothing.
    struct Case {
        std::string what;
        std::function<void()> call;
        std::string code;
        std::string atInstalled;  // the marker found at each path afterwards ("" when nothing is there)
        std::string atStaged;
        std::string atBackup;
    };
    // On success the exchange puts the old bundle at the staged path and the move takes it on to
    // the backup, so the staged path ends empty. Path errors are refused before the exchange and
    // leave "old" and "new" in place. The repeated path is spelled with an extra "." piece, so
    // comparing the raw text would not recognise it as the installed one.
    const std::vector<Case> cases = {
        {"the default operations", [&] { AppSwap::replace(installed, staged, backup); }, "none", "new", "", "old"},
        {"a backup that exists",
         [&] {
             // The reset has just removed the backup, so the case puts one there itself. Its
             // marker "taken" must survive, which shows that an existing backup is not
             // overwritten.
             markedFolder(backup, "taken");
             AppSwap::replace(installed, staged, backup);
         },
         "UPDATE_SWAP_PATH", "old", "new", "taken"},
        {"one path twice", [&] { AppSwap::replace(installed, installed.parent_path() / "." / "托维.app", backup); },
         "UPDATE_SWAP_PATH", "old", "new", ""},
        {"a folder path", [&] { AppSwap::replace(installed, staged, scratch.path / "x/"); }, "UPDATE_SWAP_PATH", "old",
         "new", ""},
        {"a staged bundle that is missing",
         [&] { AppSwap::replace(installed, scratch.path / "stage" / "none", backup); }, "UPDATE_ATOMIC_SWAP", "old",
         "new", ""},
        {"a failed move is undone", [&] { AppSwap::replace(installed, staged, backup, AppSwap::exchange, failing); },
         "TEST_MOVE", "old", "new", ""},
        {"a failed undo is the error",
         [&] {
             // The lambda shares this counter by reference. Starting from 0 makes the first call
             // the swap and the second the undo.
             exchanges = 0;
             AppSwap::replace(installed, staged, backup, counted, failing);
         },
         "TEST_UNDO", "new", "old", ""},
    };
    for (const Case& c : cases) {
        reset();
        EXPECT_EQ(fixtures::macErrorCode(c.call), c.code) << c.what;
        auto at = [](const fs::path& folder) { return fs::exists(folder / "marker") ? markerOf(folder) : ""; };
        EXPECT_EQ(at(installed), c.atInstalled) << c.what;
        EXPECT_EQ(at(staged), c.atStaged) << c.what;
        EXPECT_EQ(at(backup), c.atBackup) << c.what;
    }
}

// A bundle tree below "<root>/托維.app" and its archive, made by Python's zipfile.
class ExtractionTest : public testing::Test {
protected:
    // The paths below are built from this folder in their initialisers, and members are
    // initialised in declaration order, so it has to stay first.
    fixtures::ScratchFolder scratch{"tv-extract-"};
    fs::path tree = scratch.path / "tree";
    fs::path archive = scratch.path / "update.zip";
    fs::path into = scratch.path / "extract";
    fs::path bundle = tree / "托维.app";

    void SetUp() override {
        // The root core runs in the C locale, where libarchive refuses to convert these names by default.
        std::setlocale(LC_ALL, "C");
        fixtures::writeInfo(bundle, {});
        // Long and highly compressible: the archive stays small, while the data inflates far
        // beyond the 1,000 bytes that a later test declares for it.
        fixtures::writeText(bundle / layout::bundleApplication, std::string(200'000, 'a'));
        fixtures::writeText(bundle / layout::bundleCore, "core");
        fixtures::writeText(bundle / "Contents/Resources/说明.txt", "资源");
        // Set before zipping so that the mode travels in the archive and can be compared after
        // extraction.
        fs::permissions(bundle / layout::bundleApplication, fs::perms(0755));
        fs::create_directory(into);
    }

    // Returns the checked list for the archive as it is on disk now. Extraction compares the
    // archive with this list, so a test that changes the archive must inspect it again.
    std::vector<UpdateZip::Entry> zipped() {
        fixtures::zipTree(tree, archive);
        return UpdateZip::inspect(archive);
    }

    // Gives the error code of one extraction, or "none". The default deadline is worked out anew
    // at each call, 60 seconds ahead on the real steady clock, and the default null means that
    // there is no cancel flag.
    std::string extractCode(const std::vector<UpdateZip::Entry>& entries,
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 60s,
                            const rt::CancelFlag* cancel = nullptr) {
        return fixtures::macErrorCode([&] { MacUpdateInstaller::extract(archive, into, entries, deadline, cancel); });
    }
};

TEST_F(ExtractionTest, ExtractsChineseNamesUnderTheCLocaleWithTheirModes) {
    const auto entries = zipped();
    EXPECT_EQ(extractCode(entries), "none");
    const fs::path out = into / "托维.app";
    EXPECT_EQ(readText(out / layout::bundleApplication), std::string(200'000, 'a'));
    EXPECT_EQ(readText(out / "Contents/Resources/说明.txt"), "资源");
    struct stat status {};
    ASSERT_EQ(::stat((out / layout::bundleApplication).c_str(), &status), 0);
    // The mask drops the file type and keeps the set-id and sticky bits, so an unexpected special
    // bit would fail the comparison as well.
    EXPECT_EQ(status.st_mode & 07777, 0755);
    // With a null second argument setlocale just reports the current locale. Extraction has to
    // handle the names without switching the locale for the whole process.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process's locale is left alone";
    EXPECT_FALSE(fs::exists(fs::current_path() / "托维.app")) << "nothing lands in the process's working folder";
}

TEST_F(ExtractionTest, StopsWhenWhatIsWrittenPassesWhatWasDeclaredOrChecked) {
    const std::string application = "托维.app/" + std::string(layout::bundleApplication);
    auto entries = zipped();
    // The central and the local header both declare 1,000 bytes; the data inflates to 200,000.
    ASSERT_EQ(fixtures::fixtureScript({"inflate", archive.string(), application, "1000"}), 0);
    // Inspection believes the headers, so it accepts the falsified size and the list agrees with
    // the archive. What remains to stop the extraction is the count of bytes actually written.
    const auto lying = UpdateZip::inspect(archive);
    EXPECT_EQ(extractCode(lying), "UPDATE_EXTRACT") << "an entry writes more than its declared size";

    fs::remove_all(into);
    fs::create_directory(into);
    // Zips the tree again, because the archive on disk still carries the falsified sizes.
    entries = zipped();
    // Three ways for list and archive to differ: a changed last name, an entry in the archive that
    // the list lacks, and a listed entry that the archive lacks. The third can be noticed only
    // once the archive has run out of entries.
    auto renamed = entries;
    renamed.back().name += "x";
    auto fewer = entries;
    fewer.pop_back();
    auto more = entries;
    more.push_back({"托维.app/extra", 1});
    for (const auto& list : {renamed, fewer, more}) {
        fs::remove_all(into);
        fs::create_directory(into);
        EXPECT_EQ(extractCode(list), "UPDATE_EXTRACT") << "entries differ from the checked list";
    }
    // The list matches the archive again, so the deadline, already one second past, is what fails.
    EXPECT_EQ(extractCode(entries, std::chrono::steady_clock::now() - 1s), "TIMEOUT");
    rt::CancelFlag cancel;
    // Cancelled before the call, with the deadline still a minute away, so the result has to be
    // the cancellation and not the timeout.
    cancel.cancel();
    EXPECT_EQ(extractCode(entries, std::chrono::steady_clock::now() + 60s, &cancel), "cancelled");
}

TEST(MacUpdateInstaller, InstallsOnlyForAUserAsRoot) {
    // Refused before the request is read: user id 0 always, any user when this process is not root.
    EXPECT_EQ(fixtures::macErrorCode([] { MacUpdateInstaller::prepare(MacInstallRequest(), 0); }),
              "UPDATE_INSTALL_LOCATION");
    // Skipped when the tests run as root, where user 1000 would pass this check and the call would
    // go on to the request.
    if (::geteuid() != 0) {
        EXPECT_EQ(fixtures::macErrorCode([] { MacUpdateInstaller::prepare(MacInstallRequest(), 1000); }),
                  "UPDATE_INSTALL_LOCATION");
    }
    EXPECT_EQ(MacUpdateInstaller::applicationURL, std::string(layout::prefix) + "/托维.app");
}

// A runner that records the relaunch and answers as told.
struct ScriptedRunner final : CommandRunning {
    // The relaunch may run on a thread of the runtime, so the record is guarded. The tests read
    // runs without the lock, but after the update task has ended.
    std::mutex lock;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    // The exit status given for the command; a nonzero value plays a failed relaunch.
    int code = 0;
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        std::lock_guard guard(lock);
        runs.emplace_back(path, arguments);
        return {code, ""};
    }
};

class PreparedUpdateTest : public testing::Test {
protected:
    // Declared before the runtime, which takes it as its time source. Sleeping tasks wake when a
    // test advances this clock, so ninety seconds pass without a real wait.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 1, .blockingThreads = 2, .timeSource = clock}};
    fixtures::ScratchFolder scratch{"tv-prepared-"};
    fs::path root = scratch.path / ".staging";
    fs::path stage = root / "stage-1";
    fs::path installed = scratch.path / "托维.app";
    // Lies inside the stage folder, so removing the stage also removes whatever the swap left
    // here. The backup lies beside the stage and outlives it.
    fs::path staged = stage / "extract" / "托维.app";
    fs::path backup = root / "previous-NEW.app";
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    int lock = -1;

    // Two tests call this again after deleting the scratch folder. It recreates the folders and
    // opens a new lock descriptor, since the earlier update object has closed the previous one.
    void SetUp() override {
        fs::create_directories(root);
        markedFolder(installed, "old");
        markedFolder(staged, "new");
        lock = ::open((root / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
    }

    // Hands the lock descriptor to the update, which closes it when destroyed. Call it once per
    // SetUp, or the next object would get a number that is no longer open.
    std::unique_ptr<PreparedMacUpdate> prepared() {
        auto update = std::make_unique<PreparedMacUpdate>(stage, installed, staged, backup, ::getuid(), lock);
        update->useRunner(runner);
        return update;
    }
};

TEST_F(PreparedUpdateTest, SwapsAtOnceForAGoneApplicationRelaunchesAndKeepsOneBackup) {
    // Four neighbours of the new backup, each testing one condition of the clean-up: our
    // identifier under a backup name, a foreign identifier, a symbolic link, and our identifier
    // under a name without the "previous-" prefix. Only the first may be deleted.
    fixtures::writeInfo(root / "previous-OLD.app", {});
    fixtures::writeInfo(root / "previous-OTHER.app", {.identifier = "com.example.other"});
    fs::create_directory_symlink(root / "previous-OLD.app", root / "previous-LINK.app");
    fixtures::writeInfo(root / "kept-OLD.app", {});
    {
        auto update = prepared();
        // The process id is this test's own and alive, but the start time 0 does not match it, so
        // the application counts as gone. The clock is not advanced here, so a sleep before the
        // swap would hang the test.
        rt::blockOn(runtime, update->applyAfterExit(::getpid(), 0));
        EXPECT_FALSE(update->retainsStage());
    }
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(backup), "old");
    EXPECT_FALSE(fs::exists(stage)) << "the staging folder goes with the object";
    EXPECT_FALSE(fs::exists(root / "previous-OLD.app")) << "an earlier backup of ours";
    EXPECT_TRUE(fs::exists(root / "previous-OTHER.app")) << "not ours";
    // Asks about the link itself. Its target has just been removed, so fs::exists would answer
    // false even though the link is still there.
    EXPECT_TRUE(fs::is_symlink(root / "previous-LINK.app")) << "a link is skipped";
    EXPECT_TRUE(fs::exists(root / "kept-OLD.app")) << "not a backup name";
    ASSERT_EQ(runner->runs.size(), 1u);
    const auto user = MacStorage::account(::getuid());
    ASSERT_TRUE(user);
    EXPECT_EQ(runner->runs[0].first, "/usr/bin/systemd-run");
    EXPECT_EQ(runner->runs[0].second,
              (std::vector<std::string>{"--user", "--machine=" + user->name + "@.host", "--collect",
                                        (installed / "Contents/MacOS/TovekMac").string(), "--updated"}));
    EXPECT_EQ(::fcntl(lock, F_GETFD), -1) << "the lock's descriptor is closed";
}

TEST_F(PreparedUpdateTest, WaitsForTheApplicationAndGivesUpAfterNinetySeconds) {
    platform::ChildProcess child({.executable = "/bin/sleep", .arguments = {"600"}});
    child.start();
    std::uint64_t birth = 0;
    // A start time of 0 means that none could be read yet. Passing 0 on would make the running
    // child look like an application that has already gone.
    while (birth == 0) {
        birth = tv_process_start(child.pid());
    }
    {
        auto update = prepared();
        auto waiting = rt::spawn(runtime.executor(), update->applyAfterExit(child.pid(), birth));
        for (int polls = 0; polls < 3; ++polls) {
            // Advancing before the task sleeps would wake nobody and the poll would be lost, so
            // each round first waits for the sleeper.
            ASSERT_TRUE(clock->waitForSleepers(1));
            clock->advance(PreparedMacUpdate::exitPoll);
        }
        EXPECT_FALSE(waiting.isFinished());
        // The poll the last advance woke has looked and sleeps again: only then may the application exit, or that
        // poll itself would see it gone and swap with no sleeper left for the advance below.
        ASSERT_TRUE(clock->waitForSleepers(1));
        // The application exits: the next poll swaps.
        child.kill();
        // A killed child keeps its process id until it is reaped. Reaping before the clock moves
        // ensures that the next poll finds no such process.
        while (!child.reap()) {
            ::usleep(1000);
        }
        ASSERT_TRUE(clock->waitForSleepers(1));
        clock->advance(PreparedMacUpdate::exitPoll);
        EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, waiting.value()); }), "none");
        EXPECT_EQ(markerOf(installed), "new");
    }

    // Second half: the same setup from scratch, with an application that does not exit.
    fs::remove_all(scratch.path);
    SetUp();
    runner->runs.clear();
    platform::ChildProcess stays({.executable = "/bin/sleep", .arguments = {"600"}});
    stays.start();
    birth = 0;
    while (birth == 0) {
        birth = tv_process_start(stays.pid());
    }
    auto update = prepared();
    auto waiting = rt::spawn(runtime.executor(), update->applyAfterExit(stays.pid(), birth));
    // Bounded to one second of steps beyond the limit, so the loop ends even if the task does not
    // give up.
    for (auto waited = 0ms; !waiting.isFinished() && waited <= PreparedMacUpdate::exitLimit + 1s;
         waited += PreparedMacUpdate::exitPoll) {
        // The task may finish between the loop's check and this wait, leaving no sleeper. The
        // short real-time limit lets the loop come round and see that.
        if (clock->waitForSleepers(1, 200ms)) {
            clock->advance(PreparedMacUpdate::exitPoll);
        }
    }
    EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, waiting.value()); }), "UPDATE_APP_DID_NOT_EXIT");
    EXPECT_EQ(markerOf(installed), "old") << "the installed bundle is untouched";
    EXPECT_TRUE(runner->runs.empty());
    stays.kill();
    stays.reap();
    // Giving up before the swap does not retain the stage, so destroying the update removes it.
    update.reset();
    EXPECT_FALSE(fs::exists(stage));
}

TEST_F(PreparedUpdateTest, AFailedRelaunchKeepsTheSwapAndAFailedSwapKeepsTheStage) {
    // The swap comes before the relaunch, so this failure is reported but not undone: the new
    // bundle stays installed and the old one stays as the backup.
    runner->code = 1;
    {
        auto update = prepared();
        EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, update->applyAfterExit(::getpid(), 0)); }),
                  "UPDATE_RELAUNCH");
    }
    EXPECT_EQ(markerOf(installed), "new");
    EXPECT_EQ(markerOf(backup), "old");

    fs::remove_all(scratch.path);
    SetUp();
    // An existing backup makes the swap refuse its paths before anything moves, so the runner's
    // failing status plays no part.
    markedFolder(backup, "taken");
    {
        auto update = prepared();
        EXPECT_EQ(fixtures::macErrorCode([&] { rt::blockOn(runtime, update->applyAfterExit(::getpid(), 0)); }),
                  "UPDATE_SWAP_PATH");
        // Read while the object lives; the checks after the block show that its destructor then
        // leaves the staged bundle alone.
        EXPECT_TRUE(update->retainsStage());
    }
    EXPECT_EQ(markerOf(installed), "old");
    EXPECT_EQ(markerOf(staged), "new") << "the stage survives a failed swap";
}

}  // namespace
