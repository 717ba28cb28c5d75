#pragma once

// The installation of a downloaded update, in the root core's update mode, in two steps the application drives:
//
//     auto prepared = MacUpdateInstaller::prepare(request, uid);   // on "install": staged, checked, locked
//     ... reply, read "commitUpdate", reply, close the channel ...
//     co_await prepared->applyAfterExit(pid, birth);               // the application gone: swap and relaunch
//
// Everything lives in the staging root beside the bundle (`<prefix>/.staging`, root, exactly 0700), so the swap
// is one rename on one file system:
//
//     install.lock                 held exclusively from prepare until the PreparedMacUpdate is destroyed
//     stage-<UUID>/archive.zip     the root-owned copy of the user's archive, the only one read after the copy
//     stage-<UUID>/extract/托维.app the staged bundle
//     previous-<UUID>.app          the bundle an update replaced; the latest one is kept
//
// prepare runs no tool: libarchive extracts (bounded by what it writes, in the C.UTF-8 character type on its own
// thread), the code identity's deep check replaces the signature tool. Extraction and the bundle check share
// one limit of their own (unpackLimit), which with the copy and the hash of the largest archive fits inside the
// application's 180 s wait for the install reply.
//
// Failures are MacError with the codes below, the manifest's GuardError, the archive check's "ZIP_" codes, a
// std::system_error (or std::filesystem::filesystem_error) of the file system, passed on unchanged, and
// rt::CancellationError.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Blocking.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

// The exchange of the installed and the staged bundle.
namespace AppSwap {

using Operation = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// tv_swap_paths; MacError system "UPDATE_ATOMIC_SWAP" when it fails (nothing changed then).
void exchange(const std::filesystem::path& a, const std::filesystem::path& b);
// A rename on one file system; its std::filesystem::filesystem_error unchanged.
void move(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges `installed` and `staged`, then moves `staged` (the old bundle now) to `backup`. MacError invalid
// "UPDATE_SWAP_PATH" before anything changes when a path is empty or a folder path, installed and staged name
// one path, or something exists at backup. When the move fails the exchange is undone and the move's error is
// thrown; when the undoing fails too, its error.
void replace(const std::filesystem::path& installed, const std::filesystem::path& staged,
             const std::filesystem::path& backup, const Operation& exchangeOperation = exchange,
             const Operation& moveOperation = move);

}  // namespace AppSwap

// One staged update: the staging folder, the install lock, and what the swap needs. Destroying it removes the
// staging folder (unless a failed swap left something there that must not be lost) and releases the lock.
class PreparedMacUpdate {
public:
    // How long the application may take to exit after the commit.
    static constexpr std::chrono::seconds exitLimit{90};
    static constexpr std::chrono::milliseconds exitPoll{200};
    static constexpr std::string_view relauncher = "/usr/bin/systemd-run";

    // Takes ownership of `exclusive`, the install lock's descriptor. prepare() makes these; tests may too.
    PreparedMacUpdate(std::filesystem::path stage, std::filesystem::path installed, std::filesystem::path application,
                      std::filesystem::path backup, std::uint32_t uid, int exclusive);
    ~PreparedMacUpdate();
    PreparedMacUpdate(const PreparedMacUpdate&) = delete;
    PreparedMacUpdate& operator=(const PreparedMacUpdate&) = delete;

    const std::filesystem::path& stage() const noexcept { return stage_; }
    const std::filesystem::path& installed() const noexcept { return installed_; }
    const std::filesystem::path& application() const noexcept { return application_; }
    const std::filesystem::path& backup() const noexcept { return backup_; }
    std::uint32_t uid() const noexcept { return uid_; }
    bool retainsStage() const noexcept { return retainStage_; }

    // The runner of the relaunch command (SystemCommands unless replaced).
    void useRunner(std::shared_ptr<CommandRunning> runner) { runner_ = std::move(runner); }

