#pragma once

// Starting the application at login: a per-user launch-agent property list, and beside it the XDG autostart entry
// that a Linux desktop session actually reads. It runs as the user and needs no privilege. Both files are written
// or removed together; nothing is loaded or unloaded, the session reads them at the next login.
//
//     LoginItem::save(true, "/opt/tovek/托维.app");
//
// The files, under the home directory of the user database (not $HOME):
//     Library/LaunchAgents/com.tovekvpn.native.mac.login.plist   (0600)
//     $XDG_CONFIG_HOME/autostart/com.tovekvpn.native.mac.login.desktop   (0600; default ~/.config/autostart)
// Only an absolute XDG_CONFIG_HOME counts, as the XDG base directory rules say.

#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"

namespace tovek {

struct LoginItem {
    LoginItem() = delete;

    static constexpr std::string_view label = "com.tovekvpn.native.mac.login";
    static constexpr std::string_view executableName = "TovekMac";

    // Writes both files (enabled) or removes those that exist (disabled). Throws MacError::invalid
    // "LOGIN_ITEM_PATH" for a bundle that is not an absolute path ending in ".app" or that holds a line feed, before
    // anything is touched; otherwise the file system's std::system_error or filesystem_error, or the property
    // list's error.
    static void save(bool enabled, const std::filesystem::path& bundle);

    // The agent document: an XML property list of Label, ProgramArguments (the one path
    // <bundle>/Contents/MacOS/TovekMac), RunAtLoad true and ProcessType "Interactive". "LOGIN_ITEM_PATH" as for save,
    // and for an executable other than "TovekMac".
    static Bytes document(const std::filesystem::path& bundle, std::string_view executable);

    // The autostart entry: Type=Application, Name=托维, and Exec= the same executable path quoted as the
    // Desktop Entry rules require. The same refusals.
    static std::string desktopEntry(const std::filesystem::path& bundle, std::string_view executable);

    // The two files for a home directory and the value of XDG_CONFIG_HOME (empty: not set).
    static std::filesystem::path agentFile(const std::filesystem::path& home);
    static std::filesystem::path autostartFile(const std::filesystem::path& home, std::string_view xdgConfigHome);
};

}  // namespace tovek
