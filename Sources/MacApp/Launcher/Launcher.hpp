#pragma once

// The program's first decision, before any QGuiApplication exists: answer an offline action of the command line
// (no display, no D-Bus, no network, no settings read) or start the application.
//
//     switch (launcher::actionFor(arguments)) { ... }         // arguments after the program's path
//     return launcher::runOffline(action, std::cout, std::cerr);
//
//   "--offline-update-location" as the only argument   prints the installed bundle's fixed path      0
//   "--offline-credential-probe" anywhere              self-tests the vault on disposable files        0 or 1
//   anything else beginning with "--offline-"          "Unknown offline action; no GUI or network started."  64
//   otherwise                                          the application starts

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string_view>

namespace tovek::launcher {

enum class Action { updateLocation, credentialProbe, refuse, startApplication };

inline constexpr std::string_view updateLocationArgument = "--offline-update-location";
inline constexpr std::string_view credentialProbeArgument = "--offline-credential-probe";
inline constexpr std::string_view offlinePrefix = "--offline-";
inline constexpr std::string_view probeDirectoryPrefix = "tv-local-credential-probe-";
inline constexpr std::string_view probePassed =
    "APP_CREDENTIAL_PROBE_PASSED; AES-GCM write/read/update/delete/persistence; disposable files; no Keychain";
inline constexpr std::string_view probeFailed = "Offline app credential probe failed.\n";
inline constexpr std::string_view refusal = "Unknown offline action; no GUI or network started.\n";

inline constexpr int refusedStatus = 64;

// The action of the arguments after the program's path, by the rules in order.
Action actionFor(std::span<const std::string_view> arguments) noexcept;

// The user's temporary directory: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path userTemporaryDirectory();

// Runs an offline action and returns the process's exit status (not for startApplication).
int runOffline(Action action, std::ostream& out, std::ostream& err);

// The vault self-test in a fresh "tv-local-credential-probe-<UUID>" below `temporary`: write, read, update,
// delete, and a record read back by a second vault on the same files. 0 and the success line, the probe folder
// removed; 1 on a failure (the failure line for a thrown error, nothing for a wrong read), the folder left.
int credentialProbe(const std::filesystem::path& temporary, std::ostream& out, std::ostream& err);

}  // namespace tovek::launcher
