#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovek {

// The application's one per-user storage folder: "TovekNativeMac" in the user's data folder, which is the home
// directory from the user database (the real user id's entry) + ".local/share". $HOME and $XDG_DATA_HOME are not
// read: the root update core must find the same folder for the same user. The vault ("credentials-v1"), the China
// rule bundles ("geo-<sha256>.json"), update downloads ("updates") and the application's journals live below it.
// Backup exclusion has no counterpart here, so nothing marks files for it.
struct MacStorage {
    // The folder after making sure it exists: missing folders on the way are created with mode 0700; a folder
    // that exists already is taken as it is (its mode and owner are the vault's to check). Nothing when the user
    // has no home entry or the folder cannot be had (a plain file in the way, no permission). Touches the file
    // system on every call; callable from any thread.
    static std::optional<std::filesystem::path> directory();

    // The home directory of the real user id from the user database; nothing without an entry or for an entry
    // whose home is not an absolute path.
    static std::optional<std::filesystem::path> userHome();

    // A user's entry in the user database: the login name and the home directory as recorded (possibly empty or
    // relative). Nothing without an entry.
    struct Account {
        std::string name;
        std::filesystem::path home;
        // The primary group.
        std::uint32_t gid = 0;
    };
    static std::optional<Account> account(std::uint32_t uid);

    // The folder of update downloads of the user whose home is `home`: the root update core and the application
    // name the same one.
    static std::filesystem::path updatesFolder(const std::filesystem::path& home) {
        return home / ".local/share/TovekNativeMac/updates";
    }

    // Makes the absolute path `folder` exist as directory() does: every missing folder on the way is created with
    // mode 0700, an existing directory (or a link to one) is accepted as it is. Throws std::system_error (generic
    // category) naming the folder that could not be had: ENOTDIR for something else in the way.
    static void createFolders(const std::filesystem::path& folder);
};

}  // namespace tovek