    // Waits (polling every 0.2 s on the task's monotonic clock, cancellable) until the process `pid` started at
    // `birth` has gone (a birth of 0 never matches: no wait), then swaps the bundles (AppSwap::replace), flushes
    // the install location's folder, relaunches the application for the user and removes earlier backups.
    // MacError system "UPDATE_APP_DID_NOT_EXIT" after 90 s (nothing changed); the swap's errors; "UPDATE_USER"
    // when the user has no name to start a session unit for, "UPDATE_RELAUNCH" when the relaunch command fails
    // (the swap stays); the runner's errors unchanged.
    rt::Awaitable<void> applyAfterExit(std::int32_t pid, std::uint64_t birth);

    // The relaunch as one argument vector: through the user's service manager, so the application gets the
    // session's display and bus; the command returns once the unit has started.
    static std::vector<std::string> relaunchArguments(const std::string& user, const std::filesystem::path& installed);

private:
    void removeEarlierBackups() const;

    std::filesystem::path stage_;
    std::filesystem::path installed_;
    std::filesystem::path application_;
    std::filesystem::path backup_;
    std::uint32_t uid_;
    int exclusive_;
    bool retainStage_ = false;
    std::shared_ptr<CommandRunning> runner_;
};

struct MacUpdateInstaller {
    // The install location the application compares its own bundle with.
    static constexpr std::string_view applicationURL = layout::applicationBundle;
    // Extraction and the staged bundle's check together, on the monotonic clock.
    static constexpr std::chrono::seconds unpackLimit{120};
    // At most this many bytes are written by extraction in all.
    static constexpr std::int64_t extractionLimit = 536'870'912;

    struct Options {
        // Polled between chunks of the copy, the hash and the extraction.
        const rt::CancelFlag* cancel = nullptr;
        // The release key; absent: the built-in one. Only tests pass theirs.
        std::optional<Bytes> releaseKey;
    };

    // Stages and checks the archive of `request` for the user `uid`, as root, and answers the staged update
    // holding the install lock. Codes, in the order of the checks: "UPDATE_INSTALL_LOCATION" (not root, or uid
    // 0), the manifest's, "UPDATE_PRODUCT_PATH", "UPDATE_USER", "UPDATE_ARCHIVE_LOCATION" (not below the user's
    // updates folder, a link, a path over 4,096 bytes), "UPDATE_PRODUCT" (the installed bundle is not ours or not
    // older), "UPDATE_STAGE_OWNER", "UPDATE_LOCK", "UPDATE_BUSY", "UPDATE_ARCHIVE_OPEN", "UPDATE_ARCHIVE_FILE"
    // (not a regular file of the user of the manifest's size), "UPDATE_ARCHIVE_SIZE", "UPDATE_ARCHIVE_HASH", the
    // archive check's, "UPDATE_EXTRACT" (libarchive failed, more written than declared or than 512 MiB, entries
    // that differ from the checked list), "UPDATE_APP_IDENTITY"; MacError timeout past unpackLimit. On a failure
    // after the staging folder was made it is removed and the lock released.
    static std::unique_ptr<PreparedMacUpdate> prepare(const MacInstallRequest& request, std::uint32_t uid,
                                                      const Options& options);
    static std::unique_ptr<PreparedMacUpdate> prepare(const MacInstallRequest& request, std::uint32_t uid) {
        return prepare(request, uid, Options{});
    }

    // Extracts `archive` (already inspected: `entries` is what inspect answered) into the existing folder `into`,
    // with the bounds above, on a thread of its own. MacError system "UPDATE_EXTRACT", MacError timeout when the
    // monotonic clock reaches `deadline`, rt::CancellationError.
    static void extract(const std::filesystem::path& archive, const std::filesystem::path& into,
                        const std::vector<UpdateZip::Entry>& entries, std::chrono::steady_clock::time_point deadline,
                        const rt::CancelFlag* cancel = nullptr);
};

}  // namespace tovek
