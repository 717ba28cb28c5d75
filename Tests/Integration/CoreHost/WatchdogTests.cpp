// The watchdog of a serve session, as the shipped program runs it (root, in "mac", inside the mount sandbox with a
// private /etc), over journals a real NetworkLease wrote: it restores the host network once its owner is gone,
// waits while the owner lives and while another core holds the network lock, ends without a change when the
// journal went meanwhile, keeps a journal it cannot read, and gives the desktop's proxy settings back after a
// logout.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "CNative/CoreSocket.h"
#include "CoreHost/CoreHostRig.hpp"
#include "Harness/SessionBus.hpp"

namespace tovek::corehost {
namespace {

using namespace std::chrono_literals;

constexpr const char* journalFolder = "/var/lib/tovek/network";
constexpr const char* retained = "Network recovery journal retained.\n";

class Watchdog : public CoreHostRig {
protected:
    netns::BackgroundProcess& watchdog(const std::string& id, pid_t owner, std::uint64_t start) {
        return sandbox->spawn(
            {.argv = {TOVEK_CORE_PROGRAM, "--watchdog", id, std::to_string(owner), std::to_string(start)},
             .netnsFd = layout->mac.fd(),
             .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    }

    bool restored() {
        return netns::eventually([&] { return networkDump() == before; }, 5s) && resolvConf() == resolvBefore &&
               journalFiles() == std::vector<std::string>{"network.lock"};
    }
};

TEST_F(Watchdog, WaitsForItsOwnerThenRestoresTheJournal) {
    const std::string id = crashedCapture();
    const std::string captured = networkDump();
    auto& owner = sandbox->spawn({.argv = {"/bin/sleep", "60"}});
    const std::uint64_t start = tv_process_start(owner.pid());
    ASSERT_NE(start, 0u);
    auto& guard = watchdog(id, owner.pid(), start);

    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(guard.running());
    EXPECT_EQ(networkDump(), captured);
    EXPECT_EQ(journalFiles().size(), 2u);

    const auto killed = std::chrono::steady_clock::now();
    owner.stop();
    ASSERT_TRUE(endsWithin(guard, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);  // about a second to notice, then the restore
    EXPECT_EQ(exitOf(*guard.exitStatus()), 0);
    EXPECT_EQ(guard.output(), "");
    EXPECT_TRUE(restored()) << networkDump() << "\nbefore:\n" << before << resolvConf();
}

// An owner pid whose process started at another time (a reused pid) is gone at once.
TEST_F(Watchdog, AnOwnerWithAnotherStartTimeIsGoneAtOnce) {
    const std::string id = crashedCapture();
    auto& other = sandbox->spawn({.argv = {"/bin/sleep", "60"}});
    auto& guard = watchdog(id, other.pid(), tv_process_start(other.pid()) + 1);
    ASSERT_TRUE(endsWithin(guard, 3s));
    EXPECT_EQ(exitOf(*guard.exitStatus()), 0);
    EXPECT_TRUE(restored()) << networkDump();
}

// While another core holds the network lock the watchdog waits; a journal that core recovered meanwhile is gone,
// and the watchdog ends without touching the host network.
TEST_F(Watchdog, WaitsForTheLockAndEndsWhenAnotherCoreTookTheJournal) {
    const std::string id = crashedCapture();
    const std::string captured = networkDump();
    const std::string lock = std::string(journalFolder) + "/network.lock";
    auto& holder = sandbox->spawn({.argv = {"/usr/bin/flock", lock, "/bin/sleep", "60"}});
    ASSERT_TRUE(netns::eventually([&] { return networkLockHeld(); }));
    auto& guard = watchdog(id, 999'999, 1);

    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(guard.running());
    const std::filesystem::path journal = sandbox->hostPath(std::string(journalFolder) + "/" + id + ".json");
    const std::filesystem::path aside = sandbox->hostPath("/var/lib/tovek/" + id + ".json");
    std::filesystem::rename(journal, aside);
    ASSERT_TRUE(endsWithin(guard, 3s));
    EXPECT_EQ(exitOf(*guard.exitStatus()), 0);
    EXPECT_EQ(guard.output(), "");
    EXPECT_EQ(networkDump(), captured);

    // The other core's recovery, for the namespace's sake.
    holder.stop();
    std::filesystem::rename(aside, journal);
    const auto recovered =
        runInMac({TOVEK_LEASE_KILL_DRIVER, "recover", journalFolder, "/etc/resolv.conf", "/var/lib/tovek/proxy"});
    EXPECT_TRUE(recovered.ok()) << recovered.describe();
    EXPECT_TRUE(restored());
}

// A core killed in system-proxy mode after its user changed one key of a group and logged out (logind took
// /run/user/<uid> with the bus): the watchdog gives every other key back through a private bus in a runtime
// folder of its own, and the user's key stays theirs.
TEST_F(Watchdog, PutsTheDesktopBackAfterALogoutTookTheUsersRuntimeFolder) {
    netns::SessionBus session(*sandbox, sandbox->users()[0]);
    session.set("org.gnome.system.proxy", "mode", "'auto'");
    session.set("org.gnome.system.proxy.https", "host", "'proxy.corp'");
    session.set("org.gnome.system.proxy.https", "port", "3128");
    auto expected = session.proxyValues();
    const std::string id = crashedCapture(sandbox->users()[0].uid);
    ASSERT_EQ(session.proxyValues().at("https.port"), "8080");
    session.set("org.gnome.system.proxy.https", "host", "'other.corp'");
    expected["https.host"] = "'other.corp'";
    session.logout();

    auto& guard = watchdog(id, 999'999, 1);
    ASSERT_TRUE(endsWithin(guard, 10s));
    EXPECT_EQ(exitOf(*guard.exitStatus()), 0) << guard.output();
    EXPECT_TRUE(restored()) << networkDump() << "\nbefore:\n" << before << resolvConf();
    session.login();
    EXPECT_EQ(session.proxyValues(), expected);
}

// A journal that cannot be read stays where it is, and the watchdog says so, and why, and fails.
TEST_F(Watchdog, KeepsAJournalItCannotRead) {
    const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    runInMac({"/bin/mkdir", "-p", "-m", "0700", journalFolder});
    sandbox->writeFile(std::string(journalFolder) + "/" + id + ".json", "{not json", 0600);
    auto& guard = watchdog(id, 999'999, 1);
    ASSERT_TRUE(endsWithin(guard, 5s));
    EXPECT_EQ(exitOf(*guard.exitStatus()), 1);
    const std::string output = guard.output();
    const std::string why = std::string(retained) + "the network recovery journal " + id + ": does not decode: ";
    EXPECT_EQ(output.substr(0, why.size()), why);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
    EXPECT_EQ(journalFiles(), (std::vector<std::string>{id + ".json", "network.lock"}));
}

}  // namespace
}  // namespace tovek::corehost
