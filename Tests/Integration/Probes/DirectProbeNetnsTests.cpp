// The direct line probe and the path monitor against real kernels: a client namespace with a veth
// uplink (wired) to a server namespace, a TUN device that holds the default route, a TCP listener,
// ngtcp2's example QUIC server for the version-negotiation ping, and nftables dropping its packets.

#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PeerResolvers.hpp"
#include "GuardDomain/Probes/DirectNodeProbe.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "Harness/GTest.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

const char* const noAnswer = "直连测速超时或目标未响应";
const char* const serverAddress = "203.0.113.10";  // behind the uplink, and inside the TUN's 0/1 + 128/1

// Threads inherit the namespace of the thread that creates them: the runtime's io threads and
// worker pool live in `ns`, and so do the sockets and netlink readers they open.
std::unique_ptr<rt::Runtime> runtimeIn(const netns::Namespace& ns, std::shared_ptr<rt::TimeSource> time = nullptr) {
    netns::NetnsEntry inside(ns);
    return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.ioThreads = 2, .timeSource = std::move(time)});
}

unsigned indexIn(const netns::Namespace& ns, const std::string& name) {
    netns::NetnsEntry inside(ns);
    return ::if_nametoindex(name.c_str());
}

NodeEndpoint line(std::string host, int port, NodeTransport transport) {
    return {.id = "line", .name = "line", .host = std::move(host), .port = port, .transport = transport};
}

template <class T>
std::string outcomeOf(rt::Runtime& runtime, rt::Awaitable<T> op) {
    return testsupport::thrownCode(runtime, std::move(op), "ok");
}

// Whether a packet the TUN received is IPv4 to `destination`.
bool isIPv4To(const Bytes& packet, const boost::asio::ip::address_v4& destination) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) {
        return false;
    }
    auto bytes = destination.to_bytes();
    return std::equal(bytes.begin(), bytes.end(), packet.begin() + 16);
}

bool tunSawPacketTo(netns::Tun& tun, const char* address, std::chrono::milliseconds within) {
    auto target = boost::asio::ip::make_address_v4(address);
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
        auto packet = tun.readPacket(50ms);
        if (packet && isIPv4To(*packet, target)) {
            return true;
        }
    }
    return false;
}

class DirectProbeNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_NETNS();
        run = std::make_unique<netns::NetnsRun>();
        client = &run->addNamespace("client");
        server = &run->addNamespace("server");
        auto link = run->connect(*client, *server);
        uplink = link.nameInA;
        ASSERT_EQ(uplink, "eth0");
        client->addAddress(uplink, "192.0.2.1/24");
        server->addAddress(link.nameInB, "192.0.2.2/24");
        client->addRoute("default", uplink, "192.0.2.2");
        server->addAddress("lo", std::string(serverAddress) + "/32");
    }

    // A TUN in the client that captures everything: 0/1 and 128/1 beat the uplink's 0/0.
    netns::Tun captureWithTun() {
        auto tun = client->createTun("utun7");
        client->addAddress("utun7", "10.8.0.1/24");
        client->setUp("utun7");
        client->addRoute("0.0.0.0/1", "utun7");
        client->addRoute("128.0.0.0/1", "utun7");
        return tun;
    }

    std::unique_ptr<netns::NetnsRun> run;
    netns::Namespace* client = nullptr;
    netns::Namespace* server = nullptr;
    std::string uplink;
};

TEST_F(DirectProbeNetnsTest, PathIsTheUplinkAndTheTunNeverCountsEvenWithTheDefaultRoute) {
    auto tun = captureWithTun();
    auto runtime = runtimeIn(*client);

    NetworkPath seen;
    {
        netns::NetnsEntry inside(*client);
        seen = PhysicalPathMonitor::readPath();
    }
    ASSERT_EQ(seen.usedInterfaces.size(), 1u);
    EXPECT_EQ(seen.usedInterfaces[0].name, "utun7") << "the TUN carries the traffic";
    EXPECT_EQ(seen.usedInterfaces[0].type, NetworkInterface::Type::other);
    auto eth0 = std::find_if(seen.availableInterfaces.begin(), seen.availableInterfaces.end(),
                             [](const auto& i) { return i.name == "eth0"; });
    ASSERT_NE(eth0, seen.availableInterfaces.end());
    EXPECT_EQ(eth0->type, NetworkInterface::Type::wiredEthernet) << "a veth is wired";

    auto path = rt::blockOn(*runtime, DirectNodeProbe::path());
    EXPECT_EQ(path.interfaceIndex, indexIn(*client, uplink));

    // A TCP line behind the uplink: measured through eth0, although the routes send it to the TUN.
    server->spawn({"socat", "TCP-LISTEN:7000,reuseaddr,fork", "SYSTEM:true"});
    server->waitForListener(netns::Transport::Tcp, 7000);
    double ms = rt::blockOn(*runtime, DirectNodeProbe::measure(line(serverAddress, 7000, NodeTransport::vless), path));
    EXPECT_GE(ms, 0.1);
    EXPECT_LT(ms, 3000.0);
    EXPECT_FALSE(tunSawPacketTo(tun, serverAddress, 200ms));

    // Unbound, the same connect goes into the TUN, where nobody answers: the deadline ends it.
    auto clock = std::make_shared<rt::ManualClock>();
    auto manual = runtimeIn(*client, clock);
    auto unbound =
        rt::spawn(manual->executor(), DirectNodeProbe::measure(line(serverAddress, 7000, NodeTransport::vless), {}));
    EXPECT_TRUE(tunSawPacketTo(tun, serverAddress, 3s));
    EXPECT_FALSE(unbound.isFinished());
    clock->advance(3s);
    EXPECT_EQ(outcomeOf(*manual, unbound.value()), noAnswer);
}

