// The desktop proxy mirror against a real session bus and dconf: a test user of the sandbox with a
// dbus-daemon of its own on "/run/user/<uid>/bus", which starts dconf-service on the first write. The lease runs
// in a child that joins the sandbox (the user database and /run/user are the sandbox's) and the "mac"
// namespace; every value is read back independently with gsettings as the user.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "Harness/GTest.hpp"
#include "HostNetwork/FileText.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"

using namespace tovek::netns;
using tovek::hostnettest::fileText;
using tovek::LeaseRecord;
using tovek::MacError;
using tovek::NetworkLease;
using tovek::PhysicalPath;

namespace {

class DesktopMirrorOnABus : public NetnsTest {
protected:
    void buildNamespaces() override {
        if (auto reason = sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
        layout.emplace(*run, MacGatewayOptions{});
        sandbox.emplace();
        user = sandbox->users()[0];
        runtime = "/run/user/" + std::to_string(user.uid);
        startBus();
        // The user's own settings before the takeover: automatic, with an HTTPS proxy of the company.
        set("org.gnome.system.proxy", "mode", "'auto'");
        set("org.gnome.system.proxy.https", "host", "'proxy.corp'");
        set("org.gnome.system.proxy.https", "port", "3128");
        before = values();
    }

    void startBus() {
        bus = &sandbox->spawn({.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        "--address=unix:path=" + runtime + "/bus"},
                               .credentials = user.credentials(),
                               .environment = environment()});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox->hostPath(runtime + "/bus")); }));
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + user.home, "XDG_RUNTIME_DIR=" + runtime,
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus", "GSETTINGS_BACKEND=dconf",
                "PATH=/usr/bin:/bin"};
    }

    CommandResult gsettings(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "/usr/bin/gsettings");
        return sandbox->run(arguments, {.credentials = user.credentials(), .environment = environment()});
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) const {
        ASSERT_TRUE(gsettings({"set", schema, key, value}).ok());
    }
    // The six values as the user's own gsettings reads them.
    std::map<std::string, std::string> values() const {
        std::map<std::string, std::string> read;
        for (const auto& key : tovek::DesktopMirrorRecord::keys()) {
            const auto dot = key.find('.');
            const std::string schema =
                dot == std::string::npos ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + key.substr(0, dot);
            auto result = gsettings({"get", schema, dot == std::string::npos ? key : key.substr(dot + 1)});
            while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
            read[key] = result.out;
        }
        return read;
    }

    // Runs `body` with a lease on the Linux back end in a child inside the sandbox and "mac"; its journal is the
    // file /var/lib/tovek/record.json of the sandbox. The child's exit: 0, or 1 with the error code written to
    // /var/lib/tovek/error.
    std::string inCore(const std::function<void(NetworkLease&, const PhysicalPath&)>& body) {
        pid_t child = ::fork();
        if (child == 0) {
            std::string code = "none";
            try {
                if (::setns(layout->mac.fd(), CLONE_NEWNET) != 0 || ::setns(sandbox->mountNsFd(), CLONE_NEWNS) != 0 ||
                    ::chdir("/") != 0) {
                    ::_exit(3);
                }
                tovek::SystemCommands commands;
                tovek::LinuxHostNetwork host(commands, "/var/lib/tovek/resolv.conf");
                tovek::SystemProxyPreferences proxies;
                NetworkLease lease(host, proxies, [](const std::optional<LeaseRecord>& record) {
                    std::ofstream out("/var/lib/tovek/record.json", std::ios::trunc);
                    if (record) out << tovek::json::encode(*record);
                });
                lease.mirrorDesktopOf(user.uid);
                body(lease, PhysicalPath::discover(host));
            } catch (const MacError& error) {
                code = error.traceCode();
            } catch (const std::exception& error) {
                code = std::string("other: ") + error.what();
            }
            std::ofstream("/var/lib/tovek/error", std::ios::trunc) << code;
            ::_exit(code == "none" ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::ifstream in(sandbox->hostPath("/var/lib/tovek/error"));
        std::string code;
        std::getline(in, code);
        return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "setns failed" : code;
    }

    std::optional<LeaseRecord> journal() const {
        const auto text = fileText(sandbox->hostPath("/var/lib/tovek/record.json"));
        if (text.empty()) return std::nullopt;
        return tovek::json::decode<LeaseRecord>(text);
    }

    std::string statusFile() const { return fileText(sandbox->hostPath("/var/lib/tovek/proxy/desktop-mirror.json")); }

    std::optional<MacGatewayLayout> layout;
    std::optional<Sandbox> sandbox;
    TestUser user;
    std::string runtime;
    BackgroundProcess* bus = nullptr;
    std::map<std::string, std::string> before;
};

TEST_F(DesktopMirrorOnABus, CaptureAndRestoreReadBackThroughTheUsersOwnGsettings) {
    ASSERT_EQ(inCore([](NetworkLease& lease, const PhysicalPath& path) { lease.captureProxy("utun0", path, 8080); }),
              "none");
    EXPECT_EQ(values(), (std::map<std::string, std::string>{{"mode", "'manual'"},
                                                             {"http.host", "'127.0.0.1'"},
                                                             {"http.port", "8080"},
                                                             {"https.host", "'127.0.0.1'"},
                                                             {"https.port", "8080"},
                                                             {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}}));
    const auto record = journal();
    ASSERT_TRUE(record && record->proxy && record->proxy->desktop);
    EXPECT_EQ(record->proxy->desktop->state, "mirrored");
    EXPECT_EQ(record->proxy->desktop->previous, before);
    EXPECT_NE(statusFile().find("\"state\":\"mirrored\""), std::string::npos) << statusFile();

    // The user moves HTTPS elsewhere meanwhile: that group stays theirs, the others come back.
    set("org.gnome.system.proxy.https", "host", "'other.corp'");
    ASSERT_EQ(inCore([&](NetworkLease& lease, const PhysicalPath&) { lease.restore(record, false); }), "none");
    auto now = values();
    EXPECT_EQ(now.at("mode"), "'auto'");
    EXPECT_EQ(now.at("http.host"), "''");
    EXPECT_EQ(now.at("http.port"), "8080");  // the schema's default
    EXPECT_EQ(now.at("https.host"), "'other.corp'");
    EXPECT_EQ(now.at("https.port"), "8080");
    EXPECT_EQ(statusFile(), "");
    EXPECT_EQ(journal(), std::nullopt);
}

TEST_F(DesktopMirrorOnABus, ABusGoneBeforeRestoreIsReplacedByAPrivateOne) {
    ASSERT_EQ(inCore([](NetworkLease& lease, const PhysicalPath& path) { lease.captureProxy("utun0", path, 8080); }),
              "none");
    const auto record = journal();
    bus->stop();
    std::filesystem::remove(sandbox->hostPath(runtime + "/bus"));
    ASSERT_EQ(inCore([&](NetworkLease& lease, const PhysicalPath&) { lease.restore(record, false); }), "none");
    startBus();
    EXPECT_EQ(values(), before);
}

TEST_F(DesktopMirrorOnABus, WithoutABusTheMirrorIsSkippedAndSaysWhy) {
    bus->stop();
    std::filesystem::remove(sandbox->hostPath(runtime + "/bus"));
    ASSERT_EQ(inCore([](NetworkLease& lease, const PhysicalPath& path) { lease.captureProxy("utun0", path, 8080); }),
              "none");
    const auto record = journal();
    ASSERT_TRUE(record && record->proxy && record->proxy->desktop);
    EXPECT_EQ(record->proxy->desktop->reason, "DESKTOP_SESSION_BUS_MISSING");
    EXPECT_NE(statusFile().find("\"reason\":\"DESKTOP_SESSION_BUS_MISSING\""), std::string::npos);
    const auto store = tovek::SystemProxyPreferences::serviceID("eth0") + ".plist";
    EXPECT_TRUE(std::filesystem::exists(sandbox->hostPath("/var/lib/tovek/proxy/" + store)));
}

TEST_F(DesktopMirrorOnABus, AProxyWithAUserNameIsRefusedBeforeAnythingIsWritten) {
    set("org.gnome.system.proxy.http", "authentication-user", "'me'");
    EXPECT_EQ(inCore([](NetworkLease& lease, const PhysicalPath& path) { lease.captureProxy("utun0", path, 8080); }),
              "AUTHENTICATED_PROXY_ALREADY_CONFIGURED");
    EXPECT_EQ(journal(), std::nullopt);
    EXPECT_EQ(values(), before);
    EXPECT_FALSE(std::filesystem::exists(sandbox->hostPath("/var/lib/tovek/proxy/desktop-mirror.json")));
}

}  // namespace
