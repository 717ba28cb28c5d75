// A core killed at every stage of a capture (TUN mode, then the system proxy) on the Linux back end, and the
// next core's recovery from the journal alone: the namespace's routes and addresses, resolv.conf and the proxy
// store are what they were before the tunnel was opened, with no journal and no temporary file left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "Harness/SessionBus.hpp"
#include "HostNetwork/FileText.hpp"
#include "MacSupport/MacSupportTestSupport.hpp"

using namespace tovek::netns;
using tovek::fixtures::ScratchFolder;
using tovek::hostnettest::fileText;

namespace {

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class KilledCore : public NetnsTest {
protected:
    void buildNamespaces() override {
        layout.emplace(*run, MacGatewayOptions{.lines = {"203.0.113.9"}});
        std::ofstream(resolvConf) << "search example\nnameserver 10.53.0.53\n";
        std::filesystem::create_directories(store);
        ::chmod(store.c_str(), 0755);
    }

    std::string dump() {
        return layout->mac.ip({"-j", "route", "show", "table", "all"}) +
               layout->mac.ip({"-j", "-6", "route", "show", "table", "all"}) + layout->mac.ip({"-j", "addr", "show"});
    }

    CommandResult driver(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TOVEK_LEASE_KILL_DRIVER);
        return layout->mac.run(arguments, std::chrono::seconds(60));
    }

    // The driver in "mac" and inside the sandbox's mount namespace.
    CommandResult driverIn(const Sandbox& sandbox, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TOVEK_LEASE_KILL_DRIVER);
        return sandbox.run(arguments, {.timeout = std::chrono::seconds(60), .netnsFd = layout->mac.fd()});
    }

    std::optional<MacGatewayLayout> layout;
    ScratchFolder folder;
    std::filesystem::path journal = folder.path / "network";
    std::filesystem::path resolvConf = folder.path / "resolv.conf";
    std::filesystem::path store = folder.path / "proxy";
};

TEST_F(KilledCore, RecoveryPutsTheHostBackAfterAKillAtEveryStage) {
    // The baseline once the kernel's own address work (duplicate detection of the link-local address) is done.
    ASSERT_TRUE(eventually([&] { return dump().find("tentative") == std::string::npos; }));
    const auto routesBefore = dump();
    const auto dnsBefore = fileText(resolvConf);

    // A full run, killed by nothing, tells how many stages there are (and leaves a journal to recover).
    auto full = driver({"capture", "0", journal, resolvConf, store});
    ASSERT_TRUE(full.ok()) << full.out << full.err;
    const int stages = std::stoi(full.out);
    ASSERT_GT(stages, 10);
    auto recovered = driver({"recover", journal, resolvConf, store});
    ASSERT_TRUE(recovered.ok()) << recovered.err;

    for (int stop = 1; stop <= stages; ++stop) {
        auto killed = driver({"capture", std::to_string(stop), journal, resolvConf, store});
        EXPECT_EQ(killed.signal, SIGKILL) << "stage " << stop << ": " << killed.err;
        auto recovery = driver({"recover", journal, resolvConf, store});
        EXPECT_TRUE(recovery.ok()) << "stage " << stop << ": " << recovery.err;
        EXPECT_TRUE(eventually([&] { return dump() == routesBefore; }, std::chrono::seconds(3)))
            << "stage " << stop << ":\n"
            << dump() << "\nbefore:\n"
            << routesBefore;
        EXPECT_EQ(fileText(resolvConf), dnsBefore) << "stage " << stop;
        EXPECT_EQ(entries(store), (std::vector<std::string>{".lock"})) << "stage " << stop;
        EXPECT_EQ(entries(journal), std::vector<std::string>{"network.lock"}) << "stage " << stop;
        EXPECT_TRUE(entries(folder.path.string() + "/network-quarantine").empty()) << "stage " << stop;
    }
}