TEST_F(DirectProbeNetnsTest, QuicPingIsAnsweredByARealQuicServer) {
    auto runtime = runtimeIn(*client);
    auto path = rt::blockOn(*runtime, DirectNodeProbe::path());

    // ngtcp2's example server answers a datagram of an unknown version with Version Negotiation.
    auto directory = std::filesystem::temp_directory_path() / ("tovek-quic-" + run->prefix());
    std::filesystem::create_directories(directory);
    auto key = (directory / "key.pem").string();
    auto certificate = (directory / "cert.pem").string();
    auto made =
        netns::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", certificate, "-subj", "/CN=probe.test", "-days", "1"});
    ASSERT_TRUE(made.ok()) << made.describe();
    server->spawn({"/usr/sbin/gtlsserver", "-q", serverAddress, "4433", key, certificate});
    server->waitForListener(netns::Transport::Udp, 4433);

    double ms =
        rt::blockOn(*runtime, DirectNodeProbe::measure(line(serverAddress, 4433, NodeTransport::hysteria2), path));
    EXPECT_GE(ms, 0.1);
    EXPECT_LT(ms, 3000.0);

    // A closed port: the kernel's port-unreachable ends the only attempt at once.
    EXPECT_EQ(outcomeOf(*runtime, DirectNodeProbe::measure(line(serverAddress, 4434, NodeTransport::hysteria2), path)),
              noAnswer);

    // The server's packets dropped: nothing comes back, and the 3 s deadline ends it. The deadline is the
    // probe's own, so the clock is moved by hand once the ping was really dropped.
    for (const std::vector<std::string>& nft : {
             std::vector<std::string>{"nft", "add", "table", "inet", "probe"},
             std::vector<std::string>{"nft", "add", "chain", "inet", "probe", "input",
                                      "{ type filter hook input priority 0 ; }"},
             std::vector<std::string>{"nft", "add", "rule", "inet", "probe", "input", "udp", "dport", "4433", "counter",
                                      "drop"},
         }) {
        auto result = server->run(nft);
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    auto dropped = [&] {
        auto listed = server->run({"nft", "list", "chain", "inet", "probe", "input"});
        return listed.ok() && listed.out.find("counter packets 0 ") == std::string::npos &&
               listed.out.find("counter packets ") != std::string::npos;
    };
    auto clock = std::make_shared<rt::ManualClock>();
    auto manual = runtimeIn(*client, clock);
    auto pinging = rt::spawn(manual->executor(),
                             DirectNodeProbe::measure(line(serverAddress, 4433, NodeTransport::hysteria2), path));
    for (auto end = std::chrono::steady_clock::now() + 5s; !dropped();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the ping never reached the server";
        std::this_thread::sleep_for(20ms);
    }
    clock->advance(2900ms);
    std::this_thread::sleep_for(300ms);  // longer than a poll slice: a give-up would be seen by now
    EXPECT_FALSE(pinging.isFinished()) << "gave up before the deadline";
    clock->advance(100ms);
    EXPECT_EQ(outcomeOf(*manual, pinging.value()), noAnswer);
    std::filesystem::remove_all(directory);
}

// On a machine without IPv6 a line host with only an IPv6 address still resolves: its address is
// tried and fails, so the user sees the time-out message, not "DIRECT_DNS". The C library's name
// server (the first of resolv.conf, 127.0.0.1 when it names none) is played inside the client by
// dnsmasq, since getaddrinfo asks it from the client's namespace.
TEST_F(DirectProbeNetnsTest, AnIPv6OnlyHostWithoutIPv6HereIsTriedNotUnresolved) {
    auto configured = ResolvConfResolvers().resolvers();
    auto nameServer = configured.empty() ? boost::asio::ip::make_address("127.0.0.1") : configured.front().address;
    if (!nameServer.is_v4()) {
        TOVEK_INTEGRATION_SKIP("the C library's first name server is not IPv4: " << nameServer.to_string());
    }
    const std::string nameServerText = nameServer.to_string();
    client->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
    client->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    if (!nameServer.is_loopback()) {
        client->addAddress("lo", nameServerText + "/32");
    }
    client->spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                   "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + nameServerText,
                   "--local=/test/", "--host-record=v6only.probe.test,2001:db8::10",
                   "--host-record=v4.probe.test," + std::string(serverAddress)});
    client->waitForListener(netns::Transport::Udp, 53);
    server->spawn({"socat", "TCP-LISTEN:7000,reuseaddr,fork", "SYSTEM:true"});
    server->waitForListener(netns::Transport::Tcp, 7000);
    auto runtime = runtimeIn(*client);
    auto path = rt::blockOn(*runtime, DirectNodeProbe::path());

    // The name server is the one the probe's lookups reach.
    EXPECT_GE(rt::blockOn(*runtime, DirectNodeProbe::measure(line("v4.probe.test", 7000, NodeTransport::vless), path)),
              0.1);
    for (auto transport : {NodeTransport::vless, NodeTransport::hysteria2}) {
        EXPECT_EQ(outcomeOf(*runtime, DirectNodeProbe::measure(line("v6only.probe.test", 443, transport), path)),
                  noAnswer);
    }
    // Stream connections still ask only for the families this machine has addresses of.
    platform::net::SystemResolver forConnections;
    EXPECT_THROW(rt::blockOn(*runtime, forConnections.resolve("v6only.probe.test")), platform::net::ResolveError);
}

