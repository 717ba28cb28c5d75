#pragma once

// The update model headless: its main executor driven by the test over a manual clock, manifests signed by a key
// of the test's own, a scripted store (fresh release, cookie, stop), a scripted download that waits for the test
// and a scripted core client in update mode.
//
//     UpdateRig rig;
//     rig.releases = {rig.manifest(MacBuild::code + 1)};
//     rig.check(true);                       // the fetch answers at once with `releases`
//     rig.model->download(rig.host);
//     rig.finishDownload();                  // the archive "arrives" in the updates folder

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Controller/ControllerRig.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "ServiceSigning.hpp"

namespace tovek::updatetest {

using namespace std::chrono_literals;
using controllertest::Outcome;

inline constexpr const char* gateway = "0123456789abcdef0123.com";

// A core reply to install or commitUpdate.
inline Outcome prepared(bool updatePrepared = true, std::optional<std::string> error = std::nullopt) {
    Outcome outcome = controllertest::reply(RuntimePhase::stopped, std::move(error));
    outcome.reply->updatePrepared = updatePrepared;
    return outcome;
}

// A manifest for this build's ABI signed by `key`, valid from `now` for five minutes; `change` edits it before
// it is signed.
inline MacUpdateRelease signedManifest(const controlservice::ServiceKey& key, Date now, std::int64_t code,
                                       std::function<void(controlservice::ReleaseManifest&)> change = {}) {
    controlservice::ReleaseManifest m;
    const std::string abi(MacBuild::abi);
    m.abis = {"arm64", abi};
    m.version = "9.0." + std::to_string(code);
    m.versionCode = code;
    m.fileName = "TovekMac-" + m.version + "-native-" + abi + ".zip";
    m.sha256 = std::string(64, 'e');
    m.expectedBytes = 4096;
    m.url = std::string("https://") + gateway + "/api/client/v1/macos/releases/download?v=" + std::to_string(code) +
            "&abi=" + abi;
    m.downloadOrigin = std::string("https://") + gateway;
    m.publishedAt = encoding::formatInternetDate(now, true);
    m.issuedAt = encoding::formatInternetDate(now, true);
    m.expiresAt = encoding::formatInternetDate(now.adding(300), true);
    m.keyId = std::string(EntranceTrust::keyID);
    if (change) change(m);
    m.signature = key.sign(controlservice::canonicalText(m));
    return json::decode<MacUpdateRelease>(controlservice::json(m));
}

// The store as the model sees it: answers at once, as the test sets it.
class ScriptedHost final : public UpdateHost {
public:
    std::function<MacUpdateRelease(const MacUpdateRelease&)> fresh = [](const MacUpdateRelease& r) { return r; };
    std::optional<std::string> cookie = "tovek_customer_session=token";
    std::vector<MacUpdateRelease> freshAsked;
    int stops = 0;

    rt::Awaitable<MacUpdateRelease> freshUpdate(MacUpdateRelease release) override {
        freshAsked.push_back(release);
        co_return fresh(release);
    }
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease) override { co_return cookie; }
    rt::Awaitable<void> stopForUpdate() override {
        ++stops;
        co_return;
    }
};

struct DownloadCall {
    MacUpdateRelease release;
    std::filesystem::path folder;
    MacUpdateDownload::Progress progress;
    std::optional<std::string> cookie;
    std::optional<Bytes> key;
    rt::OneShot<std::filesystem::path> answer;
};

