// The bundle's generated notices file against what the two programs really map: TovekMac on the offscreen
// platform up to its window, TovekCore running as root (its watchdog mode, which waits on a process of the test).
// Every shared object and font file in /proc/<pid>/maps belongs to a Debian package that the file lists with its
// copyright text.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The packages the notices list, each with whether its section carries a copyright text (or names the package
// whose identical text it shares).
std::map<std::string, bool> listedPackages(const std::string& notices) {
    std::map<std::string, bool> packages;
    std::istringstream lines(notices);
    std::string line, current;
    bool inText = false;
    for (; std::getline(lines, line);) {
        if (line.starts_with("Package: ")) {
            current = line.substr(9);
            packages[current] = false;
            inText = false;
        } else if (line.starts_with("=====")) {
            current.clear();
        } else if (!current.empty() && line.empty()) {
            inText = true;
        } else if (!current.empty() && inText && !line.empty()) {
            packages[current] = true;
        }
    }
    return packages;
}

// Shared objects and fonts mapped by `pid`.
std::set<std::string> mappedFiles(pid_t pid) {
    static const std::regex wanted(R"((\.so(\.[0-9.]+)?$)|(\.(ttf|ttc|otf|pfb|pcf(\.gz)?)$))");
    std::set<std::string> files;
    std::istringstream lines(readAll("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(lines, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (std::regex_search(path, wanted)) files.insert(path);
    }
    return files;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// dpkg's package of the file, also under its usrmerge twin; empty when none owns it.
std::string packageOf(const std::string& path) {
    std::vector<std::string> names{path, fs::weakly_canonical(path).string()};
    for (const auto& name : std::vector<std::string>(names)) {
        if (name.starts_with("/usr/lib/")) names.push_back(name.substr(4));
        if (name.starts_with("/lib/") || name.starts_with("/lib64/")) names.push_back("/usr" + name);
    }
    for (const auto& name : names) {
        const std::string out = run("dpkg -S '" + name + "' 2>/dev/null");
        const auto colon = out.find(": ");
        if (colon == std::string::npos || out.starts_with("diversion")) continue;
        std::string package = out.substr(0, out.find_first_of(",:"));
        return package;
    }
    return {};
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args, env;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The files of `mapped` whose package the notices do not list with a text.
std::vector<std::string> unlisted(const std::set<std::string>& mapped, const std::map<std::string, bool>& listed,
                                  const std::string& program) {
    std::vector<std::string> missing;
    for (const auto& file : mapped) {
        if (fs::equivalent(file, program)) continue;
        const std::string package = packageOf(file);
        auto found = listed.find(package);
        if (package.empty() || found == listed.end() || !found->second) missing.push_back(file + " (" + package + ")");
    }
    return missing;
}

std::string listing(const std::vector<std::string>& files) {
    std::string text;
    for (const auto& file : files)
        text += "  " + file + "\n";
    return text;
}

TEST(TabsNotices, EveryLibraryAndFontBothProgramsMapIsListedWithItsCopyright) {
    TOVEK_REQUIRE_SANDBOX();
    const std::string notices = readAll(TOVEK_NOTICES_FILE);
    ASSERT_FALSE(notices.empty()) << TOVEK_NOTICES_FILE;
    const auto listed = listedPackages(notices);
    ASSERT_GT(listed.size(), 20u);
    for (const auto& [package, hasText] : listed)
        EXPECT_TRUE(hasText) << package << " is listed without a copyright text";

    tovek::testsupport::TemporaryDirectory home("tv-notices");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const std::string h = home.path().string();
    const pid_t app =
        spawn({TOVEK_APP_PROGRAM}, {"HOME=" + h, "XDG_RUNTIME_DIR=" + h + "/run", "XDG_CONFIG_HOME=" + h + "/config",
                                    "QT_QPA_PLATFORM=offscreen", "LANG=zh_CN.UTF-8", "PATH=/usr/bin:/bin"});
    ASSERT_GT(app, 0);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        std::this_thread::sleep_for(100ms);
        up = fs::exists(home.path() / "run" / "tovek-mac.sock");
    }
    std::this_thread::sleep_for(1s);  // the window's QML has loaded its modules and fonts
    const auto appFiles = mappedFiles(app);
    stop(app);
    ASSERT_TRUE(up) << "TovekMac did not come up";
    EXPECT_GT(appFiles.size(), 20u);
    const auto appMissing = unlisted(appFiles, listed, TOVEK_APP_PROGRAM);
    EXPECT_TRUE(appMissing.empty()) << "TovekMac maps files the notices do not cover:\n" << listing(appMissing);

    // The core, as root in a mount sandbox (its journal folder is the sandbox's), waits on a process of ours
    // under a journal id that names no journal, so it ends cleanly after it.
    tovek::netns::Sandbox sandbox({.extraFolders = {"/var/lib/tovek"}});
    const pid_t watched = spawn({"/bin/sleep", "30"}, {});
    std::this_thread::sleep_for(100ms);
    const std::string start = std::to_string(tv_process_start(watched));
    auto& core = sandbox.spawn(
        {.argv = {TOVEK_CORE_PROGRAM, "--watchdog", tovek::Uuid::random().string(), std::to_string(watched), start}});
    std::this_thread::sleep_for(1s);
    const auto coreFiles = mappedFiles(core.pid());
    stop(watched);
    EXPECT_TRUE(core.output().empty()) << core.output();
    EXPECT_GT(coreFiles.size(), 5u);
    const auto coreMissing = unlisted(coreFiles, listed, TOVEK_CORE_PROGRAM);
    EXPECT_TRUE(coreMissing.empty()) << "TovekCore maps files the notices do not cover:\n" << listing(coreMissing);
}

}  // namespace
