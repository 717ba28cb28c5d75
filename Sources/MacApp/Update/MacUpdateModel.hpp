#pragma once

// The application's self-update: the observable state the update dialog and the settings row show, and the
// operations that change it. A check asks for the signed release manifests, verifies every compatible one and
// offers the newest; a download fetches and checks the archive into the user's "updates" folder; an installation
// hands it to a second core started in update mode, which swaps the bundle once the application has quit.
//
//     auto updates = std::make_shared<MacUpdateModel>(defaults, testKey, dependencies);   // no key: the built-in
//     co_await updates->check(true, [api] { return api->nativeUpdates(); });
//     updates->download(store);      // returns at once; the task holds the model and the store weakly
//     updates->cancel();             // any phase before the commit
//
// Main executor only, like the store: every member runs there and observers are called there. The `generation`
// token lets a newer download or a cancel win: the download task compares it before it stores progress, writes a
// status, installs, accepts the prepared update and clears `busy`; a stale task writes nothing. The check does not
// use it. Re-entry is kept out by flags: `busy` guards check, download and snooze, `showDialog` the check,
// `canCancel` the cancel. The operations need the model owned by a shared_ptr.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Controller/TunnelClient.hpp"
#include "MacApp/Model/Observers.hpp"
#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Update/MacUpdateDownload.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// What the update flow asks of the store that holds the model: the store answers it, tests script it.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // The release as the control API offers it now, verified again (GuardStore::freshUpdate); it, not the one
    // shown, goes to the core. Fails with "UPDATE_CHANGED", a verification error or the fetch's error.
    virtual rt::Awaitable<MacUpdateRelease> freshUpdate(MacUpdateRelease release) = 0;
    // The session cookie for the release's download (ControlAPI::updateCookie); none without a client.
    virtual rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease release) = 0;
    // Stops a running connection before another core starts (GuardStore::stopRecovery).
    virtual rt::Awaitable<void> stopForUpdate() = 0;
};

// What a model works with besides its settings and key. Only `main` is needed for the operations; the rest
// default to the application's own.
struct MacUpdateDependencies {
    using Download = std::function<rt::Awaitable<std::filesystem::path>(
        MacUpdateRelease release, std::filesystem::path folder, MacUpdateDownload::Progress progress,
        std::optional<std::string> cookie, std::optional<Bytes> key)>;

    // The main executor: the download task and the updater's close run here.
    rt::any_io_executor main;
    // The io executor the default updater's core client (an actor) runs on; the main executor cannot host it.
    rt::any_io_executor io;
    // Wall-clock readings of the check and the snooze; the system clocks when empty.
    std::shared_ptr<rt::TimeSource> time;
    // The user's home: downloads go to MacStorage::updatesFolder(home), where the root update core looks too.
    // MacStorage::userHome when empty.
    std::function<std::optional<std::filesystem::path>()> home;
    // The proxy hook and test inputs of the download (the control API's session configuration).
    http::SessionConfiguration session;
    // Downloads one release; a MacUpdateDownload run over `session` when empty.
    Download download;
    // Makes the client of a core in update mode; a CoreClient on `io` over the privileged launch paths when empty.
    std::function<std::shared_ptr<TunnelClient>()> makeUpdater;
    // The running application's bundle; the bundle around /proc/self/exe when empty.
    std::optional<std::filesystem::path> bundle;
    // Where the application is installed; an update replaces it in place only when the running bundle is this.
    std::filesystem::path installed{layout::applicationBundle};
};

class MacUpdateModel : public std::enable_shared_from_this<MacUpdateModel> {
public:
    enum class Property { showDialog, release, progress, status, busy, canCancel, verified };
    using Observer = Observers<Property>::Observer;
    using Fetch = std::function<rt::Awaitable<std::vector<MacUpdateRelease>>()>;

    static constexpr std::string_view snoozeKey = "guard-update-snoozed-until";

    // The minimum time from the start of a check to an automatic one, and the snooze length.
    static constexpr double checkSpacing = 300;
    static constexpr double snoozeSeconds = 86'400;
    static constexpr double downloadTimeout = 1'800;
    static constexpr double authorizationTimeout = 90;
    static constexpr std::string_view downloadFolder = "updates";
    static constexpr std::string_view bundleCore = "Contents/Helpers/TovekCore";

    // The status texts.
    static constexpr std::string_view checkingText = "正在检测更新…";
    static constexpr std::string_view unavailableText = "暂时无法检测原生 Mac 更新，请稍后重试。";
    static constexpr std::string_view noUpdateText = "当前没有可用的原生 Mac 更新。";
    static constexpr std::string_view offerPrefix = "发现新版本 ";
    static constexpr std::string_view cancelledText = "更新已取消，当前版本可继续使用。";
    static constexpr std::string_view failedText = "更新未能完成，当前版本可继续使用。请重新检测后重试。";
    static constexpr std::string_view downloadedText = "下载与校验已完成。";
    static constexpr std::string_view preparingText = "正在准备安装，请在系统窗口确认。";
    static constexpr std::string_view installingText = "正在安装并重新启动…";