TEST_F(DirectProbeNetnsTest, OnlyLoopbackAndATunIsNoDirectNetwork) {
    auto& alone = run->addNamespace("alone");
    auto tun = alone.createTun("utun7");
    alone.addAddress("utun7", "10.8.0.1/24");
    alone.setUp("utun7");
    alone.addRoute("default", "utun7");
    auto runtime = runtimeIn(alone);
    EXPECT_EQ(outcomeOf(*runtime, DirectNodeProbe::path()), "没有可用的直连网络，未通过 VPN 测速。");
}

// Collects the monitor's updates for the test thread.
class Updates {
public:
    void add(const NetworkPath& path) {
        std::lock_guard guard(lock_);
        paths_.push_back(path);
        changed_.notify_all();
    }
    // Waits for an update (after those already looked at) that satisfies `wanted`.
    bool waitFor(const std::function<bool(const NetworkPath&)>& wanted, std::chrono::seconds limit = 5s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            while (next_ < paths_.size()) {
                if (wanted(paths_[next_++])) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
    std::size_t next_ = 0;
};

bool hasUplink(const NetworkPath& path) {
    return std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                       [](const auto& i) { return i.name == "eth0"; });
}

TEST_F(DirectProbeNetnsTest, MonitorSeesAddressAndLinkChanges) {
    auto runtime = runtimeIn(*client);
    auto updates = std::make_shared<Updates>();
    auto monitor = std::make_shared<PhysicalPathMonitor>(runtime->executor());
    {
        netns::NetnsEntry inside(*client);
        monitor->start([updates](const NetworkPath& path) { updates->add(path); });
    }
    auto satisfiedOnUplink = [](const NetworkPath& p) {
        return p.status == NetworkPath::Status::satisfied && hasUplink(p);
    };
    auto withoutUplink = [](const NetworkPath& p) { return !hasUplink(p); };
    ASSERT_TRUE(updates->waitFor(satisfiedOnUplink)) << "the first update";

    client->ip({"address", "del", "192.0.2.1/24", "dev", uplink});
    EXPECT_TRUE(updates->waitFor([&](const NetworkPath& p) {
        return withoutUplink(p) && p.status == NetworkPath::Status::unsatisfied;
    })) << "address removed";

    client->addAddress(uplink, "192.0.2.1/24");
    client->addRoute("default", uplink, "192.0.2.2");
    EXPECT_TRUE(updates->waitFor(satisfiedOnUplink)) << "address and route back";
    EXPECT_EQ(monitor->currentPath().value().usedInterfaces.at(0).index, indexIn(*client, uplink));

    client->setDown(uplink);
    EXPECT_TRUE(updates->waitFor(withoutUplink)) << "link down";

    monitor->cancel();
    client->setUp(uplink);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(updates->waitFor(hasUplink, 0s)) << "no update after cancel";
}

}  // namespace
}  // namespace tovek
