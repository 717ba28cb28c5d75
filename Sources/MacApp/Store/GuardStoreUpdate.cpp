// The store's side of the update flow: the model it holds, the check over its control-API client, and the fresh
// release, the download cookie and the stop the model asks for before an installation.

#include <algorithm>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "MacApp/Store/GuardStore.hpp"

namespace tovek {

void GuardStore::makeUpdates() {
    MacUpdateDependencies parts = std::move(configuration_.updates);
    if (!parts.main) parts.main = configuration_.main;
    if (!parts.time) parts.time = configuration_.time;
    if (!parts.bundle) parts.bundle = configuration_.bundle;
    // The download follows the same proxy settings and test inputs as the control API.
    parts.session = configuration_.api.session;
    if (!parts.io) parts.io = ioExecutor();
    // The settings outlive the store: the process's FileDefaults, or the configuration's store.
    std::shared_ptr<UserDefaults> settings(std::shared_ptr<void>(), &defaults());
    updates_ = std::make_shared<MacUpdateModel>(std::move(settings), configuration_.updateKey, std::move(parts));
}

rt::Awaitable<void> GuardStore::checkUpdates(bool manual) {
    if (!savesPreferences_ || !api_ || !bootstrap_) co_return;
    auto api = api_;
    auto updates = updates_;
    // Named first: a capturing lambda made in the co_await's own expression is destroyed twice by GCC 12.
    MacUpdateModel::Fetch fetch = [api] { return api->nativeUpdates(); };
    co_await updates->check(manual, std::move(fetch));
}

rt::Awaitable<MacUpdateRelease> GuardStore::freshUpdate(MacUpdateRelease release) {
    if (!api_ || !bootstrap_) throw GuardError::server(code::UPDATE_CHANGED);
    auto self = shared_from_this();
    const auto client = api_;
    const std::string email = bootstrap_->account.email;
    const auto listed = co_await client->nativeUpdates();
    if (api_ != client || !bootstrap_ || bootstrap_->account.email != email) {
        throw GuardError::server(code::UPDATE_CHANGED);
    }
    const auto match = std::find_if(listed.begin(), listed.end(), [&release](const MacUpdateRelease& entry) {
        return entry.versionCode == release.versionCode && entry.sha256 == release.sha256 &&
               entry.expectedBytes == release.expectedBytes;
    });
    if (match == listed.end()) throw GuardError::server(code::UPDATE_CHANGED);
    match->verify(Date::fromTimePoint(configuration_.time->wallNow()), MacBuild::abi, updates_->verificationKey());
    co_return *match;
}

rt::Awaitable<std::optional<std::string>> GuardStore::updateCookie(MacUpdateRelease release) {
    if (!api_) co_return std::nullopt;
    auto client = api_;
    co_return co_await client->updateCookie(std::move(release));
}

rt::Awaitable<void> GuardStore::stopForUpdate() {
    auto self = shared_from_this();
    co_await stopRecovery();
}

}  // namespace tovek
