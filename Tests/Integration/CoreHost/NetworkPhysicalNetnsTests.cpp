// The core host on the machine's own parts in "mac": the netlink path monitor, the Linux host network with the
// lease, a real utun; the runtime, engine and proxy are the stand-ins. The host's own capture (the utun, its
// addresses, split, peer and scoped routes) is no physical change; a new address on eth0 and a default route
// moved to eth1 are one recovery each, and the recovery moves the line's bypass route to the new interface. The
// checks read the namespace with ip.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>

#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "NativeCore/Host/CoreHostStandIns.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"

using namespace tovek;
using namespace tovek::netns;
using Command = CoreRequest::Command;

namespace {

constexpr const char* lineHost = "203.0.113.9";

class PhysicalChangesInMac : public NetnsTest {
protected:
    void buildNamespaces() override {
        layout.emplace(*run, MacGatewayOptions{.lines = {lineHost}});
        run->connect(layout->mac, layout->gw, "eth1", "eth1");
        layout->mac.addAddress("eth1", "10.2.0.2/24");
        layout->gw.addAddress("eth1", "10.2.0.1/24");
        std::ofstream(resolvConf) << "nameserver 10.53.0.53\n";
    }

    void TearDown() override {
        if (host && runtime) rt::blockOn(*runtime, host->stop());
        host.reset();
        // The scripted parts hold strands of the runtime: they go before it.
        parts.reset();
        if (application >= 0) ::close(application);
        runtime.reset();
        NetnsTest::TearDown();
    }

    // Everything of the host lives in mac: the runtime's threads start there, the monitor subscribes there.
    void startHost() {
        NetnsEntry inside(layout->mac);
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2});
        parts = std::make_shared<standins::StandIns>(runtime->executor(), runtime->sharedTimeSource());
        CoreHostEnvironment environment;
        environment.factories = parts->factories();
        environment.commands = commands;
        environment.network = std::make_shared<LinuxHostNetwork>(*commands, resolvConf);
        environment.proxies = std::make_shared<standins::MemoryProxyPreferences>();
        environment.monitor = [](rt::any_io_executor executor) { return PhysicalMonitor::create(std::move(executor)); };
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        application = ends[0];
        host = CoreHost::channel(std::make_unique<CoreChannel>(ends[1]),
                                 LeaseJournal(Uuid::random().string(), folder.path() / "network"), 501,
                                 runtime->executor(), std::move(environment));

        const TunnelCandidate line{.id = "a",
                                   .profile = {.mtu = 1400,
                                               .peer = {.protocol = "vless",
                                                        .host = lineHost,
                                                        .port = 443,
                                                        .credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60"},
                                               .route = {.mode = "global"}}};
        CoreRequest start(Command::start, standins::HostHarness::planOf({line}, "a"));
        start.attemptID = Uuid::random();
        const CoreReply reply = rt::blockOn(*runtime, host->handle(start));
        ASSERT_EQ(reply.error, std::nullopt);
        ASSERT_TRUE(eventually([&] {
            return rt::blockOn(*runtime, host->inspect()).status.phase == RuntimePhase::connected;
        })) << rt::blockOn(*runtime, host->inspect()).lastError.value_or("no failure held");
    }

    std::size_t recoveries() const {
        const auto part = parts->runtime(0);
        return part ? part->count("pathChanged") : 0;
    }
    std::size_t networkLosses() const {
        const auto part = parts->runtime(0);
        return part ? part->count("networkUnavailable") : 0;
    }

    std::string leavesBy(const std::string& destination) const {
        auto answer = boost::json::parse(layout->mac.ip({"-j", "route", "get", destination})).as_array();
        return std::string(answer.at(0).at("dev").as_string());
    }

    std::optional<MacGatewayLayout> layout;
    testsupport::TemporaryDirectory folder{"tv-core-network"};
    std::filesystem::path resolvConf = folder.path() / "resolv.conf";
    std::shared_ptr<SystemCommands> commands = std::make_shared<SystemCommands>();
    std::optional<rt::Runtime> runtime;
    std::shared_ptr<standins::StandIns> parts;
    int application = -1;
    std::shared_ptr<CoreHost> host;
};

TEST_F(PhysicalChangesInMac, OneRecoveryForEachPhysicalChangeNoneForTheCapture) {
    startHost();
    ASSERT_TRUE(host);
    const auto utun = rt::blockOn(*runtime, host->inspect()).utunName.value_or("none");
    ASSERT_EQ(leavesBy("198.51.100.1"), utun);  // the capture is in place
    ASSERT_EQ(leavesBy(lineHost), "eth0");
    // The capture changed links, addresses and routes: the monitor reported them, and none was physical.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(networkLosses(), 0u);

    // A second address on the same interface: the path is the same, the fingerprint is not.
    layout->mac.addAddress("eth0", "10.1.0.7/24");
    ASSERT_TRUE(eventually([&] { return recoveries() == 1; })) << networkLosses();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(networkLosses(), 1u);
    EXPECT_EQ(recoveries(), 1u);
    EXPECT_EQ(leavesBy(lineHost), "eth0");

    // The default route moves to eth1: one recovery, which moves the line's bypass route along.
    layout->mac.ip({"route", "replace", "default", "via", "10.2.0.1", "dev", "eth1"});
    ASSERT_TRUE(eventually([&] { return recoveries() == 2; })) << networkLosses();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(networkLosses(), 2u);
    EXPECT_EQ(recoveries(), 2u);
    EXPECT_EQ(leavesBy(lineHost), "eth1");
    EXPECT_EQ(leavesBy("198.51.100.1"), utun);
    EXPECT_TRUE(layout->mac.run({"ping", "-n", "-c", "1", "-W", "2", lineHost}).ok());

    // The stop gives everything back; that is no physical change either.
    rt::blockOn(*runtime, host->stop());
    EXPECT_EQ(leavesBy("198.51.100.1"), "eth1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recoveries(), 2u);
}

// The runtime drops its line after a newer start took over: the lease gives the host network back all the same;
// only the physical selection is left to the connection that asked.
TEST_F(PhysicalChangesInMac, AReleaseWithAnOldTokenRestoresTheHostNetwork) {
    const std::string dns = "nameserver 10.53.0.53\n";
    startHost();
    ASSERT_TRUE(host);
    ASSERT_NE(leavesBy("198.51.100.1"), "eth0");
    rt::blockOn(*runtime, host->releaseAndSelect(Uuid::random()));
    EXPECT_EQ(leavesBy("198.51.100.1"), "eth0");
    std::ifstream in(resolvConf);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), dns);
    ASSERT_TRUE(std::filesystem::exists(host->journal().file().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(host->journal().file()));
}

}  // namespace
