// The start on the real lease in the mac/gw layout: the scripted runtime captures through the Linux host network
// (routes, addresses and a scratch resolv.conf really change, the real netlink monitor selects eth0), and every
// way the connection ends gives the namespace back exactly: a stop, the utun deleted under the reader, the tun
// switch, and a restore left pending that the next start of the session retries before anything else. Checks
// read the namespace independently (ip -j dumps, the bytes of resolv.conf, the journal folder).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>

#include "CoreHost/StartTraffic.hpp"
#include "GuardDomain/TLS/FixtureCertificate.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "HostNetwork/FileText.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "NativeCore/Host/CoreHostStandIns.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"
#include "NativeCore/Host/StartPlans.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::starttest;
using tovek::CoreHost;
using tovek::CoreReply;
using tovek::CoreRequest;
using tovek::RuntimePhase;
using tovek::hostnettest::fileText;
using tovek::standins::StandIns;
using Command = CoreRequest::Command;

namespace {

constexpr const char* originalDNS = "# written by the test\nsearch example\nnameserver 10.53.0.53\noptions edns0\n";

class StartOnTheLease : public NetnsTest {
protected:
    void buildNamespaces() override {
        layout.emplace(*run, MacGatewayOptions{.lines = {"203.0.113.9", "203.0.113.8"}});
        std::ofstream(resolvConf) << originalDNS;
        // eth0's link-local address is tentative until the kernel's duplicate check ends, which changes the dump
        // by itself: the picture to compare with is taken once it has settled.
        eventually([&] { return hostDump().find("\"tentative\"") == std::string::npos; }, 5s);
        before = hostDump();
        NetnsEntry inside(layout->mac);
        // The host's threads, its tools and its netlink monitor all in "mac"; the runtime keeps real time.
        runtime.emplace(tovek::rt::RuntimeOptions{.ioThreads = 2});
        parts = std::make_shared<StandIns>(runtime->executor(), runtime->sharedTimeSource());
        network = std::make_shared<tovek::LinuxHostNetwork>(commands, resolvConf);
        tovek::CoreHostEnvironment environment;
        environment.factories = parts->factories();
        environment.commands = std::shared_ptr<tovek::CommandRunning>(std::shared_ptr<void>(), &commands);
        environment.network = network;
        environment.proxies = std::make_shared<tovek::SystemProxyPreferences>(scratch.path() / "proxy");
        environment.monitor = [](tovek::rt::any_io_executor executor) {
            return tovek::PhysicalMonitor::create(std::move(executor));
        };
        environment.refuseLocalFixtures = releaseBuild;
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        application = ends[0];
        host = CoreHost::channel(std::make_unique<tovek::CoreChannel>(ends[1]),
                                 tovek::LeaseJournal(tovek::Uuid::random().string(), journalRoot), 501,
                                 runtime->executor(), std::move(environment));
    }

    void TearDown() override {
        setImmutable(false);
        if (host) tovek::rt::blockOn(*runtime, host->stop());
        host.reset();
        if (application >= 0) ::close(application);
        NetnsTest::TearDown();
    }

    // Every route of every table and every address of "mac".
    std::string hostDump() {
        return layout->mac.ip({"-j", "route", "show", "table", "all"}) +
               layout->mac.ip({"-j", "-6", "route", "show", "table", "all"}) + layout->mac.ip({"-j", "addr", "show"});
    }

    std::string leavesBy(const std::string& address) {
        auto answer = boost::json::parse(layout->mac.ip({"-j", "route", "get", address})).as_array();
        return std::string(answer.at(0).at("dev").as_string());
    }

    CoreReply send(CoreRequest request) { return tovek::rt::blockOn(*runtime, host->handle(std::move(request))); }
    CoreHost::Inspection inspect() { return tovek::rt::blockOn(*runtime, host->inspect()); }

    CoreReply start() { return send(startOf(planOf({line("a", "203.0.113.9"), line("b", "203.0.113.8")}))); }
    bool captured() {
        return eventually([&] {
            const auto reply = send(CoreRequest(Command::status));
            return reply.status.phase == RuntimePhase::connected && reply.status.tunEnabled == true;
        });
    }
    CoreReply tun(bool enabled) {
        CoreRequest request(Command::tun);
        request.tunEnabled = enabled;
        return send(request);
    }

