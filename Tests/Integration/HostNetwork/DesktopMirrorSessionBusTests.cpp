// The desktop proxy mirror against a real session bus and dconf: a test user of the sandbox with a
// dbus-daemon of its own on "/run/user/<uid>/bus" (SessionBus), which starts dconf-service on the first write.
// The lease runs in a child that joins the sandbox (the user database and /run/user are the sandbox's) and the
// "mac" namespace; every value is read back independently with gsettings as the user.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "Harness/SessionBus.hpp"
#include "HostNetwork/FileText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"

using namespace tovek::netns;
using tovek::LeaseRecord;
using tovek::MacError;
using tovek::NetworkLease;
using tovek::PhysicalPath;
using tovek::hostnettest::fileText;

namespace {

class DesktopMirrorOnABus : public NetnsTest {
protected:
    void buildNamespaces() override {
        if (auto reason = sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
        layout.emplace(*run, MacGatewayOptions{});
        sandbox.emplace();
        user = sandbox->users()[0];
        session.emplace(*sandbox, user);
        // The user's own settings before the takeover: automatic, with an HTTPS proxy of the company.
        session->set("org.gnome.system.proxy", "mode", "'auto'");
        session->set("org.gnome.system.proxy.https", "host", "'proxy.corp'");
        session->set("org.gnome.system.proxy.https", "port", "3128");
        before = values();
    }

    void set(const std::string& schema, const std::string& key, const std::string& value) const {
        session->set(schema, key, value);
    }
    // The six values as the user's own gsettings reads them.
    std::map<std::string, std::string> values() const { return session->proxyValues(); }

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

    // What the private buses' runtime folders left in /tmp.
    std::vector<std::string> privateFolders() const {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox->hostPath("/tmp"))) {
            if (entry.path().filename().string().starts_with("tovek-desktop.")) left.push_back(entry.path());
        }
        return left;
    }

    std::string statusFile() const { return fileText(sandbox->hostPath("/var/lib/tovek/proxy/desktop-mirror.json")); }

    std::optional<MacGatewayLayout> layout;
    std::optional<Sandbox> sandbox;
    TestUser user;
    std::optional<SessionBus> session;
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

    // The user moves HTTPS elsewhere meanwhile: that key stays theirs, every other comes back, the HTTPS port too.
    set("org.gnome.system.proxy.https", "host", "'other.corp'");
    ASSERT_EQ(inCore([&](NetworkLease& lease, const PhysicalPath&) { lease.restore(record, false); }), "none");
    auto now = values();
    EXPECT_EQ(now.at("mode"), "'auto'");
    EXPECT_EQ(now.at("http.host"), "''");
    EXPECT_EQ(now.at("http.port"), "8080");  // the schema's default
    EXPECT_EQ(now.at("https.host"), "'other.corp'");
    EXPECT_EQ(now.at("https.port"), "3128");
    EXPECT_EQ(statusFile(), "");
    EXPECT_EQ(journal(), std::nullopt);
}

// A logout before the stop: the user's bus gone, or with it the whole runtime folder (logind removes
// /run/user/<uid>). The private bus that replaces it runs in a runtime folder of its own, removed after it; and
// a key the user changed while connected stays theirs while the rest of its group comes back.
TEST_F(DesktopMirrorOnABus, ALogoutBeforeTheStopIsRestoredThroughAPrivateBus) {
    for (const bool folderGone : {false, true}) {
        SCOPED_TRACE(folderGone ? "the runtime folder gone" : "the bus gone");
        ASSERT_EQ(
            inCore([](NetworkLease& lease, const PhysicalPath& path) { lease.captureProxy("utun0", path, 8081); }),
            "none");
        const auto record = journal();
        set("org.gnome.system.proxy.http", "host", "'proxy.home'");
        if (folderGone) {
            session->logout();
        } else {
            session->stopBus();
        }
        ASSERT_EQ(inCore([&](NetworkLease& lease, const PhysicalPath&) { lease.restore(record, false); }), "none");
        EXPECT_EQ(journal(), std::nullopt);
        EXPECT_TRUE(privateFolders().empty()) << privateFolders().front();
        session->login();
        auto expected = before;
        expected["http.host"] = "'proxy.home'";
        EXPECT_EQ(values(), expected);  // the HTTP port is the user's again, not the dead local proxy's
        set("org.gnome.system.proxy.http", "host", "''");
    }
}

TEST_F(DesktopMirrorOnABus, WithoutABusTheMirrorIsSkippedAndSaysWhy) {
    session->stopBus();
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
