#pragma once

// Update bundles and archives for the installer's tests: a bundle folder with its Info.plist and executables,
// zipped by Python's zipfile through the fixture script (TOVEK_UPDATE_FIXTURE, set by the build).

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuardDomain/Build/MacBuild.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Encoding/PropertyList.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek::fixtures {

struct BundleInfo {
    std::string identifier = std::string(MacBuild::bundleID);
    std::string executable = "TovekMac";
    std::string version = "0.2.0";
    std::string code = "60";
};

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void writeInfo(const std::filesystem::path& bundle, const BundleInfo& info) {
    plist::Value::Dictionary dictionary{{"CFBundleIdentifier", plist::Value::string(info.identifier)},
                                        {"CFBundleExecutable", plist::Value::string(info.executable)},
                                        {"CFBundleShortVersionString", plist::Value::string(info.version)},
                                        {"CFBundleVersion", plist::Value::string(info.code)}};
    const Bytes xml = plist::write(dictionary, plist::Format::xml);
    writeText(bundle / layout::bundleInfo, std::string(xml.begin(), xml.end()));
}

// A bundle at `bundle` with its Info.plist and the two executables as given (copied from files, mode 0755).
inline void makeBundle(const std::filesystem::path& bundle, const BundleInfo& info,
                       const std::filesystem::path& application, const std::filesystem::path& core) {
    writeInfo(bundle, info);
    for (const auto& [from, to] : {std::pair{application, std::string(layout::bundleApplication)},
                                   std::pair{core, std::string(layout::bundleCore)}}) {
        std::filesystem::create_directories((bundle / to).parent_path());
        std::filesystem::copy_file(from, bundle / to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(bundle / to, std::filesystem::perms(0755));
    }
}

// Runs the fixture script to its end; its exit status.
inline int fixtureScript(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{TOVEK_UPDATE_FIXTURE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    platform::ChildProcess child({.executable = "/usr/bin/python3", .arguments = all});
    child.start();
    for (;;) {
        if (auto status = child.reap()) {
            return *status;
        }
        ::usleep(10'000);
    }
}

// Zips everything below `root` (names relative to it) into `archive`; with `lead`, stored after that many bytes
// of zeros.
inline void zipTree(const std::filesystem::path& root, const std::filesystem::path& archive,
                    std::optional<std::size_t> lead = std::nullopt) {
    std::vector<std::string> arguments{"zip", archive.string(), root.string()};
    if (lead) {
        arguments.push_back(std::to_string(*lead));
    }
    if (fixtureScript(arguments) != 0) {
        throw std::runtime_error("fixture script could not zip " + root.string());
    }
}

}  // namespace tovek::fixtures
