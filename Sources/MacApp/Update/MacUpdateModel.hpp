#pragma once

// The observable state of the application's self-update: whether the update dialog shows, the release offered,
// the running download's progress, the status text and the handles of the running operation. The store makes one
// and keeps it for its whole life; the check, snooze, download and install operations change it, the update
// dialog and the settings row show it (they also write `showDialog` and clear `restartPending`).
//
//     MacUpdateModel updates(defaults, testKey);          // no key in the application: the built-in one
//     updates.addObserver([](MacUpdateModel::Property p) { ... });
//     Date until = updates.snoozedUntil();                 // "guard-update-snoozed-until"; distant past if unset
//
// Main executor only, like the store.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Model/Observers.hpp"
#include "MacSupport/Client/CoreClient.hpp"
#include "MacSupport/Update/MacUpdateDownload.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class MacUpdateModel {
public:
    enum class Property { showDialog, release, progress, status, busy, canCancel, verified };
    using Observer = Observers<Property>::Observer;

    static constexpr std::string_view snoozeKey = "guard-update-snoozed-until";

    // Reads nothing and starts nothing. `defaults` holds the snooze date; `key` verifies the manifests and the
    // download wherever the flow names no key of its own (none: the built-in release key).
    explicit MacUpdateModel(std::shared_ptr<UserDefaults> defaults, std::optional<Bytes> key = std::nullopt);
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

private:
    void publish(Property property) { observers_.notify(property); }

    const std::shared_ptr<UserDefaults> defaults_;
    const std::optional<Bytes> key_;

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
    std::shared_ptr<CoreClient> updater_;
    bool restartPending_ = false;

    Observers<Property> observers_;
};

}  // namespace tovek
