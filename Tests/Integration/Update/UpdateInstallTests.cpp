// The installation as root in the mount sandbox (UpdateSandbox.hpp): the driver plays the root core (prepare,
// then the swap after the application's exit), the bundles hold a small test application signed with the test
// build's key, and a systemd-run stub records the relaunch and starts the named program as the user (there is no
// service manager here).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "UpdateSandbox.hpp"

namespace tovek {
namespace {

using namespace updatesandbox;

class UpdateInstallTest : public testing::Test, protected UpdateSandbox {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        start();
    }
};

TEST_F(UpdateInstallTest, SwapsAfterTheApplicationQuitsRelaunchesItAsTheUserAndKeepsOneBackup) {
    EXPECT_EQ(update(60, "0.2.0"), "PREPARED\nAPPLIED\n");
    EXPECT_TRUE(swapWaited) << "the swap waits for the application";
    EXPECT_NE(installedVersion().find("0.2.0"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::lstat(host(staging).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700);
    EXPECT_EQ(status.st_uid, 0u);
    auto entries = stagingEntries();
    ASSERT_EQ(entries.size(), 2u) << "the lock and one backup; the stage is gone";
    EXPECT_EQ(entries[0], "install.lock");
    EXPECT_EQ(entries[1].rfind("previous-", 0), 0u);
    EXPECT_NE(readText(host(staging) / entries[1] / layout::bundleInfo).find("0.1.0"), std::string::npos);

    const std::string relaunched =
        "--user --machine=" + user.name + "@.host --collect " + installed + "/Contents/MacOS/TovekMac --updated\n";
    EXPECT_EQ(readText(host("/tmp/systemd-run.args")), relaunched);
    const std::string expectedLog =
        "uid=" + std::to_string(user.uid) + " args=--wait\nuid=" + std::to_string(user.uid) + " args=--updated\n";
    for (int i = 0; i < 250 && readText(host("/tmp/update-app.log")) != expectedLog; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readText(host("/tmp/update-app.log")), expectedLog) << "relaunched as the user with --updated";

    EXPECT_EQ(update(61, "0.2.1"), "PREPARED\nAPPLIED\n");
    entries = stagingEntries();
    ASSERT_EQ(entries.size(), 2u) << "after two updates exactly one backup";
    EXPECT_NE(readText(host(staging) / entries[1] / layout::bundleInfo).find("0.2.0"), std::string::npos);
}

TEST_F(UpdateInstallTest, RefusesBadArchivesAndBundlesAndLeavesTheInstallationAsItWas) {
    const std::string before = installedVersion();
    const fs::path otherKey = scratch.path() / "other-key.pem";
    ASSERT_EQ(fixtures::runToEnd({.executable = "/usr/bin/openssl",
                                  .arguments = {"genpkey", "-algorithm", "ed25519", "-out", otherKey.string()}}),
              0);
    const fs::path strangerApp = scratch.path() / "TovekMac-stranger";
    ASSERT_EQ(fixtures::sign(TOVEK_UPDATE_TEST_APP, strangerApp, fixtures::testTeam, fixtures::appIdentifier,
                             otherKey.string()),
              0);

    struct Case {
        std::string what;
        std::function<std::string()> request;
        std::string line;
    };
    auto good = [&] { return place(releaseTree({}), 60, "0.2.0"); };
    const std::vector<Case> cases = {
        {"a bundle signed with another key", [&] { return place(releaseTree({}, strangerApp), 60, "0.2.0").request; },
         "FAILED UPDATE_APP_IDENTITY"},
        {"a staged bundle of another build number",
         [&] { return place(releaseTree({.code = "0060"}), 60, "0.2.0").request; }, "FAILED UPDATE_APP_IDENTITY"},
        {"a release no newer than the installed bundle",
         [&] { return place(releaseTree({.code = "50"}), 50, "0.2.0").request; }, "FAILED UPDATE_PRODUCT"},
        {"an entry that inflates past its declared size",
         [&] {
             const fs::path tree = releaseTree({});
             fixtures::writeText(tree / "托维.app/Contents/Resources/big", std::string(1 << 20, 'z'));
             const Staged staged = place(tree, 60, "0.2.0");
             const fs::path archive = host(staged.archive);
             EXPECT_EQ(
                 fixtures::fixtureScript({"inflate", archive.string(), "托维.app/Contents/Resources/big", "4096"}), 0);
             return request(staged.archive, fixtures::readBytes(archive), 60, "0.2.0");
         },
         "FAILED UPDATE_EXTRACT"},
        {"a FIFO in place of the archive",
         [&] {
             const Staged staged = good();
             ::unlink(host(staged.archive).c_str());
             ::mkfifo(host(staged.archive).c_str(), 0600);
             ::chown(host(staged.archive).c_str(), user.uid, user.gid);
             return staged.request;
         },
         "FAILED UPDATE_ARCHIVE_FILE"},
        {"a path that climbs out of the updates folder",
         [&] {
             Staged staged = good();
             auto install = json::decode<MacInstallRequest>(staged.request);
             install.archive =
                 user.home + "/.local/share/TovekNativeMac/updates/../" + fs::path(staged.archive).filename().string();
             return json::encode(install);
         },
         "FAILED UPDATE_ARCHIVE_LOCATION"},
        {"a link into the updates folder",
         [&] {
             Staged staged = good();
             const std::string link = fs::path(staged.archive).parent_path().string() + "/link.zip";
             fs::create_symlink(staged.archive, host(link));
             auto install = json::decode<MacInstallRequest>(staged.request);
             install.archive = link;
             return json::encode(install);
         },
         "FAILED UPDATE_ARCHIVE_LOCATION"},
        // A folder on the way swapped for a link, here one that stays inside the updates folder: a check of the
        // path made before the open could not see a swap, so no link is followed at all.
        {"a folder on the way swapped for a link",
         [&] {
             Staged staged = good();
             const fs::path folder = host(fs::path(staged.archive).parent_path().string());
             const fs::path moved = folder.parent_path() / ("moved-" + folder.filename().string());
             fs::rename(folder, moved);
             fs::create_symlink(moved.filename(), folder);
             ::lchown(folder.c_str(), user.uid, user.gid);
             return staged.request;
         },
         "FAILED UPDATE_ARCHIVE_LOCATION"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prepareOutcome(c.request()), c.line + "\n") << c.what;
        EXPECT_EQ(installedVersion(), before) << c.what;
        EXPECT_EQ(stagingEntries(), std::vector<std::string>{"install.lock"}) << c.what << ": no stage left";
    }
    fs::permissions(host(staging), fs::perms(0755));
    EXPECT_EQ(prepareOutcome(good().request), "FAILED UPDATE_STAGE_OWNER\n") << "the root is not repaired";
    EXPECT_EQ(fs::status(host(staging)).permissions(), fs::perms(0755));
}

TEST_F(UpdateInstallTest, ASecondInstallationAtOnceIsBusyAndLeavesTheFirstAlone) {
    auto& first = driver(place(releaseTree({}), 60, "0.2.0").request, {"--hold", "/tmp/release-first"});
    ASSERT_TRUE(waitForOutput(first, "PREPARED")) << first.output();
    EXPECT_EQ(prepareOutcome(place(releaseTree({}), 60, "0.2.0").request), "FAILED UPDATE_BUSY\n");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(stagingEntries().size(), 2u) << "the lock and the first stage";
    sandbox->writeFile("/tmp/release-first", "");
    EXPECT_EQ(finished(first), "PREPARED\n");
    EXPECT_EQ(stagingEntries(), std::vector<std::string>{"install.lock"});
}

}  // namespace
}  // namespace tovek