    bool journalsLeft() {
        for (const auto& entry : std::filesystem::directory_iterator(journalRoot)) {
            if (entry.path().extension() == ".json") return true;
        }
        return false;
    }

    // The file's immutable flag: a rename onto it fails even for root, as onto a read-only bind.
    void setImmutable(bool on) {
        const int fd = ::open(resolvConf.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0 && on) ADD_FAILURE() << "chattr +i: " << errno;
        }
        ::close(fd);
    }

    bool releaseBuild = false;
    std::optional<MacGatewayLayout> layout;
    tovek::testsupport::TemporaryDirectory scratch{"tv-start-lease"};
    std::filesystem::path resolvConf = scratch.path() / "resolv.conf";
    std::filesystem::path journalRoot = scratch.path() / "network";
    std::string before;
    std::optional<tovek::rt::Runtime> runtime;
    std::shared_ptr<StandIns> parts;
    tovek::SystemCommands commands;
    std::shared_ptr<tovek::LinuxHostNetwork> network;
    int application = -1;
    std::shared_ptr<CoreHost> host;
};

TEST_F(StartOnTheLease, TheCaptureChangesTheNamespaceAndTheStopPutsItBackExactly) {
    const CoreReply reply = start();
    ASSERT_EQ(reply.error, std::nullopt);
    ASSERT_TRUE(reply.utunName.has_value());
    const std::string utun = *reply.utunName;
    ASSERT_TRUE(captured());

    EXPECT_EQ(leavesBy("198.51.100.1"), utun);
    EXPECT_EQ(leavesBy("203.0.113.9"), "eth0");
    EXPECT_EQ(leavesBy("203.0.113.8"), "eth0");
    EXPECT_NE(layout->mac.ip({"-j", "addr", "show", "dev", utun}).find("198.18.0.1"), std::string::npos);
    EXPECT_NE(fileText(resolvConf), originalDNS);
    EXPECT_TRUE(journalsLeft());

    // What the Mac sends into the tunnel reaches the line's engine.
    EXPECT_EQ(sendNumbered(layout->mac, "198.51.100.1", 7, 1), 1);
    const auto engine = parts->engine(0);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(eventually([&] { return numbersOf(engine->inputs()) == std::vector<int>{7}; }));

    EXPECT_EQ(send(CoreRequest(Command::stop)).error, std::nullopt);
    EXPECT_EQ(fileText(resolvConf), originalDNS);
    EXPECT_FALSE(journalsLeft());
    EXPECT_EQ(inspect().networkLock, -1);
    // The reader the stop cancelled and whose utun it closed reported nothing.
    EXPECT_EQ(inspect().lastError, std::nullopt);
    EXPECT_TRUE(eventually([&] { return hostDump() == before; }, 3s)) << hostDump();
}

TEST_F(StartOnTheLease, DeletingTheUTunEndsTheConnectionWithTheReadersCodeAndRestores) {
    const CoreReply reply = start();
    ASSERT_EQ(reply.error, std::nullopt);
    ASSERT_TRUE(captured());
    layout->mac.ip({"link", "del", *reply.utunName});

    ASSERT_TRUE(eventually([&] { return !inspect().running && inspect().networkLock == -1; }));
    const CoreReply after = send(CoreRequest(Command::status));
    EXPECT_EQ(after.error, "CORE_START_FAILED_READER_UTUN_READ_ERRNO_6");
    EXPECT_EQ(after.status.phase, RuntimePhase::stopped);
    EXPECT_EQ(fileText(resolvConf), originalDNS);
    EXPECT_FALSE(journalsLeft());
    EXPECT_TRUE(eventually([&] { return hostDump() == before; }, 3s)) << hostDump();
}