    // Reads nothing and starts nothing. `defaults` holds the snooze date; `key` verifies the manifests and the
    // download wherever the flow names no key of its own (none: the built-in release key).
    explicit MacUpdateModel(std::shared_ptr<UserDefaults> defaults, std::optional<Bytes> key = std::nullopt,
                            MacUpdateDependencies dependencies = {});
    ~MacUpdateModel();
    MacUpdateModel(const MacUpdateModel&) = delete;
    MacUpdateModel& operator=(const MacUpdateModel&) = delete;

    // Published.
    bool showDialog() const noexcept { return showDialog_; }
    const std::optional<MacUpdateRelease>& release() const noexcept { return release_; }
    const std::optional<MacDownloadProgress>& progress() const noexcept { return progress_; }
    const std::string& status() const noexcept { return status_; }
    // A check, download or installation runs; stays true after a committed installation until the exit.
    bool busy() const noexcept { return busy_; }
    // False from the core's acceptance of a prepared update until that attempt fails, and after a commit.
    bool canCancel() const noexcept { return canCancel_; }
    // A verified archive that could not be installed in place.
    const std::optional<std::filesystem::path>& verified() const noexcept { return verified_; }

    // The views' writes.
    void setShowDialog(bool show);
    bool restartPending() const noexcept { return restartPending_; }
    void clearRestartPending() { restartPending_ = false; }

    std::uint64_t addObserver(Observer observer) { return observers_.add(std::move(observer)); }
    void removeObserver(std::uint64_t token) { observers_.remove(token); }

    // The stored snooze date; a missing value or one of another kind counts as the distant past.
    Date snoozedUntil() const;
    const std::optional<Bytes>& verificationKey() const noexcept { return key_; }

    // ---- Operations ----

    // Looks for a newer release and opens the dialog. Nothing while busy or while the dialog shows; an automatic
    // check (`manual` false) also nothing while snoozed or within 300 s of the start of the last check that went
    // ahead. Every compatible manifest is verified at the wall-clock time, older ones too: one that fails blocks
    // the check. Of the newer ones the highest code wins, the first in list order among equals. An automatic
    // check writes `status` only when it offers. Never fails.
    rt::Awaitable<void> check(bool manual, Fetch fetch);
    // Hides the dialog and holds automatic prompts back for a day from now; nothing while busy.
    void snooze();
    // Abandons the running download or installation (the updater's client is closed from a task of its own);
    // nothing once the core has accepted the prepared update. With nothing running it still clears `busy` and
    // `progress` and writes the cancelled text.
    void cancel();
    // Starts the download-and-install task for `release`; returns at once. Nothing while busy or with nothing
    // offered.
    void download(std::weak_ptr<UpdateHost> store);

private:
    rt::Awaitable<void> runDownload(std::shared_ptr<UpdateHost> store, MacUpdateRelease release, Uuid token);
    rt::Awaitable<void> install(std::shared_ptr<UpdateHost> store, MacUpdateRelease release, std::filesystem::path file,
                                Uuid token);
    rt::Awaitable<std::filesystem::path> fetchArchive(MacUpdateRelease release, std::filesystem::path folder,
                                                      MacUpdateDownload::Progress progress,
                                                      std::optional<std::string> cookie);
    std::shared_ptr<TunnelClient> makeUpdater() const;
    std::filesystem::path runningBundle() const;
    Date now() const;
    void publish(Property property) { observers_.notify(property); }
    void setStatus(std::string_view status);
    void setBusy(bool busy);
    void setCanCancel(bool canCancel);
    void setProgress(std::optional<MacDownloadProgress> progress);
    void setVerified(std::optional<std::filesystem::path> verified);

    const std::shared_ptr<UserDefaults> defaults_;
    const std::optional<Bytes> key_;
    const MacUpdateDependencies dependencies_;

    bool showDialog_ = false;
    std::optional<MacUpdateRelease> release_;
    std::optional<MacDownloadProgress> progress_;
    std::string status_;
    bool busy_ = false;
    bool canCancel_ = true;
    std::optional<std::filesystem::path> verified_;
    Date lastCheck_ = Date::distantPast();
    Uuid generation_ = Uuid::random();
    rt::Task<void> operation_;
    std::shared_ptr<TunnelClient> updater_;
    bool restartPending_ = false;

    Observers<Property> observers_;
};

}  // namespace tovek
