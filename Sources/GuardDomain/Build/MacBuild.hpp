#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovek {

// Build identity: the version shown to the user, the build number that decides whether a release is newer, and the
// names a release must match. The version is the project's VERSION and the build number the cache setting
// TOVEK_BUILD_CODE; `abi` is the processor of the target ("arm64" on aarch64, "x86_64" on x86_64), since it chooses
// the release archive the update flow installs.
struct MacBuild {
    static const std::string_view version;
    static const int code;
    static constexpr std::string_view bundleID = "com.tovekvpn.native.mac";
    static const std::string_view abi;
    // "Tovek-Mac/" + version + " Native/" + code, built once on first use.
    static const std::string& userAgent();
    // The application's resource folder: the bundle's Contents/Resources next to the running program
    // (…/托维.app/Contents/MacOS/TovekMac, read from /proc/self/exe, never a fixed path); nothing when the program
    // does not run from a bundle. The overload takes the program's path.
    static std::optional<std::filesystem::path> resourceFolder();
    static std::optional<std::filesystem::path> resourceFolder(const std::filesystem::path& program);
};

}  // namespace tovek
