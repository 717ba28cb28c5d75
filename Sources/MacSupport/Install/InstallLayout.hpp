#pragma once

// Where an installation keeps each thing: the program under /opt, configuration under /etc, state under
// /var/lib, runtime sockets under /run. The paths are fixed: no root path comes from the environment or from the
// application. Only the bundle's folder is a build setting (TOVEK_INSTALL_PREFIX, absolute, default
// "/opt/tovek"). Tests do not relocate them either: they run the programs in a private mount namespace with test
// folders mounted over these ones.
//
// Everything here is root-owned, and no directory from "/" down to a file the root core trusts may be writable
// by group or others (a root-owned sticky directory such as /var/tmp above a root-owned 0700 one is allowed).

#include <sys/types.h>

#include <string_view>

#ifndef TOVEK_INSTALL_PREFIX
#define TOVEK_INSTALL_PREFIX "/opt/tovek"
#endif

namespace tovek::layout {

inline constexpr std::string_view prefix = TOVEK_INSTALL_PREFIX;

// The application bundle: one folder, so an update swaps it whole.
inline constexpr std::string_view applicationBundle = TOVEK_INSTALL_PREFIX "/托维.app";
inline constexpr std::string_view bundleInfo = "Contents/Info.plist";
inline constexpr std::string_view bundleApplication = "Contents/MacOS/TovekMac";
inline constexpr std::string_view bundleCore = "Contents/Helpers/TovekCore";
inline constexpr std::string_view bundleUnits = "Contents/Library/systemd";  // copied to unitDirectory
// The application's images (the woodcuts) and rule files; `MacBuild::resourceFolder()` finds it from the program.
inline constexpr std::string_view bundleResources = "Contents/Resources";

// The launch broker's registration: a socket and a service unit, where the package puts them
// (packageUnitDirectory) or copied from the bundle (unitDirectory, the administrator's, which systemd reads first).
inline constexpr std::string_view unitDirectory = "/etc/systemd/system";
inline constexpr std::string_view packageUnitDirectory = "/lib/systemd/system";
inline constexpr std::string_view brokerSocketUnit = "tovek-core-launch.socket";
inline constexpr std::string_view brokerServiceUnit = "tovek-core-launch.service";

// The launch broker's socket (only root can bind there).
inline constexpr std::string_view brokerSocketDirectory = "/run/tovek";
inline constexpr std::string_view brokerSocket = "/run/tovek/com.tovekvpn.native.core-launch.sock";
inline constexpr mode_t brokerSocketDirectoryMode = 0755;
inline constexpr mode_t brokerSocketMode = 0666;

// The host network lease's journal root, and the saved proxy settings of each service.
inline constexpr std::string_view networkJournal = "/var/lib/tovek/network";
inline constexpr mode_t networkJournalMode = 0700;
// Journals recovery could not read or name, moved aside (kept for a look, never retried) so they cannot lock every
// later start out.
inline constexpr std::string_view networkQuarantine = "/var/lib/tovek/network-quarantine";
inline constexpr mode_t networkQuarantineMode = 0700;
inline constexpr std::string_view proxySettings = "/var/lib/tovek/proxy";
inline constexpr mode_t proxySettingsMode = 0755;
inline constexpr mode_t proxySettingsFileMode = 0644;

// The developer gate, present on developer machines only (fixed, whatever the bundle's prefix).
inline constexpr std::string_view developmentGate = "/opt/tovek/libexec/com.tovekvpn.native.development/TovekDevGate";

// The private copy of the core for a privileged launch (a mkdtemp template).
inline constexpr std::string_view privateCoreTemplate = "/var/tmp/tv-core-launch-XXXXXX";

// The update's staging root, on the bundle's file system so the swap is a rename.
inline constexpr std::string_view updateStaging = TOVEK_INSTALL_PREFIX "/.staging";
inline constexpr mode_t updateStagingMode = 0700;

// The installation settings of both programs (InstallationSettings).
inline constexpr std::string_view installationSettingsDirectory = "/etc/tovek";
inline constexpr std::string_view installationSettings = "/etc/tovek/installation.json";
inline constexpr mode_t installationSettingsMode = 0644;

// Session sockets of the application ("/tmp/tvmac-" + a fresh folder), and the tools of the launch paths.
inline constexpr std::string_view sessionSocketPrefix = "/tmp/tvmac-";
inline constexpr std::string_view sudo = "/usr/bin/sudo";
inline constexpr std::string_view pkexec = "/usr/bin/pkexec";
inline constexpr std::string_view systemctl = "/usr/bin/systemctl";
// polkit's check of one process, and the action the broker asks it about (the policy file the bundle ships in
// Contents/Library/polkit-1, installed into /usr/share/polkit-1/actions).
inline constexpr std::string_view pkcheck = "/usr/bin/pkcheck";
inline constexpr std::string_view launchAction = "com.tovekvpn.native.core-launch";

}  // namespace tovek::layout
