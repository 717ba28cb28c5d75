// The installation as root in the mount sandbox: the install layout's prefix and the test home are tmpfs, so the
// install location and the staging root share one file system as on a real machine. The driver plays the root
// core (prepare, then the swap after the application's exit), the bundles hold a small test application signed
// with the test build's key, and a systemd-run stub records the relaunch and starts the named program as the
// user (there is no service manager here).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"
#include "ServiceSigning.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Update/UpdateFixtures.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string installed = std::string(layout::applicationBundle);
const std::string staging = std::string(layout::updateStaging);

// Records its arguments, then starts the program after "--collect" as the user named in --machine, detached.
const char* relaunchStub = R"sh(#!/bin/sh
echo "$@" >> /tmp/systemd-run.args
user=${2#--machine=}
user=${user%@.host}
shift 3
setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups "$@" </dev/null >/dev/null 2>&1 &
exit 0
)sh";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateInstallTest : public testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        sandbox = std::make_unique<netns::Sandbox>(
            netns::SandboxOptions{.stubs = {{"/usr/bin/systemd-run", relaunchStub}}});
        user = sandbox->users()[0];
        ASSERT_EQ(fixtures::sign(TOVEK_UPDATE_TEST_APP, signedApp), 0);
        installBundle(host(installed), {.version = "0.1.0", .code = "50"});
    }

    // A path inside the sandbox as the test (on the host) reaches it.
    fs::path host(const std::string& path) const { return sandbox->hostPath(path); }

    // A bundle with the signed test application as both executables.
    void installBundle(const fs::path& bundle, const fixtures::BundleInfo& info, const fs::path& app = {}) {
        fixtures::makeBundle(bundle, info, app.empty() ? signedApp : app, app.empty() ? signedApp : app);
    }

    struct Staged {
        std::string archive;  // the path inside the sandbox
        std::string request;  // the install request's JSON
    };

    // The archive of `tree` (a folder holding "托维.app") placed in the user's updates folder as the download
    // leaves it, and the install request for it, signed for `code`.
    Staged place(const fs::path& tree, std::int64_t code, const std::string& version) {
        const fs::path zip = scratch.path() / ("update-" + std::to_string(++made) + ".zip");
        fixtures::zipTree(tree, zip);
        const Bytes bytes = fixtures::readBytes(zip);
        const std::string folder = user.home + "/.local/share/TovekNativeMac/updates/D" + std::to_string(made);
        const std::string fileName = "TovekMac-" + version + "-native-" + std::string(MacBuild::abi) + ".zip";
        for (std::string part : {user.home + "/.local", user.home + "/.local/share",
                                 user.home + "/.local/share/TovekNativeMac", user.home + "/.local/share/TovekNativeMac/updates",
                                 folder}) {
            fs::create_directories(host(part));
            ::chown(host(part).c_str(), user.uid, user.gid);
            fs::permissions(host(part), fs::perms(0700));
        }
        sandbox->writeFile(folder + "/" + fileName, std::string(bytes.begin(), bytes.end()), 0600, user.uid, user.gid);
        return {folder + "/" + fileName, request(folder + "/" + fileName, bytes, code, version)};
    }

    std::string request(const std::string& archive, const Bytes& bytes, std::int64_t code,
                        const std::string& version) {
        controlservice::ReleaseManifest m;
        m.abis = {std::string(MacBuild::abi)};
        m.version = version;
        m.versionCode = code;
        m.fileName = "TovekMac-" + version + "-native-" + std::string(MacBuild::abi) + ".zip";
        m.sha256 = hexString(crypto::sha256(bytes));
        m.expectedBytes = static_cast<std::int64_t>(bytes.size());
        m.url = "https://0123456789abcdef0123.com" + std::string(MacUpdateRelease::downloadPath) +
                "?v=" + std::to_string(code) + "&abi=" + std::string(MacBuild::abi);
        m.downloadOrigin = "https://0123456789abcdef0123.com";
        m.publishedAt = controlservice::timestamp(-60);
        m.issuedAt = controlservice::timestamp(0);
        m.expiresAt = controlservice::timestamp(300);
        m.keyId = std::string(EntranceTrust::keyID);
        m.signature = key.sign(controlservice::canonicalText(m));
        MacInstallRequest install(json::asObject(json::parse(controlservice::json(m))), fs::path(archive));
        return json::encode(install);
    }

    // A release tree of `version`/`code` with the signed application.
    fs::path releaseTree(const fixtures::BundleInfo& info, const fs::path& app = {}) {
        const fs::path tree = scratch.path() / ("tree-" + std::to_string(++made));
        installBundle(tree / "托维.app", info, app);
        return tree;
    }

    // Starts the driver as root inside the sandbox with the request.
    netns::BackgroundProcess& driver(const std::string& request, std::vector<std::string> tail = {}) {
        const std::string file = "/tmp/request-" + std::to_string(++made) + ".json";
        sandbox->writeFile(file, request, 0600);
        std::vector<std::string> argv{TOVEK_UPDATE_DRIVER, file, std::to_string(user.uid), hexString(key.publicKey())};
        argv.insert(argv.end(), tail.begin(), tail.end());
        return sandbox->spawn({.argv = argv, .environment = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    }

    // The driver's output once it has ended (or after 60 s).
    static std::string finished(netns::BackgroundProcess& process) {
        for (auto waited = 0ms; process.running() && waited < 60s; waited += 20ms) {
            std::this_thread::sleep_for(20ms);
        }
        return process.output();
    }

    static bool waitForOutput(netns::BackgroundProcess& process, const std::string& text) {
        for (auto waited = 0ms; waited < 60s; waited += 20ms) {
            if (process.output().find(text) != std::string::npos) {
                return true;
            }
            if (!process.running()) {
                return process.output().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // prepare alone: its line.
    std::string prepareOutcome(const std::string& request) { return finished(driver(request)); }

    std::vector<std::string> stagingEntries() {
        std::vector<std::string> names;
        if (fs::exists(host(staging))) {
            for (const auto& item : fs::directory_iterator(host(staging))) {
                names.push_back(item.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string installedVersion() { return readText(host(installed) / layout::bundleInfo); }

    // One whole update to `code`: the application runs, the driver prepares, the application is told to quit,
    // the driver swaps and relaunches. The driver's output.
    std::string update(std::int64_t code, const std::string& version) {
        const Staged staged = place(releaseTree({.version = version, .code = std::to_string(code)}), code, version);
        ::unlink(host("/tmp/update-app.exit").c_str());
        auto& app = sandbox->spawn({.argv = {installed + "/Contents/MacOS/TovekMac", "--wait"},
                                    .credentials = user.credentials()});
        std::uint64_t birth = 0;
        for (int i = 0; i < 500 && birth == 0; ++i) {
            birth = tv_process_start(app.pid());
        }
        auto& core = driver(staged.request, {std::to_string(app.pid()), std::to_string(birth)});
        if (!waitForOutput(core, "PREPARED")) {
            return core.output();
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(core.running()) << "the swap waits for the application";
        sandbox->writeFile("/tmp/update-app.exit", "");
        return finished(core);
    }

    std::unique_ptr<netns::Sandbox> sandbox;
    netns::TestUser user;
    testsupport::TemporaryDirectory scratch{"tovek-update"};
    fs::path signedApp = scratch.path() / "TovekMac";
    controlservice::ServiceKey key;
    int made = 0;
};

TEST_F(UpdateInstallTest, SwapsAfterTheApplicationQuitsRelaunchesItAsTheUserAndKeepsOneBackup) {
    EXPECT_EQ(update(60, "0.2.0"), "PREPARED\nAPPLIED\n");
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

    const std::string relaunched = "--user --machine=" + user.name + "@.host --collect " + installed +
                                   "/Contents/MacOS/TovekMac --updated\n";
    EXPECT_EQ(readText(host("/tmp/systemd-run.args")), relaunched);
    const std::string expectedLog = "uid=" + std::to_string(user.uid) + " args=--wait\nuid=" +
                                    std::to_string(user.uid) + " args=--updated\n";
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
        {"a bundle signed with another key",
         [&] { return place(releaseTree({}, strangerApp), 60, "0.2.0").request; }, "FAILED UPDATE_APP_IDENTITY"},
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
             EXPECT_EQ(fixtures::fixtureScript(
                           {"inflate", archive.string(), "托维.app/Contents/Resources/big", "4096"}),
                       0);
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
             install.archive = user.home + "/.local/share/TovekNativeMac/updates/../" +
                               fs::path(staged.archive).filename().string();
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