TEST_F(StartOnTheLease, TunOffGivesTheNamespaceBackAndOnTakesItAgain) {
    const CoreReply reply = start();
    ASSERT_EQ(reply.error, std::nullopt);
    ASSERT_TRUE(captured());

    // A socket that holds the tunnel's address: once the tunnel is off it would send from it by eth0.
    layout->mac.spawn({"socat", "-u", "SYSTEM:sleep 30", "UDP4:198.51.100.1:9,bind=198.18.0.1"});
    const auto held = [&] {
        return layout->mac.run({"ss", "-Hun", "state", "established", "src", "198.18.0.1"}).out.find("198.18.0.1") !=
               std::string::npos;
    };
    ASSERT_TRUE(eventually(held));

    const CoreReply off = tun(false);
    EXPECT_EQ(off.error, std::nullopt);
    EXPECT_EQ(off.status.tunEnabled, false);
    EXPECT_EQ(leavesBy("198.51.100.1"), "eth0");
    EXPECT_FALSE(held());
    EXPECT_EQ(fileText(resolvConf), originalDNS);

    const CoreReply on = tun(true);
    EXPECT_EQ(on.error, std::nullopt);
    EXPECT_EQ(on.status.tunEnabled, true);
    EXPECT_EQ(leavesBy("198.51.100.1"), *reply.utunName);
    EXPECT_EQ(leavesBy("203.0.113.9"), "eth0");
    EXPECT_NE(fileText(resolvConf), originalDNS);

    EXPECT_EQ(send(CoreRequest(Command::stop)).error, std::nullopt);
    EXPECT_TRUE(eventually([&] { return hostDump() == before; }, 3s)) << hostDump();
}

TEST_F(StartOnTheLease, APendingRestoreIsRetriedByTheNextStartOfTheSessionBeforeAnythingElse) {
    ASSERT_EQ(start().error, std::nullopt);
    ASSERT_TRUE(captured());
    setImmutable(true);

    // The DNS cannot be put back: the session keeps its lock and journal.
    EXPECT_EQ(send(CoreRequest(Command::disconnect)).error, "NETWORK_RESTORE_PENDING");
    const int lock = inspect().networkLock;
    EXPECT_GE(lock, 0);
    EXPECT_TRUE(journalsLeft());

    // Still pending: the same refusal, not another core, and nothing new captured.
    const CoreReply pending = start();
    EXPECT_EQ(pending.error, "CORE_OPERATION_FAILED_NETWORK_RESTORE_PENDING");
    EXPECT_EQ(inspect().networkLock, lock);
    EXPECT_EQ(parts->runtimeCount(), 1u);

    // Once the file can be replaced, the retried restore gives the DNS back and the start captures anew.
    setImmutable(false);
    const CoreReply again = start();
    EXPECT_EQ(again.error, std::nullopt);
    ASSERT_TRUE(captured());
    EXPECT_EQ(inspect().networkLock, lock);
    EXPECT_EQ(parts->runtimeCount(), 2u);

    EXPECT_EQ(send(CoreRequest(Command::stop)).error, std::nullopt);
    EXPECT_EQ(fileText(resolvConf), originalDNS);
    EXPECT_FALSE(journalsLeft());
    EXPECT_EQ(inspect().networkLock, -1);
    EXPECT_TRUE(eventually([&] { return hostDump() == before; }, 3s)) << hostDump();
}

TEST_F(StartOnTheLease, AFixtureStartTrustsItsCertificateUntilTheStop) {
    CoreRequest request = startOf(planOf({fixtureLine()}));
    request.localFixtureCertificate = tovek::fixtures::fixtureCertificateDER();
    ASSERT_EQ(send(request).error, std::nullopt);
    EXPECT_EQ(parts->fixtureTrust->anchor(tovek::LocalFixtureTrust::hostname), request.localFixtureCertificate);
    EXPECT_EQ(send(CoreRequest(Command::stop)).error, std::nullopt);
    EXPECT_EQ(parts->fixtureTrust->anchor(tovek::LocalFixtureTrust::hostname), std::nullopt);
}

class ReleaseStartOnTheLease : public StartOnTheLease {
protected:
    void buildNamespaces() override {
        releaseBuild = true;
        StartOnTheLease::buildNamespaces();
    }
};

TEST_F(ReleaseStartOnTheLease, AFixtureCertificateIsRefusedAndNothingIsInstalled) {
    CoreRequest request = startOf(planOf({fixtureLine()}));
    request.localFixtureCertificate = tovek::fixtures::fixtureCertificateDER();
    EXPECT_EQ(send(request).error, "CORE_OPERATION_FAILED_LOCAL_FIXTURE_ONLY");
    EXPECT_EQ(parts->fixtureTrust->anchor(tovek::LocalFixtureTrust::hostname), std::nullopt);
    EXPECT_EQ(parts->runtimeCount(), 0u);
    EXPECT_FALSE(journalsLeft());
    EXPECT_EQ(inspect().networkLock, -1);
    EXPECT_EQ(fileText(resolvConf), originalDNS);
    EXPECT_EQ(hostDump(), before);
}

}  // namespace
