/*
 * Carries an update through three stages over shared published fields: check chooses release_,
 * download spawns runDownload for a copy of it, and install passes the archive to a second core as
 * a prepare request and then a commit. Errors of the later stages travel as exceptions to
 * runDownload, which reduces them to one status text, while check handles its own. A cancel or a
 * newer download can slip in wherever a coroutine suspends, so the token taken at the start is
 * compared with generation_ at several points afterwards. The setters store first and notify
 * second, so an observer reads the new value.
 */
#include "MacApp/Update/MacUpdateModel.hpp"

#include <boost/asio/post.hpp>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Launch/PrivilegedCoreLauncher.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

MacUpdateModel::MacUpdateModel(std::shared_ptr<UserDefaults> defaults, std::optional<Bytes> key,
                               MacUpdateDependencies dependencies)
    : defaults_(std::move(defaults)), key_(std::move(key)), dependencies_(std::move(dependencies)) {}

// Once its body runs, the download task holds the model strongly, so this cancel can only meet a
// task that has not started or is already over.
MacUpdateModel::~MacUpdateModel() { operation_.cancel(); }

// Changes the flag alone: hiding the dialog doesn't stop a running download, though it lets check
// run again once the model is idle.
void MacUpdateModel::setShowDialog(bool show) {
    showDialog_ = show;
    publish(Property::showDialog);
}

// The distant past lies before any real reading, so callers compare against it without a special
// case for "never snoozed".
Date MacUpdateModel::snoozedUntil() const {
    if (!defaults_) {
        return Date::distantPast();
    }
    const auto value = defaults_->value(snoozeKey);
    if (value) {
        if (const Date* date = std::get_if<Date>(&*value)) {
            return *date;
        }
    }
    return Date::distantPast();
}

Date MacUpdateModel::now() const {
    const auto& time = dependencies_.time ? *dependencies_.time : *rt::SystemTimeSource::shared();
    return Date::fromTimePoint(time.wallNow());
}

void MacUpdateModel::setStatus(std::string_view status) {
    status_ = std::string(status);
    publish(Property::status);
}

void MacUpdateModel::setBusy(bool busy) {
    busy_ = busy;
    publish(Property::busy);
}

void MacUpdateModel::setCanCancel(bool canCancel) {
    canCancel_ = canCancel;
    publish(Property::canCancel);
}

void MacUpdateModel::setProgress(std::optional<MacDownloadProgress> progress) {
    progress_ = std::move(progress);
    publish(Property::progress);
}

void MacUpdateModel::setVerified(std::optional<std::filesystem::path> verified) {
    verified_ = std::move(verified);
    publish(Property::verified);
}

// ---- Check ----

rt::Awaitable<void> MacUpdateModel::check(bool manual, Fetch fetch) {
    // One reading serves the snooze test, the spacing, lastCheck_ and the manifest verification.
    const Date started = now();
    if (busy_ || showDialog_) co_return;
    // With the last check started at 12:00:00, an automatic one at 12:04:59 is dropped (299 s) and
    // one at 12:05:00 goes ahead. lastCheck_ begins in the distant past, so the first is not held
    // back by the spacing.
    if (!manual && (started < snoozedUntil() || started.secondsSince(lastCheck_) < checkSpacing)) co_return;
    // Both are set before the first suspension: a second call during the fetch then stops at the
    // busy test, and a fetch that fails still counts for the spacing.
    setBusy(true);
    lastCheck_ = started;
    if (manual) setStatus(checkingText);
    // Keeps the model while the fetch is out: the caller may hold only the store's weak reference.
    auto self = shared_from_this();
    // Ends the check without an offer. An automatic check stays silent, and a manual one has its
    // checking text replaced.
    const auto giveUp = [this, manual](std::string_view text) {
        if (manual) setStatus(text);
        setBusy(false);
    };
    std::vector<MacUpdateRelease> releases;
    try {
        releases = co_await fetch();
    } catch (...) {
        giveUp(unavailableText);
        co_return;
    }
    std::vector<MacUpdateRelease> compatible;
    for (auto& release : releases) {
        // Releases for other ABIs are dropped before verification, so a bad manifest among them
        // doesn't block this build. If none is left, the verification loop passes and the check
        // ends as no update.
        if (std::find(release.abis.begin(), release.abis.end(), MacBuild::abi) != release.abis.end()) {
            compatible.push_back(std::move(release));
        }
    }
    try {
        for (const auto& release : compatible)
            release.verify(started, MacBuild::abi, key_);
    } catch (...) {
        // One manifest that does not verify, even an older one, blocks the whole check: the list as a whole is
        // not what the service signed for this build.
        giveUp(unavailableText);
        co_return;
    }
    // The snooze date and the clock are read again because both may have moved while the fetch was
    // out.
    if (!UpdatePromptPolicy::mayPrompt(manual, snoozedUntil(), now())) {
        setBusy(false);
        co_return;
    }
    const MacUpdateRelease* chosen = nullptr;
    for (const auto& release : compatible) {
        // With newer codes 12, 14 and 14 the first 14 is taken, as the comparison is strict. The
        // pointer stays valid because `compatible` no longer changes.
        if (release.isNewer() && (!chosen || release.versionCode > chosen->versionCode)) chosen = &release;
    }
    if (!chosen) {
        giveUp(noUpdateText);
        co_return;
    }
    release_ = *chosen;
    publish(Property::release);
    // Any verified file and progress belong to an earlier offer. They are cleared and the new text
    // is set before the dialog opens, so it never opens on old state.
    setVerified(std::nullopt);
    setProgress(std::nullopt);
    setStatus(std::string(offerPrefix) + chosen->version);
    setShowDialog(true);
    setBusy(false);
}

