// The update check on a manual clock: when a check goes ahead at all (busy, dialog, snooze, the 300 s spacing),
// which release it offers, and how one manifest that does not verify blocks the whole list.

#include "UpdateRig.hpp"

namespace tovek {
namespace {

using updatetest::UpdateRig;
using namespace std::chrono_literals;

// Table-driven checks of when the model fetches a release list and which entry it ends up
// offering. A rig holds the clock, the stored defaults and the list to be served; a row prepares
// it, rig.check() runs one manual (true) or automatic (false) check, and the fetch counter, status
// text, dialog flag and release are compared. Later tests feed manifests that must be refused and
// follow the snooze date as the clock advances. The code here is one above the running build, the
// smallest step that counts as an update.
const std::int64_t newer = MacBuild::code + 1;

// One check after a prepared rig: whether it fetched, what it shows and what it offers.
TEST(MacUpdateCheck, DecidesWhetherToGoAheadAndWhatToOffer) {
    // The fetch count covers the whole life of the rig, so a check made inside `before` is
    // included. An empty offeredDigest means the digest is not compared.
    struct Row {
        const char* name;
        bool manual;
        std::function<void(UpdateRig&)> before;  // the state the check meets, and the list it will get
        int fetches;
        std::string status;
        std::optional<std::int64_t> offered;
        std::string offeredDigest = {};
    };
    // The list is built when the row runs, because its manifests have to come from that row's own
    // rig.
    auto list = [](std::function<std::vector<MacUpdateRelease>(UpdateRig&)> make) {
        return [make](UpdateRig& rig) { rig.releases = make(rig); };
    };
    auto snoozeFor = [](double seconds) {
        // The snooze date is stored as the rig's wall time plus `seconds`. With 0 the end equals
        // the present moment, and the automatic check then goes ahead: the end itself no longer
        // counts as snoozed.
        return [seconds](UpdateRig& rig) {
            rig.defaults->set(MacUpdateModel::snoozeKey, Date::fromTimePoint(rig.clock->wallNow()).adding(seconds));
            rig.releases = {rig.manifest(newer)};
        };
    };
    // An earlier manual check that found nothing new, `seconds` ago.
    auto checkedAgo = [](double seconds) {
        return [seconds](UpdateRig& rig) {
            // The newer release is put in the list after this check. Were it there before, the
            // first check would already offer it and the spacing would not be what decides the
            // second one.
            rig.check(true);
            rig.advance(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds)));
            rig.releases = {rig.manifest(newer)};
        };
    };
    const std::string offered = std::string(MacUpdateModel::offerPrefix) + "9.0." + std::to_string(newer);
    const std::string unavailable(MacUpdateModel::unavailableText);
    const std::string none(MacUpdateModel::noUpdateText);
    const std::vector<Row> rows = {
        {"a newer release, automatic", false, list([](UpdateRig& r) { return std::vector{r.manifest(newer)}; }), 1,
         offered, newer},
        {"only another ABI", true, list([](UpdateRig& r) {
             return std::vector{r.manifest(newer, [](auto& m) {
                 m.abis = {"arm64"};
                 m.fileName = "TovekMac-9.0." + std::to_string(newer) + "-native-arm64.zip";
                 // Cuts from "abi=" to the end of the string, so it relies on abi being the last
                 // query parameter. File name, URL and ABI list change together to keep the
                 // manifest consistent.
                 m.url.replace(m.url.find("abi="), std::string::npos, "abi=arm64");
             })};
         }),
         1, none, std::nullopt},
        {"nothing newer", true, list([](UpdateRig& r) { return std::vector{r.manifest(MacBuild::code)}; }), 1, none,
         std::nullopt},
        {"nothing newer, automatic: silent", false,
         list([](UpdateRig& r) { return std::vector{r.manifest(MacBuild::code)}; }), 1, "", std::nullopt},
        {"an older bad manifest blocks a good newer one", true, list([](UpdateRig& r) {
             auto bad = r.manifest(MacBuild::code - 1);
             // Swaps one character for a different one whatever it was, which keeps the
             // signature's length.
             bad.signature[3] = bad.signature[3] == 'A' ? 'B' : 'A';
             return std::vector{r.manifest(newer), bad};
         }),
         1, unavailable, std::nullopt},
        {"an expired manifest blocks", true, list([](UpdateRig& r) {
             return std::vector{r.manifest(newer, [](auto& m) {
                 m.issuedAt = "2023-11-14T21:00:00.000Z";
                 m.expiresAt = "2023-11-14T21:05:00.000Z";
             })};
         }),
         1, unavailable, std::nullopt},
        {"the highest code wins; the first among equals", true, list([](UpdateRig& r) {
             auto first = r.manifest(newer + 1, [](auto& m) { m.sha256 = std::string(64, 'a'); });
             auto second = r.manifest(newer + 1, [](auto& m) { m.sha256 = std::string(64, 'b'); });
             return std::vector{r.manifest(newer), first, second};
         }),
         1, std::string(MacUpdateModel::offerPrefix) + "9.0." + std::to_string(newer + 1), newer + 1,
         std::string(64, 'a')},
        {"the fetch fails, manual", true, [](UpdateRig& r) { r.fetchFails = true; }, 1, unavailable, std::nullopt},
        {"the fetch fails, automatic: silent", false, [](UpdateRig& r) { r.fetchFails = true; }, 1, "", std::nullopt},
        {"automatic while snoozed", false, snoozeFor(60), 0, "", std::nullopt},
        {"manual while snoozed", true, snoozeFor(60), 1, offered, newer},
        {"automatic at the snooze's end", false, snoozeFor(0), 1, offered, newer},
        {"automatic 299 s after a check", false, checkedAgo(299), 1, none, std::nullopt},
        {"automatic 300 s after a check", false, checkedAgo(300), 2, offered, newer},
        {"manual 1 s after a check", true, checkedAgo(1), 2, offered, newer},
        {"the snooze moves ahead during an automatic fetch", false,
         [](UpdateRig& r) {
             r.releases = {r.manifest(newer)};
             // Runs while the list is being fetched, after the check has already passed the snooze
             // test. One fetch with no offer shows that the snooze is read again once the list is
             // in.
             r.duringFetch = [&r] {
                 r.defaults->set(MacUpdateModel::snoozeKey, Date::fromTimePoint(r.clock->wallNow()).adding(10));
             };
         },
         1, "", std::nullopt},
        {"the dialog already shows", true,
         [](UpdateRig& r) {
             // The waiting list holds a code one higher than the offer. Seeing the first code
             // afterwards means that an open dialog keeps its release, even for a manual check.
             r.offer();
             r.releases = {r.manifest(newer + 1)};
         },
         1, offered, newer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        if (row.before) row.before(rig);
        rig.check(row.manual);
        EXPECT_EQ(rig.fetches, row.fetches);
        EXPECT_EQ(rig.model->status(), row.status);
        EXPECT_FALSE(rig.model->busy());
        EXPECT_EQ(rig.model->showDialog(), row.offered.has_value());
        // Stops the test on a mismatch, since the lines below dereference the release.
        ASSERT_EQ(rig.model->release().has_value(), row.offered.has_value());
        if (row.offered) {
            EXPECT_EQ(rig.model->release()->versionCode, *row.offered);
            if (!row.offeredDigest.empty()) {
                EXPECT_EQ(rig.model->release()->sha256, row.offeredDigest);
            }
        }
    }
}

// Manifests that would shape a path or reach a plain connection never pass the check: nothing is offered,
// nothing is downloaded and nothing is written outside the updates folder.
TEST(MacUpdateCheck, ManifestsThatShapeAPathOrAPlainConnectionAreRefused) {
    const std::string abi(MacBuild::abi);
    struct Row {
        const char* name;
        std::function<void(controlservice::ReleaseManifest&)> change;
    };
    const std::vector<Row> rows = {
        {"a file name climbing out", [](auto& m) { m.fileName = "../x.zip"; }},
        {"plain http", [](auto& m) { m.url.replace(0, 5, "http"); }},
        {"port 8443",
         [](auto& m) {
             m.url.insert(std::string("https://").size() + std::string(updatetest::gateway).size(), ":8443");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRig rig;
        rig.releases = {rig.manifest(newer, row.change)};
        rig.check(true);
        EXPECT_EQ(rig.model->status(), MacUpdateModel::unavailableText);
        EXPECT_FALSE(rig.model->release());
        // With no release to work on, this call must start nothing; settling gives a wrongly
        // started task the chance to show itself.
        rig.model->download(rig.host);
        rig.settle();
        EXPECT_TRUE(rig.downloads.empty()) << "nothing to download";
        EXPECT_FALSE(std::filesystem::exists(rig.home / ".local")) << "nothing written under the home";
        // This is where "../x.zip" would land if it were resolved against the home folder.
        EXPECT_FALSE(std::filesystem::exists(rig.home.parent_path() / "x.zip"));
    }
}

// Snoozing holds automatic prompts back for a day from the last press; it is refused while busy.
TEST(MacUpdateCheck, SnoozeLastsADayFromTheLastPress) {
    UpdateRig rig;
    rig.offer();
    const Date start = Date::fromTimePoint(rig.clock->wallNow());
    rig.model->snooze();
    EXPECT_FALSE(rig.model->showDialog());
    EXPECT_EQ(rig.model->snoozedUntil(), start.adding(86'400));
    rig.advance(1h);
    rig.model->snooze();
    // 3,600 + 86,400 puts the end 25 hours after the start. Adding to the old date instead would
    // have given 48 hours.
    EXPECT_EQ(rig.model->snoozedUntil(), start.adding(3'600 + 86'400)) << "replaced, not added to";

    // The dialog was closed by the snooze. It is reopened so that finding it still open below
    // proves that the refused press did nothing.
    rig.model->setShowDialog(true);
    rig.model->download(rig.host);
    ASSERT_TRUE(rig.model->busy());
    rig.model->snooze();
    EXPECT_TRUE(rig.model->showDialog()) << "no snooze while busy";
    EXPECT_EQ(rig.model->snoozedUntil(), start.adding(3'600 + 86'400));
}

}  // namespace
}  // namespace tovek
