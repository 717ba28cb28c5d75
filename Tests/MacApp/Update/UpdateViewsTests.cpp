// What the update dialog and the settings row show in each phase of the model, the numbers of the progress lines
// at their edges, the dismissal that quits only after a commit, and the two ways of showing a download.

#include <cmath>
#include <limits>

#include "MacApp/Update/UpdateViews.hpp"
#include "UpdateRig.hpp"

namespace tovek {
namespace {

using updatetest::prepared;
using updatetest::UpdateRig;
using Buttons = UpdateDialogContent::Buttons;
using Command = CoreRequest::Command;

// The views per phase: the button row, whether it can be closed, the lines shown, and the settings row.
TEST(UpdateViews, EachPhaseShowsItsButtonsAndLines) {
    // Each row drives a new rig into one phase and lists only what differs there. The checks that
    // follow directly from the button row, such as dismissable, are derived in the loop.
    struct Row {
        const char* name;
        std::function<void(UpdateRig&)> reach;
        Buttons buttons;
        bool cancelEnabled;
        bool progressLines;
        std::string status;  // also the settings row's footnote when not empty
    };
    // One report of 1024 out of 4096 bytes at speed 0 feeds all the progress lines checked below.
    // It needs a download already waiting, since front() on an empty queue is undefined.
    auto progress = [](UpdateRig& r) {
        r.downloads.front().progress({MacDownloadProgress::Stage::downloading, 1024, 4096, 0});
        r.settle();
    };
    auto downloading = [progress](UpdateRig& r) {
        r.offer();
        r.model->download(r.host);
        r.settle();
        progress(r);
    };
    // The rig's manifests are versioned "9.0." plus their code, and offer() uses the code after
    // this build's by default, so this is the text that follows the prefix.
    const std::string offer = std::string(MacUpdateModel::offerPrefix) + "9.0." + std::to_string(MacBuild::code + 1);
    const std::vector<Row> rows = {
        {"idle", [](UpdateRig&) {}, Buttons::offer, true, false, ""},
        {"offering", [](UpdateRig& r) { r.offer(); }, Buttons::offer, true, false, offer},
        {"downloading", downloading, Buttons::cancel, true, true, offer},
        {"committing",
         [downloading](UpdateRig& r) {
             downloading(r);
             r.core->script(Command::install, prepared());
             // A held commit never answers by itself, which keeps the model in the committing
             // phase while the views are read. That is the one row where the cancel button shows
             // but is disabled.
             r.core->script(Command::commitUpdate, controllertest::held());
             r.finishDownload();
         },
         Buttons::cancel, false, true, std::string(MacUpdateModel::installingText)},
        {"downloaded elsewhere",
         [downloading](UpdateRig& r) {
             // runFrom builds a new model, so it has to precede the offer and the download; one
             // made earlier would stay with the model it replaced.
             r.runFrom("/home/user/托维.app");
             downloading(r);
             r.finishDownload();
         },
         Buttons::downloaded, true, true, std::string(MacUpdateModel::downloadedText)},
        {"after a failure: the last report stays",
         [downloading](UpdateRig& r) {
             downloading(r);
             r.failDownload(std::make_exception_ptr(std::runtime_error("reset")));
         },
         Buttons::offer, true, true, std::string(MacUpdateModel::failedText)},
        {"after a cancel: no progress",
         [downloading](UpdateRig& r) {
             downloading(r);
             r.model->cancel();
         },
         Buttons::offer, true, false, std::string(MacUpdateModel::cancelledText)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        // The last settle() is needed by steps that do not settle themselves, such as the cancel,
        // whose task still has to unwind before the contents are taken.
        row.reach(rig);
        rig.settle();
        const auto dialog = UpdateDialogContent::of(*rig.model);
        const auto settings = UpdateSettingsRowContent::of(*rig.model);
        // The cancel row marks a running update. While it shows, the dialog cannot be closed and
        // the settings button is disabled with its checking label, so all three expectations hang
        // on this one flag.
        const bool busy = row.buttons == Buttons::cancel;
        EXPECT_EQ(dialog.title, "托维有新版本");
        EXPECT_EQ(dialog.buttons, row.buttons);
        EXPECT_EQ(dialog.cancelEnabled, row.cancelEnabled);
        EXPECT_EQ(dialog.dismissable, !busy);
        // Only the idle row has no release and thus no version. The check goes by the row's name,
        // so renaming "idle" in the table would break it.
        EXPECT_EQ(dialog.version.has_value(), std::string(row.name) != "idle");
        EXPECT_EQ(dialog.stage.has_value(), row.progressLines);
        EXPECT_EQ(dialog.amounts.has_value(), row.progressLines);
        if (row.progressLines) {
            // The texts are the same in each row with progress lines because they come from the
            // last report, which outlives the transfer: 1024 * 100 / 4096 = 25, and the two
            // amounts are 1 KiB and 4 KiB.
            EXPECT_EQ(*dialog.stage, "正在下载…");
            EXPECT_EQ(*dialog.amounts, "25% · 1 KiB / 4 KiB");
            EXPECT_EQ(dialog.progressValue, 1024);
            EXPECT_EQ(dialog.progressTotal, 4096);
        }
        EXPECT_FALSE(dialog.speed) << "a speed of 0 shows no line";
        EXPECT_EQ(dialog.status.value_or(""), row.status);
        EXPECT_EQ(settings.title, "软件更新");
        EXPECT_EQ(settings.button, busy ? "正在检测…" : "检测更新");
        EXPECT_EQ(settings.buttonEnabled, !busy);
        // The settings row repeats the dialog's status; with no status it falls back to naming the
        // installed version.
        EXPECT_EQ(settings.footnote, row.status.empty() ? "当前版本 " + std::string(MacBuild::version) : row.status);
        // Ends the commit that the committing row left held, now that both contents have been
        // read.
        rig.core->abandonHeld();
    }
}

// The percentage and the speed at their edges: clamped in double before they become integers.
TEST(UpdateViews, NumbersAreClampedBeforeConversion) {
    // A total of 0 counts as complete, whatever was received, which also avoids the division.
    // Otherwise the share is held within 0 to 100: 4097 of 4096 gives 100, -1 gives 0, and 1 of 3
    // gives 33. The largest 64-bit count times 100 would overflow in integer arithmetic.
    struct Percent {
        std::int64_t received, total;
        int expected;
    };
    const std::vector<Percent> percents = {
        {1024, 4096, 25}, {1, 3, 33},  {4096, 4096, 100}, {4097, 4096, 100},
        {0, 0, 100},      {5, 0, 100}, {-1, 4096, 0},     {std::numeric_limits<std::int64_t>::max(), 1, 100},
    };
    for (const auto& row : percents) {
        SCOPED_TRACE(std::to_string(row.received) + "/" + std::to_string(row.total));
        EXPECT_EQ(updatePercent(row.received, row.total), row.expected);
    }
    struct Speed {
        double speed;
        std::optional<std::string> expected;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // Zero, negative and NaN speeds give no text at all. Below 1 KiB the fraction is cut off, so
    // 512.9 reads 512; above it one decimal is kept, 1536 / 1024 = 1.5. Infinity ends at the top
    // of the signed 64-bit range, about 2^63 bytes, and 2^63 / 2^60 = 8 EiB.
    const std::vector<Speed> speeds = {
        {0, std::nullopt},     {-5, std::nullopt},  {std::nan(""), std::nullopt},
        {512.9, "512 字节/s"}, {1536, "1.5 KiB/s"}, {infinity, "8 EiB/s"},
    };
    for (const auto& row : speeds) {
        SCOPED_TRACE(row.speed);
        EXPECT_EQ(updateSpeedText(row.speed), row.expected);
    }
}

// Only a dismissal after a committed update quits, and only once.
TEST(UpdateViews, DismissalQuitsOnceAfterACommit) {
    UpdateRig rig;
    int quits = 0;
    auto quit = [&quits] { ++quits; };
    rig.offer();
    // An offer is open but nothing has been committed, so this dismissal must not quit. It also
    // has to leave the release in place, since the download below relies on it.
    updateDialogDismissed(*rig.model, quit);
    EXPECT_EQ(quits, 0);
    rig.model->download(rig.host);
    rig.settle();
    rig.core->script(Command::install, prepared());
    rig.core->script(Command::commitUpdate, prepared());
    rig.finishDownload();
    // Asserted, because without a pending restart the two dismissals below would prove nothing.
    ASSERT_TRUE(rig.model->restartPending());
    updateDialogDismissed(*rig.model, quit);
    updateDialogDismissed(*rig.model, quit);
    EXPECT_EQ(quits, 1);
    // Clearing the flag on the first dismissal is what keeps the second from quitting again.
    EXPECT_FALSE(rig.model->restartPending());
}

// The file manager is asked to show the file; without one the folder is opened with xdg-open.
TEST(UpdateViews, RevealAsksTheFileManagerElseOpensTheFolder) {
    // The path mixes characters that a URI has to escape: two Chinese characters, a space and a
    // percent sign.
    const std::filesystem::path file = "/home/user/.local/share/TovekNativeMac/updates/托维 x/a%.zip";
    // The first callback's return value chooses the way: true ends the matter, false falls back to
    // opening the folder.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "a file manager" : "none");
        std::vector<std::string> asked;
        std::vector<std::pair<std::string, std::vector<std::string>>> opened;
        FileReveal reveal{[&](const std::string& uri) {
                              asked.push_back(uri);
                              return answered;
                          },
                          [&](const std::string& program, const std::vector<std::string>& arguments) {
                              opened.emplace_back(program, arguments);
                              return true;
                          }};
        revealInFileManager(file, reveal);
        // The file manager gets a URI. Each UTF-8 byte outside ASCII is escaped, so the two
        // characters become six escapes, the space becomes %20 and the percent sign %25, while the
        // slashes stay.
        EXPECT_EQ(asked, std::vector<std::string>{"file:///home/user/.local/share/TovekNativeMac/updates/"
                                                  "%E6%89%98%E7%BB%B4%20x/a%25.zip"});
        if (answered) {
            EXPECT_TRUE(opened.empty());
        } else {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].first, "xdg-open");
            // The fallback passes the parent folder as a plain path, not a URI, and as a single
            // argument, so its space and Chinese characters need no escaping.
            EXPECT_EQ(opened[0].second,
                      std::vector<std::string>{"/home/user/.local/share/TovekNativeMac/updates/托维 x"});
        }
    }
}

}  // namespace
}  // namespace tovek
