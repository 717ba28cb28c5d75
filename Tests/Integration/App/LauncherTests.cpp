// The real TovekMac over its command line, with no display and in an empty network namespace: the offline
// actions answer without a GUI or a network, and a second start shows the running instance instead of starting
// another.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacApp/Launcher/Launcher.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Launcher : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        empty = &run->addNamespace("app");  // lo only: nothing could be reached
        scratch = fs::temp_directory_path() / ("tovek-launcher-" + Uuid::random().string());
        temporary = scratch / "tmp";
        runtimeDir = scratch / "run";
        fs::create_directories(temporary);
        fs::create_directories(runtimeDir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        NetnsTest::TearDown();
    }

    // No DISPLAY, no WAYLAND_DISPLAY, no session bus: whatever would need one fails loudly.
    std::vector<std::string> environment(const fs::path& tmp) const {
        return {"PATH=/usr/bin:/bin", "HOME=" + scratch.string(), "TMPDIR=" + tmp.string(),
                "XDG_RUNTIME_DIR=" + runtimeDir.string(), "LANG=C.UTF-8"};
    }
    netns::CommandResult app(std::vector<std::string> arguments, const fs::path& tmp) const {
        arguments.insert(arguments.begin(), TOVEK_APP_PROGRAM);
        netns::CommandOptions options;
        options.netnsFd = empty->fd();
        options.environment = environment(tmp);
        return netns::runCommand(arguments, options);
    }

    netns::Namespace* empty = nullptr;
    fs::path scratch;
    fs::path temporary;
    fs::path runtimeDir;
};

TEST_F(Launcher, OfflineActionsByTheArgumentTable) {
    const std::string passed = std::string(launcher::probePassed) + "\n";
    const std::string refused(launcher::refusal);
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> table = {
        {{"--offline-update-location"}, 0, "/opt/tovek/托维.app\n", ""},
        {{"--offline-update-location", "x"}, 64, "", refused},
        {{"--offline-update-location", "--offline-credential-probe"}, 0, passed, ""},
        {{"--offline-nothing", "--offline-credential-probe", "y"}, 0, passed, ""},
        {{"--offline-"}, 64, "", refused},
        {{"plain", "--offline-other"}, 64, "", refused},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.arguments.front());
        const auto result = app(row.arguments, temporary);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, row.status) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_TRUE(fs::is_empty(temporary)) << "a passed probe leaves no folder behind";
        EXPECT_TRUE(fs::is_empty(runtimeDir)) << "no instance was started";
    }
    EXPECT_FALSE(fs::exists("/opt/tovek/托维.app")) << "the location is fixed, not looked up";
}

// A temporary directory on a read-only mount: the probe's first write fails, with the failure line and 1.
TEST_F(Launcher, ProbeOnAReadOnlyTemporaryDirectoryFails) {
    const fs::path readOnly = scratch / "ro";
    fs::create_directories(readOnly);
    netns::CommandOptions options;
    options.netnsFd = empty->fd();
    options.environment = environment(readOnly);
    const auto result = netns::runCommand(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o ro tmpfs \"$TMPDIR\" && exec \"$0\" --offline-credential-probe", TOVEK_APP_PROGRAM},
        options);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(launcher::probeFailed));
}

// Arguments that are not offline actions start the application (it takes the instance's lock and listens);
// a second start then only asks it to show its window and ends with 0.
TEST_F(Launcher, OtherArgumentsStartOneInstancePerUser) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--offline"}, {"a--offline-b"}}) {
        SCOPED_TRACE(arguments.empty() ? "none" : arguments.front());
        fs::remove(runtimeDir / "tovek-mac.sock");  // the last round's instance, killed, left its socket
        netns::ExecSpec spec;
        spec.argv = {TOVEK_APP_PROGRAM};
        spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
        spec.netnsFd = empty->fd();
        auto env = environment(temporary);
        env.push_back("QT_QPA_PLATFORM=offscreen");  // the first instance draws nowhere; the second needs nothing
        spec.environment = env;
        const pid_t first = netns::startProcess(spec);
        const fs::path socket = runtimeDir / "tovek-mac.sock";
        for (int i = 0; i < 300 && !fs::exists(socket); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(socket)) << "the application started and listens for later starts";
        const auto second = app({}, temporary);
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_FALSE(netns::waitFor(first, 0ms).has_value()) << "the first instance runs on";
        ::kill(first, SIGKILL);
        ASSERT_TRUE(netns::waitFor(first, 10s).has_value());
    }
}

}  // namespace
}  // namespace tovek