// The same with the desktop mirror, as a sandbox's test user with a session bus of its own: the six GNOME values
// are back too after every kill (each gsettings set is a stage).
TEST_F(KilledCore, RecoveryPutsTheDesktopBackToo) {
    if (auto reason = sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
    Sandbox sandbox;
    const auto& user = sandbox.users()[0];
    SessionBus session(sandbox, user);
    session.set("org.gnome.system.proxy", "mode", "'auto'");
    const auto desktop = [&] {
        std::string all;
        for (const char* schema :
             {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            all += session.gsettings({"list-recursively", schema}).out;
        }
        return all;
    };
    const std::string root = "/var/lib/tovek";
    sandbox.writeFile(root + "/resolv.conf", "nameserver 10.53.0.53\n");
    const auto inSandbox = [&](std::vector<std::string> arguments) { return driverIn(sandbox, arguments); };
    ASSERT_TRUE(eventually([&] { return dump().find("tentative") == std::string::npos; }));
    const auto routesBefore = dump();
    const auto desktopBefore = desktop();
    const std::string uid = std::to_string(user.uid);
    const std::vector<std::string> paths{root + "/network", root + "/resolv.conf", root + "/proxy"};

    auto full = inSandbox({"capture", "0", paths[0], paths[1], paths[2], uid});
    ASSERT_TRUE(full.ok()) << full.out << full.err;
    const int stages = std::stoi(full.out);
    ASSERT_NE(desktop(), desktopBefore);
    ASSERT_TRUE(inSandbox({"recover", paths[0], paths[1], paths[2]}).ok());
    EXPECT_EQ(desktop(), desktopBefore);
    for (int stop = 1; stop <= stages; ++stop) {
        auto killed = inSandbox({"capture", std::to_string(stop), paths[0], paths[1], paths[2], uid});
        EXPECT_EQ(killed.signal, SIGKILL) << "stage " << stop << ": " << killed.err;
        auto recovery = inSandbox({"recover", paths[0], paths[1], paths[2]});
        EXPECT_TRUE(recovery.ok()) << "stage " << stop << ": " << recovery.err;
        EXPECT_EQ(desktop(), desktopBefore) << "stage " << stop;
        EXPECT_TRUE(eventually([&] { return dump() == routesBefore; }, std::chrono::seconds(3))) << "stage " << stop;
        EXPECT_EQ(fileText(sandbox.hostPath(paths[1])), "nameserver 10.53.0.53\n") << "stage " << stop;
        EXPECT_EQ(entries(sandbox.hostPath(paths[2])), (std::vector<std::string>{".lock"})) << "stage " << stop;
        EXPECT_EQ(entries(sandbox.hostPath(paths[0])), std::vector<std::string>{"network.lock"}) << "stage " << stop;
    }
    EXPECT_GT(stages, 20);
}

// The real /etc/resolv.conf, in the sandbox's private copy of /etc: the capture replaces it by rename (which a
// bind-mounted file would refuse), the next core's recovery puts its bytes back after a kill at any stage, and
// the host's file never changes.
TEST_F(KilledCore, RecoveryPutsTheRealResolvConfBack) {
    if (auto reason = sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
    const auto hostDNS = fileText("/etc/resolv.conf");
    Sandbox sandbox({.privateEtc = true});
    const std::string resolv = "/etc/resolv.conf";
    // The host's may be a resolver manager's link, which the lease refuses to change.
    std::filesystem::remove(sandbox.hostPath(resolv));
    sandbox.writeFile(resolv, "search example\nnameserver 10.53.0.53\noptions edns0\n");
    const auto inode = [&] {
        struct stat info {};
        return ::lstat(sandbox.hostPath(resolv).c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const std::string root = "/var/lib/tovek";
    ASSERT_TRUE(eventually([&] { return dump().find("tentative") == std::string::npos; }));
    const auto routesBefore = dump();
    const auto inodeBefore = inode();

    auto captured = driverIn(sandbox, {"capture", "0", root + "/network", resolv, root + "/proxy"});
    ASSERT_TRUE(captured.ok()) << captured.out << captured.err;
    const auto during = fileText(sandbox.hostPath(resolv));
    EXPECT_TRUE(during.starts_with("search example\nnameserver 198.18.0.53\n")) << during;
    EXPECT_TRUE(during.ends_with("\noptions edns0\n")) << during;
    EXPECT_EQ(during.find("10.53.0.53"), std::string::npos) << during;
    EXPECT_NE(inode(), inodeBefore);  // replaced, not written in place

    const std::vector<std::string> recover{"recover", root + "/network", resolv, root + "/proxy"};
    auto recovered = driverIn(sandbox, recover);
    ASSERT_TRUE(recovered.ok()) << recovered.err;
    EXPECT_EQ(fileText(sandbox.hostPath(resolv)), "search example\nnameserver 10.53.0.53\noptions edns0\n");
    EXPECT_TRUE(eventually([&] { return dump() == routesBefore; }, std::chrono::seconds(3))) << dump();
    EXPECT_EQ(entries(sandbox.hostPath(root + "/network")), std::vector<std::string>{"network.lock"});

    // Killed at each stage, before and after the DNS change, and recovered.
    const int stages = std::stoi(captured.out);
    for (int stop = 1; stop <= stages; ++stop) {
        auto killed = driverIn(sandbox, {"capture", std::to_string(stop), root + "/network", resolv, root + "/proxy"});
        EXPECT_EQ(killed.signal, SIGKILL) << "stage " << stop << ": " << killed.err;
        auto recovery = driverIn(sandbox, recover);
        EXPECT_TRUE(recovery.ok()) << "stage " << stop << ": " << recovery.err;
        EXPECT_EQ(fileText(sandbox.hostPath(resolv)), "search example\nnameserver 10.53.0.53\noptions edns0\n")
            << "stage " << stop;
    }
    EXPECT_EQ(fileText("/etc/resolv.conf"), hostDNS);
}

}  // namespace