// ---- Snooze and cancel ----

void MacUpdateModel::snooze() {
    if (busy_) return;
    // The date is kept in the defaults, not in the model. Without defaults the dialog only closes,
    // and checkSpacing alone holds the next automatic check back.
    if (defaults_) defaults_->set(snoozeKey, now().adding(snoozeSeconds));
    setShowDialog(false);
}

void MacUpdateModel::cancel() {
    if (!canCancel_) return;
    // Replacing the token first makes the running task stale: its queued progress reports are
    // dropped, and its ending can't overwrite the cancelled text.
    generation_ = Uuid::random();
    operation_.cancel();
    operation_ = {};
    // Emptying updater_ tells install that the client is no longer the current one. install still
    // closes it on its way out, so close() may be called twice on one client.
    if (auto updater = std::exchange(updater_, nullptr)) {
        // cancel() cannot wait: the close runs in a task of its own, and the request in flight then fails.
        rt::detach(dependencies_.main, [updater]() -> rt::Awaitable<void> { co_await updater->close(); });
    }
    // Busy drops at once, so a new download may start while the old task is still unwinding; the
    // token keeps the two apart.
    setBusy(false);
    setProgress(std::nullopt);
    setStatus(cancelledText);
}

// ---- Download ----

void MacUpdateModel::download(std::weak_ptr<UpdateHost> store) {
    if (busy_ || !release_) return;
    // The task works on a copy, since after a cancel a new check may replace release_ while the
    // old task unwinds.
    MacUpdateRelease release = *release_;
    setBusy(true);
    setCanCancel(true);
    generation_ = Uuid::random();
    const Uuid token = generation_;
    std::weak_ptr<MacUpdateModel> weak = weak_from_this();
    operation_ = rt::spawn(dependencies_.main, [weak, store, release, token]() -> rt::Awaitable<void> {
        // The references are weak only until the task starts; from here it holds the model and the
        // store until it ends.
        auto self = weak.lock();
        auto host = store.lock();
        if (!self || !host) co_return;
        co_await self->runDownload(std::move(host), release, token);
    });
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into the two long frames below to pair its recycling
// operator new with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> MacUpdateModel::runDownload(std::shared_ptr<UpdateHost> store, MacUpdateRelease release,
                                                Uuid token) {
    // Kept outside the try so that success and failure share the ending below.
    std::exception_ptr failure;
    try {
        const auto home = dependencies_.home ? dependencies_.home() : MacStorage::userHome();
        if (!home) throw MacError::system(code::UPDATE_DIRECTORY);
        const auto folder = MacStorage::updatesFolder(*home);
        try {
            MacStorage::createFolders(folder);
        } catch (const std::system_error&) {
            throw MacError::system(code::UPDATE_DIRECTORY);
        }
        std::weak_ptr<MacUpdateModel> weak = weak_from_this();
        auto main = dependencies_.main;
        // The report is posted to the main executor, so generation_ and progress_ are touched only
        // there. The token is compared on arrival, because a cancel may come while the report is
        // queued.
        MacUpdateDownload::Progress progress = [weak, token, main](const MacDownloadProgress& report) {
            boost::asio::post(main, [weak, token, report] {
                auto self = weak.lock();
                if (self && self->generation_ == token) self->setProgress(report);
            });
        };
        auto cookie = co_await store->updateCookie(release);
        const auto file = co_await fetchArchive(release, folder, std::move(progress), std::move(cookie));
        // A cancel can arrive after the last byte, so the finished file is removed here. A failed
        // removal is ignored so that it doesn't hide the cancellation.
        if (generation_ != token || rt::isCancelled()) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            throw rt::CancellationError{};
        }
        setStatus(downloadedText);
        const auto running = runningBundle().lexically_normal().string();
        // The paths are compared as normalised text, so "/a/./b" equals "/a/b", but symbolic links
        // are not resolved. An empty path, from an unreadable program link, doesn't match an
        // install location, and the file is offered instead.
        if (running == dependencies_.installed.lexically_normal().string()) {
            co_await install(store, release, file, token);
        } else {
            // Not running from the install location: nothing is replaced in place; the dialog offers the file.
            setVerified(file);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A stale task leaves before it touches busy_ and operation_, which may by now belong to a
    // newer download.
    if (generation_ != token) co_return;
    // Only cancellation is told apart; the error codes thrown above do not reach the status.
    if (failure) setStatus(OperationFailure::isCancellation(failure) ? cancelledText : failedText);
    // After a committed installation restartPending_ is true, so the model stays busy; on the
    // other paths it is normally false and busy is released.
    setBusy(restartPending_);
    operation_ = {};
}

// The session and the timeout apply only to the built-in download; a supplied one gets the key and
// cookie but sets its own limits. `download` lives in this coroutine's frame, so it outlasts its
// run.
rt::Awaitable<std::filesystem::path> MacUpdateModel::fetchArchive(MacUpdateRelease release,
                                                                  std::filesystem::path folder,
                                                                  MacUpdateDownload::Progress progress,
                                                                  std::optional<std::string> cookie) {
    if (dependencies_.download) {
        co_return co_await dependencies_.download(std::move(release), std::move(folder), std::move(progress),
                                                  std::move(cookie), key_);
    }
    MacUpdateDownload download(std::move(release), std::move(folder), std::move(progress));
    co_return co_await download.run(std::move(cookie), dependencies_.session, downloadTimeout, key_);
}

// coreTunnelClients returns a factory, which is called at once for a single client; install
// launches it later.
std::shared_ptr<TunnelClient> MacUpdateModel::makeUpdater() const {
    if (dependencies_.makeUpdater) return dependencies_.makeUpdater();
    return coreTunnelClients(dependencies_.io, std::make_shared<PrivilegedCoreLauncher>())({});
}

// On Linux the link /proc/self/exe names the running executable. The error_code overload turns a
// failed read into an empty path instead of an exception.
std::filesystem::path MacUpdateModel::runningBundle() const {
    if (dependencies_.bundle) return *dependencies_.bundle;
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : bundleOfProgram(program);
}

// ---- Installation ----

rt::Awaitable<void> MacUpdateModel::install(std::shared_ptr<UpdateHost> store, MacUpdateRelease release,
                                            std::filesystem::path file, Uuid token) {
    // Asked before the connection is stopped, so a withdrawn release or a failed fetch leaves the
    // user's connection running.
    const MacUpdateRelease fresh = co_await store->freshUpdate(release);
    co_await store->stopForUpdate();
    // Until updater_ is set, cancel() has no client to close, so a cancel made during the two
    // awaits above is caught here.
    co_await rt::checkCancellation();
    auto client = makeUpdater();
    // Stored before the launch, so that cancel() can close the client while the authorization is
    // still pending.
    updater_ = client;
    setStatus(preparingText);
    std::exception_ptr failure;
    try {
        co_await client->launch(runningBundle() / bundleCore, true, authorizationTimeout);
        CoreRequest install(CoreRequest::Command::install);
        install.update = MacInstallRequest(json::toValue(fresh).as_object(), file);
        const CoreReply prepared = co_await client->request(std::move(install));
        // A reply without an error is not enough: updatePrepared must be true as well. A changed
        // token also fails here, and runDownload then discards the error as stale.
        if (prepared.error || prepared.updatePrepared != true || generation_ != token) {
            throw MacError::system(code::UPDATE_PREPARE);
        }
        co_await rt::checkCancellation();
        // Cancelling is shut off before the commit is sent, so cancel() can't close the client in
        // the middle of it.
        setCanCancel(false);
        setStatus(installingText);
        CoreRequest commit(CoreRequest::Command::commitUpdate);
        const CoreReply committed = co_await client->request(std::move(commit));
        if (committed.error || committed.updatePrepared != true) throw MacError::system(code::UPDATE_COMMIT);
    } catch (...) {
        // The exception is kept because C++ forbids co_await inside a handler, and the client has
        // to be closed on both paths.
        failure = std::current_exception();
    }
    co_await client->close();
    // A cancel may have dropped this client and a newer download made its own: only this one is cleared.
    if (updater_ == client) updater_ = nullptr;
    if (failure) {
        // A stale attempt leaves these fields alone, as a newer download may be using them.
        if (generation_ == token) {
            setCanCancel(true);
            setVerified(std::nullopt);
        }
        std::rethrow_exception(failure);
    }
    // restartPending_ has no notification of its own, so it is set before the dialog's: an
    // observer of that change already reads true. runDownload reads it next, to keep the model
    // busy.
    restartPending_ = true;
    setShowDialog(false);
}

#pragma GCC diagnostic pop

}  // namespace tovek
