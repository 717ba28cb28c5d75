#pragma once

// The installation's sandbox for its tests and its benchmark: the install layout's prefix and a test home on
// tmpfs (so the install location and the staging root share one file system), the installed bundle 0.1.0 (build
// 50) holding a small test application signed with the test build's key, a systemd-run stub that records the
// relaunch and starts the named program as the user, and the driver that plays the root core.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Json/Json.hpp"
#include "ServiceSigning.hpp"
#include "Support/TemporaryDirectory.hpp"
#include "Update/UpdateFixtures.hpp"

namespace tovek::updatesandbox {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string installed = std::string(layout::applicationBundle);
inline const std::string staging = std::string(layout::updateStaging);

// Records its arguments, then starts the program after "--collect" as the user named in --machine, detached: in
// a session of its own, as systemd-run's unit would be, so it outlives the caller's process group (which the
// harness kills once its leader has ended).
inline const char* relaunchStub = R"sh(#!/bin/sh
echo "$@" >> /tmp/systemd-run.args
user=${2#--machine=}
user=${user%@.host}
shift 3
setsid setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups "$@" </dev/null >/dev/null 2>&1 &
exit 0
)sh";

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateSandbox {
public:
    // Makes the sandbox (with `options` besides) with the stub, the signed test application, and the installed
    // bundle 0.1.0 (50). Throws the harness's error, or std::runtime_error when the application cannot be signed.
    void start(netns::SandboxOptions options = {}) {
        options.stubs.push_back({"/usr/bin/systemd-run", relaunchStub});
        sandbox = std::make_unique<netns::Sandbox>(std::move(options));
        user = sandbox->users()[0];
        if (fixtures::sign(TOVEK_UPDATE_TEST_APP, signedApp) != 0) {
            throw std::runtime_error("the test application could not be signed");
        }
        installBundle(host(installed), {.version = "0.1.0", .code = "50"});
    }

    // A path inside the sandbox as the test (on the host) reaches it.
    fs::path host(const std::string& path) const { return sandbox->hostPath(path); }

    // A bundle with the signed test application as both executables, or `app` as both, or `app` and `core`.
    void installBundle(const fs::path& bundle, const fixtures::BundleInfo& info, const fs::path& app = {},
                       const fs::path& core = {}) {
        const fs::path application = app.empty() ? signedApp : app;
        fixtures::makeBundle(bundle, info, application, core.empty() ? application : core);
    }

    struct Staged {
        std::string archive;  // the path inside the sandbox
        std::string request;  // the install request's JSON
    };

    // The archive of `tree` (a folder holding "托维.app") placed in the user's updates folder as the download
    // leaves it, and the install request for it, signed for `code`.
    Staged place(const fs::path& tree, std::int64_t code, const std::string& version,
                 std::optional<std::size_t> lead = std::nullopt) {
        const fs::path zip = scratch.path() / ("update-" + std::to_string(++made) + ".zip");
        fixtures::zipTree(tree, zip, lead);
        const Bytes bytes = fixtures::readBytes(zip);
        const std::string folder = user.home + "/.local/share/TovekNativeMac/updates/D" + std::to_string(made);
        const std::string fileName = "TovekMac-" + version + "-native-" + std::string(MacBuild::abi) + ".zip";
        for (std::string part :
             {user.home + "/.local", user.home + "/.local/share", user.home + "/.local/share/TovekNativeMac",
              user.home + "/.local/share/TovekNativeMac/updates", folder}) {
            fs::create_directories(host(part));
            ::chown(host(part).c_str(), user.uid, user.gid);
            fs::permissions(host(part), fs::perms(0700));
        }
        sandbox->writeFile(folder + "/" + fileName, std::string(bytes.begin(), bytes.end()), 0600, user.uid, user.gid);
        return {folder + "/" + fileName, request(folder + "/" + fileName, bytes, code, version)};
    }

    std::string request(const std::string& archive, const Bytes& bytes, std::int64_t code, const std::string& version) {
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
        auto& app = sandbox->spawn(
            {.argv = {installed + "/Contents/MacOS/TovekMac", "--wait"}, .credentials = user.credentials()});
        std::uint64_t birth = 0;
        for (int i = 0; i < 500 && birth == 0; ++i) {
            birth = tv_process_start(app.pid());
        }
        auto& core = driver(staged.request, {std::to_string(app.pid()), std::to_string(birth)});
        if (!waitForOutput(core, "PREPARED")) {
            return core.output();
        }
        std::this_thread::sleep_for(500ms);
        swapWaited = core.running();
        sandbox->writeFile("/tmp/update-app.exit", "");
        return finished(core);
    }

    testsupport::TemporaryDirectory scratch{"tovek-update"};
    fs::path signedApp = scratch.path() / "TovekMac";
    std::unique_ptr<netns::Sandbox> sandbox;
    netns::TestUser user;
    controlservice::ServiceKey key;
    int made = 0;
    bool swapWaited = false;  // the last update's driver still waited while the application ran
};

}  // namespace tovek::updatesandbox
