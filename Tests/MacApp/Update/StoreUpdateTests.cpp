// The store's side of the update flow over its scripted control API: when its check asks for the release list at
// all, and how the fresh release before an installation refuses a list, client or account that changed.

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "Support/ThrownCode.hpp"
#include "UpdateRig.hpp"

namespace tovek {
namespace {

using storetest::StoreRig;

const std::int64_t newer = MacBuild::code + 1;

std::string failureCode(const rt::Task<MacUpdateRelease>& task) {
    if (!task.isFinished()) return "still running";
    if (!task.error()) return "none";
    return testsupport::thrownCode([&] { std::rethrow_exception(task.error()); });
}

// A check goes to the control API only for the application's store with somebody signed in; the list it gets is
// verified with the store's key and offered through the store's model.
TEST(StoreUpdates, ChecksOnlyForASignedInApplicationStore) {
    struct Row {
        const char* name;
        bool useAPI;
        bool signedIn;
        bool asks;
    };
    const std::vector<Row> rows = {
        {"a store that saves nothing", false, true, false},
        {"nobody signed in", true, false, false},
        {"signed in", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreRig rig;
        controlservice::ServiceKey key;
        rig.updateKey = key.publicKey();
        auto store = rig.make(row.useAPI);
        if (row.signedIn) GuardStoreInspector(*store).signIn("user@example.com");
        auto checked = rt::spawn(rig.runtime.executor(), store->checkUpdates(true));
        rig.settle();
        ASSERT_EQ(rig.api->updateLists.size(), row.asks ? 1u : 0u);
        if (!row.asks) {
            EXPECT_TRUE(checked.isFinished());
            EXPECT_EQ(store->updates()->status(), "") << "the model was not touched";
            continue;
        }
        rig.api->updateLists.front().resume(
            std::vector{updatetest::signedManifest(key, Date::fromTimePoint(rig.clock->wallNow()), newer)});
        rig.settle();
        EXPECT_TRUE(checked.isFinished());
        EXPECT_TRUE(store->updates()->showDialog());
        EXPECT_EQ(store->updates()->release()->versionCode, newer);
    }
}

// The fresh release is the first entry of a new list with the same code, digest and size, verified again;
// anything that changed meanwhile ends in "UPDATE_CHANGED" and a failed verification in its own code.
TEST(StoreUpdates, FreshReleaseRefusesWhatChanged) {
    struct Row {
        const char* name;
        bool signedIn;
        // The list the control API answers with, given the offered release; the store may be changed meanwhile.
        std::function<std::vector<MacUpdateRelease>(const controlservice::ServiceKey&, Date, GuardStore&)> list;
        std::string code;
    };
    auto fresh = [](const controlservice::ServiceKey& key, Date now, GuardStore&) {
        auto other = updatetest::signedManifest(key, now, newer, [](auto& m) { m.sha256 = std::string(64, 'f'); });
        auto same = updatetest::signedManifest(key, now.adding(1), newer);
        return std::vector{updatetest::signedManifest(key, now, newer + 1), other, same};
    };
    const std::vector<Row> rows = {
        {"the same release, freshly signed", true, fresh, "none"},
        {"nobody signed in", false, fresh, "UPDATE_CHANGED"},
        {"gone from the list", true,
         [](const auto& key, Date now, GuardStore&) {
             return std::vector{updatetest::signedManifest(key, now, newer + 1)};
         },
         "UPDATE_CHANGED"},
        {"another digest", true,
         [](const auto& key, Date now, GuardStore&) {
             return std::vector{
                 updatetest::signedManifest(key, now, newer, [](auto& m) { m.sha256 = std::string(64, 'a'); })};
         },
         "UPDATE_CHANGED"},
        {"another size", true,
         [](const auto& key, Date now, GuardStore&) {
             return std::vector{updatetest::signedManifest(key, now, newer, [](auto& m) { m.expectedBytes = 8192; })};
         },
         "UPDATE_CHANGED"},
        {"another account signed in meanwhile", true,
         [fresh](const auto& key, Date now, GuardStore& store) {
             GuardStoreInspector(store).signIn("other@example.com");
             return fresh(key, now, store);
         },
         "UPDATE_CHANGED"},
        {"the entry no longer verifies", true,
         [](const auto& key, Date now, GuardStore&) {
             auto entry = updatetest::signedManifest(key, now, newer);
             entry.signature = entry.signature.substr(1) + "A";
             return std::vector{entry};
         },
         "UPDATE_SIGNATURE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreRig rig;
        controlservice::ServiceKey key;
        rig.updateKey = key.publicKey();
        auto store = rig.make();
        if (row.signedIn) GuardStoreInspector(*store).signIn("user@example.com");
        const Date now = Date::fromTimePoint(rig.clock->wallNow());
        const auto offered = updatetest::signedManifest(key, now, newer);
        auto task = rt::spawn(rig.runtime.executor(), store->freshUpdate(offered));
        rig.settle();
        if (!rig.api->updateLists.empty()) {
            rig.api->updateLists.front().resume(row.list(key, now, *store));
            rig.settle();
        }
        EXPECT_EQ(failureCode(task), row.code);
        if (row.code == "none") {
            auto got = rt::blockOn(rig.runtime, task.value());
            EXPECT_EQ(got.issuedAt, encoding::formatInternetDate(now.adding(1), true)) << "the fresh entry";
        }
    }
}

// A check does not follow the session: a sign-out while the list is out still opens the dialog, and the
// installation then fails at the fresh release, before any core is started.
TEST(StoreUpdates, ASignOutDuringACheckStillOffersButTheInstallationFails) {
    StoreRig rig;
    controlservice::ServiceKey key;
    rig.updateKey = key.publicKey();
    int downloads = 0;
    int updaters = 0;
    rig.updates.download = [&downloads](MacUpdateRelease release, std::filesystem::path folder,
                                        MacUpdateDownload::Progress, std::optional<std::string>,
                                        std::optional<Bytes>) -> rt::Awaitable<std::filesystem::path> {
        ++downloads;
        co_return updatetest::UpdateRig::writeArchive(folder, release.fileName);
    };
    rig.updates.makeUpdater = [&updaters]() -> std::shared_ptr<TunnelClient> {
        ++updaters;
        return nullptr;
    };
    rig.updates.home = [&rig] { return std::optional(rig.scratch / "home"); };
    auto store = rig.make();
    GuardStoreInspector(*store).signIn("user@example.com");
    auto checked = rt::spawn(rig.runtime.executor(), store->checkUpdates(false));
    rig.settle();
    ASSERT_EQ(rig.api->updateLists.size(), 1u);
    // The sign-out: the store cancels the model and drops the bootstrap.
    store->updates()->cancel();
    GuardStoreInspector(*store).signOut();
    rig.api->updateLists.front().resume(
        std::vector{updatetest::signedManifest(key, Date::fromTimePoint(rig.clock->wallNow()), newer)});
    rig.api->updateLists.pop_front();
    rig.settle();
    ASSERT_TRUE(checked.isFinished());
    EXPECT_TRUE(store->updates()->showDialog()) << "the check went on";

    store->updates()->download(store);
    rig.settle();
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(rig.api->updateLists.empty()) << "no list asked for without a bootstrap";
    EXPECT_EQ(updaters, 0) << "no core started";
    EXPECT_EQ(store->updates()->status(), MacUpdateModel::failedText);
    EXPECT_FALSE(store->updates()->busy());
}

}  // namespace
}  // namespace tovek
