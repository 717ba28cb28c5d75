// An update installed in place end to end: the application's side (Driver/UpdateAppHalf, the update model with the
// build's test control key) run by the sandbox's test user as the installed application, the real TovekCore
// started in update mode by the real launch broker (polkit's rule allowing the user of the active session, the
// broker's units and a systemctl stub for the launcher's registration check), the fake control-API service in the
// application's process (connect-to entries) serving the archive of a signed release tree. The model downloads,
// verifies, installs and commits; the application quits; the core swaps the bundle and relaunches the new one as
// the user through systemd-run, which is a stub here: it records its arguments and starts the program itself (no
// service manager runs on the test machines, so the real systemd-run is never run).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/PolicyKit.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"
#include "Road/SignedInstallation.hpp"
#include "UpdateSandbox.hpp"

namespace tovek {
namespace {

using namespace updatesandbox;

class UpdateInPlaceTest : public testing::Test, protected UpdateSandbox {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        if (const std::string reason = netns::PolicyKit::unavailableReason(); !reason.empty()) {
            TOVEK_INTEGRATION_SKIP(reason);
        }
        start({.extraFolders = netns::PolicyKit::folders(), .privateEtc = true});
        policy.emplace(*sandbox, std::vector<std::string>{user.name});
        installation.emplace(*sandbox, scratch.path());
        // The installed bundle 0.1.0 (50) with the real core and the application's side, both signed.
        const fs::path core = installation->signedCopy(TOVEK_CORE_PROGRAM, "TovekCore", "com.tovekvpn.native.core");
        const fs::path half = installation->signedCopy(TOVEK_UPDATE_APP_HALF, "application", fixtures::appIdentifier);
        fs::remove_all(host(installed));
        installBundle(host(installed), {.version = "0.1.0", .code = "50"}, half, core);
        for (const auto& entry : fs::recursive_directory_iterator(host(installed)))
            fs::permissions(entry.path(), fs::perms(0755));
        installation->registerBroker(TOVEK_UNIT_FOLDER);
        installation->startBroker();
    }

    std::optional<netns::PolicyKit> policy;
    std::optional<road::SignedInstallation> installation;
};

TEST_F(UpdateInPlaceTest, TheApplicationInstallsCommitsAndQuitsAndTheCoreSwapsAndRelaunchesItAsTheUser) {
    // The release 0.2.0 (60): a tree holding the signed test application, its archive readable by the user.
    const fs::path zip = scratch.path() / "release.zip";
    fixtures::zipTree(releaseTree({.version = "0.2.0", .code = "60"}), zip);
    const Bytes bytes = fixtures::readBytes(zip);
    sandbox->writeFile("/tmp/release.zip", std::string(bytes.begin(), bytes.end()), 0644);
    sandbox->writeFile("/tmp/control.pem", readText(TOVEK_TEST_CONTROL_KEY), 0600, user.uid, user.gid);

    auto& application = sandbox->spawn(
        {.argv = {installed + "/Contents/MacOS/TovekMac", "/tmp/release.zip", "/tmp/control.pem", "0.2.0", "60"},
         .credentials = user.credentials(),
         .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"}});
    const std::string said = finished(application);
    ASSERT_FALSE(application.running()) << said;
    ASSERT_TRUE(application.exitStatus());
    EXPECT_TRUE(WIFEXITED(*application.exitStatus()) && WEXITSTATUS(*application.exitStatus()) == 0) << said;
    const std::string steps = "offered 0.2.0\nstatus " + std::string(MacUpdateModel::downloadedText) + "\nstatus " +
                              std::string(MacUpdateModel::preparingText) + "\nstatus " +
                              std::string(MacUpdateModel::installingText) + "\ncommitted\nquit\n";
    EXPECT_NE(said.find(steps), std::string::npos) << said << "\nbroker:\n"
                                                   << (installation->broker() ? installation->broker()->output() : "");

    // After the application's exit the core swaps the bundle and relaunches it as the user.
    const std::string relaunched =
        "--user --machine=" + user.name + "@.host --collect " + installed + "/Contents/MacOS/TovekMac --updated\n";
    const std::string log = "uid=" + std::to_string(user.uid) + " args=--updated\n";
    for (int i = 0; i < 500 && readText(host("/tmp/update-app.log")) != log; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readText(host("/tmp/systemd-run.args")), relaunched);
    EXPECT_EQ(readText(host("/tmp/update-app.log")), log) << "the new bundle's program, as the user, with --updated";
    EXPECT_NE(installedVersion().find("0.2.0"), std::string::npos) << installedVersion();
    const auto entries = stagingEntries();
    ASSERT_EQ(entries.size(), 2u) << "the lock and one backup";
    EXPECT_EQ(entries[0], "install.lock");
    EXPECT_NE(readText(host(staging) / entries[1] / layout::bundleInfo).find("0.1.0"), std::string::npos);
}

}  // namespace
}  // namespace tovek