class UpdateRig {
public:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 0, .blockingThreads = 1, .timeSource = clock}};
    std::filesystem::path home = makeScratch();
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    controlservice::ServiceKey key;
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    std::shared_ptr<controllertest::ScriptedTunnelClient> core =
        std::make_shared<controllertest::ScriptedTunnelClient>();
    std::deque<DownloadCall> downloads;
    int updaters = 0;
    bool hasHome = true;
    // The scripted transfer ignores its task's cancellation and hands a file over anyway.
    bool stubbornDownload = false;
    std::filesystem::path bundle = "/opt/tovek/托维.app";
    std::shared_ptr<MacUpdateModel> model;

    // What the next fetch answers; a failure when `fetchFails`.
    std::vector<MacUpdateRelease> releases;
    bool fetchFails = false;
    int fetches = 0;
    // Runs inside the fetch, before it answers.
    std::function<void()> duringFetch;

    UpdateRig() {
        MacUpdateDependencies parts;
        parts.main = runtime.executor();
        parts.time = clock;
        parts.home = [this]() -> std::optional<std::filesystem::path> {
            if (!hasHome) return std::nullopt;
            return home;
        };
        parts.download = [this](MacUpdateRelease release, std::filesystem::path folder,
                                MacUpdateDownload::Progress progress, std::optional<std::string> cookie,
                                std::optional<Bytes> key) -> rt::Awaitable<std::filesystem::path> {
            DownloadCall call{std::move(release), std::move(folder), std::move(progress),
                              std::move(cookie),  std::move(key),    {}};
            auto answer = call.answer;
            auto name = call.release.fileName;
            auto target = call.folder;
            downloads.push_back(std::move(call));
            if (!stubbornDownload) co_return co_await answer.wait();
            std::exception_ptr failure;
            try {
                co_return co_await answer.wait();
            } catch (const rt::CancellationError&) {
                failure = std::current_exception();
            }
            // A transfer that had finished just as the cancel came: it hands its file over all the same.
            (void)failure;
            co_return writeArchive(target, name);
        };
        parts.makeUpdater = [this]() -> std::shared_ptr<TunnelClient> {
            ++updaters;
            return core;
        };
        parts.bundle = bundle;
        parts.installed = "/opt/tovek/托维.app";
        makeModel(std::move(parts));
    }
    ~UpdateRig() {
        // A task spawned but not yet run would otherwise start its download after the waits below were ended.
        settle();
        core->abandonHeld();
        for (auto& call : downloads)
            call.answer.fail(rt::CancellationError{});
        settle();
        model.reset();
        settle();
        std::filesystem::remove_all(home);
    }
    UpdateRig(const UpdateRig&) = delete;
    UpdateRig& operator=(const UpdateRig&) = delete;

    // Makes the model again with other parts (the bundle it runs from).
    void runFrom(std::filesystem::path running) {
        MacUpdateDependencies parts = lastParts_;
        parts.bundle = std::move(running);
        makeModel(std::move(parts));
    }

    void settle() {
        while (runtime.ioContext().poll() > 0) {
        }
    }
    void advance(rt::Duration d) {
        settle();
        clock->advance(d);
        settle();
    }

    // A signed manifest for this build's ABI, valid from the wall clock's now for five minutes.
    MacUpdateRelease manifest(std::int64_t code, std::function<void(controlservice::ReleaseManifest&)> change = {}) {
        return signedManifest(key, Date::fromTimePoint(clock->wallNow()), code, std::move(change));
    }

    // Awaits the model's check to its end, with a fetch answering `releases`.
    void check(bool manual) {
        auto fetch = [this]() -> rt::Awaitable<std::vector<MacUpdateRelease>> {
            ++fetches;
            if (duringFetch) duringFetch();
            if (fetchFails) throw std::runtime_error("no list");
            co_return releases;
        };
        auto checked = rt::spawn(runtime.executor(), model->check(manual, fetch));
        settle();
        ASSERT_TRUE(checked.isFinished());
    }

    // Offers a newer release through a manual check.
    MacUpdateRelease offer(std::int64_t code = MacBuild::code + 1) {
        releases = {manifest(code)};
        check(true);
        EXPECT_TRUE(model->showDialog());
        return *model->release();
    }

    // Lets the oldest download end with an archive written where a real download places it.
    std::filesystem::path finishDownload() {
        DownloadCall call = std::move(downloads.front());
        downloads.pop_front();
        auto file = writeArchive(call.folder, call.release.fileName);
        call.answer.resume(file);
        settle();
        return file;
    }
    void failDownload(std::exception_ptr error) {
        DownloadCall call = std::move(downloads.front());
        downloads.pop_front();
        call.answer.fail(std::move(error));
        settle();
    }

    std::filesystem::path updatesFolder() const { return MacStorage::updatesFolder(home); }

    // The regular files below the updates folder.
    std::vector<std::filesystem::path> archives() const {
        std::vector<std::filesystem::path> found;
        if (!std::filesystem::exists(updatesFolder())) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(updatesFolder())) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        return found;
    }

    // Where a real download places its archive: a fresh subfolder of the updates folder.
    static std::filesystem::path writeArchive(const std::filesystem::path& folder, const std::string& name) {
        auto sub = folder / Uuid::random().string();
        std::filesystem::create_directories(sub);
        auto file = sub / name;
        std::ofstream(file) << "zip";
        return file;
    }

private:
    void makeModel(MacUpdateDependencies parts) {
        lastParts_ = parts;
        model = std::make_shared<MacUpdateModel>(defaults, key.publicKey(), std::move(parts));
    }
    static std::filesystem::path makeScratch() {
        std::string name = "/tmp/tv-update-XXXXXX";
        return ::mkdtemp(name.data());
    }
    MacUpdateDependencies lastParts_;
};

}  // namespace tovek::updatetest
