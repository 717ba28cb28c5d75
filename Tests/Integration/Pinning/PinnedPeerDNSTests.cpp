// Line hosts resolved over the physical interface, against dnsmasq in network namespaces.
//
//   resolverA (10.53.0.53, answers 192.0.2.x) --eth0-- client --eth1-- resolverB (10.53.0.53, answers 198.51.100.x)
//
// Both resolvers have the same address, so only the interface a query leaves by decides which one
// answers. The client's main route prefers eth0 (metric 100 against 200 for eth1).

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

constexpr const char* resolverAddress = "10.53.0.53";

// The query lines dnsmasq logged ("query[A] line.example from 10.1.0.2"), as "A line.example".
std::vector<std::string> loggedQueries(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> queries;
    for (std::string line; std::getline(in, line);) {
        auto at = line.find("query[");
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(at + 6));
        std::string type, name;
        std::getline(words, type, ']');
        words >> name;
        queries.push_back(type + " " + name);
    }
    return queries;
}

// Whether an IPv4 packet to the resolver comes out of the tunnel within `window` (other traffic of
// the device, such as IPv6 neighbour discovery, is passed over).
bool tunnelSawResolverPacket(netns::Tun& tun, std::chrono::milliseconds window) {
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        auto packet = tun.readPacket(left);
        if (!packet) return false;
        if (packet->size() >= 20 && ((*packet)[0] >> 4) == 4 && (*packet)[16] == 10 && (*packet)[17] == 53 &&
            (*packet)[18] == 0 && (*packet)[19] == 53) {
            return true;
        }
    }
}

class PinnedPeerDNS : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        logs = std::filesystem::temp_directory_path() / (run->prefix() + "pinning");
        std::filesystem::create_directories(logs);
        client = &run->addNamespace("client");
        resolverA = &run->addNamespace("resa");
        resolverB = &run->addNamespace("resb");
        auto a = run->connect(*client, *resolverA);
        auto b = run->connect(*client, *resolverB);
        ASSERT_EQ(a.nameInA, "eth0");
        ASSERT_EQ(b.nameInA, "eth1");
        client->addAddress("eth0", "10.1.0.2/24");
        client->addAddress("eth1", "10.2.0.2/24");
        resolverA->addAddress(a.nameInB, "10.1.0.1/24");
        resolverB->addAddress(b.nameInB, "10.2.0.1/24");
        resolverA->addAddress("lo", "10.53.0.53/32");
        resolverB->addAddress("lo", "10.53.0.53/32");
        client->ip({"route", "add", "default", "via", "10.1.0.1", "dev", "eth0", "metric", "100"});
        client->ip({"route", "add", "default", "via", "10.2.0.1", "dev", "eth1", "metric", "200"});
    }

    void TearDown() override {
        netns::NetnsTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(logs, ignored);
    }

    // dnsmasq on 10.53.0.53:53, authoritative for "example" (unknown names get "no such name").
    void startResolver(netns::Namespace& ns, const std::string& label, std::vector<std::string> records) {
        std::vector<std::string> argv = {
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv",       "--no-hosts",           "--pid-file=",
            "--user=root",       "--bind-interfaces",    std::string("--listen-address=") + resolverAddress,
            "--local=/example/", "--log-queries",        "--log-facility=" + (logs / (label + ".log")).string()};
        for (auto& record : records)
            argv.push_back("--host-record=" + record);
        ns.spawn(argv);
        ns.waitForListener(netns::Transport::Udp, 53);
        ns.waitForListener(netns::Transport::Tcp, 53);
    }
    void startBoth() {
        std::vector<std::string> a{"line.example,192.0.2.1"}, b{"line.example,198.51.100.1"};
        for (int i = 0; i < 13; ++i) {
            std::string name = "h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example";
            a.push_back(name + ",192.0.2." + std::to_string(100 + i));
            b.push_back(name + ",198.51.100." + std::to_string(100 + i));
        }
        startResolver(*resolverA, "a", a);
        startResolver(*resolverB, "b", b);
    }

    // The host's line lookup over the physical network, asking `resolvers`.
    std::shared_ptr<PeerHostLookup> lookup() const {
        return PinnedPeers::lookupOf(HostContext{.peerResolvers = resolvers, .physical = physical});
    }

    NetworkInterface clientInterface(const std::string& name) {
        netns::NetnsEntry inside(*client);
        return {name, ::if_nametoindex(name.c_str()), NetworkInterface::Type::wiredEthernet};
    }
    // Pins the physical path to one of the client's uplinks (IPv4 only).
    void selectPhysical(const std::string& name) {
        auto interface = clientInterface(name);
        physical->select(interface, interface, std::nullopt);
    }

    // Runs `op` on this thread inside the client namespace, so that its sockets are made there; its time is
    // `time` (the system clocks when empty).
    template <class T>
    T inClient(rt::Awaitable<T> op, std::shared_ptr<rt::TimeSource> time = nullptr) {
        netns::NetnsEntry inside(*client);
        rt::Runtime runtime({.ioThreads = 0, .blockingThreads = 1, .timeSource = std::move(time)});
        return rt::blockOn(runtime, std::move(op));
    }

    std::vector<std::string> queriesSeen(const std::string& label, std::size_t atLeast) {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        auto queries = loggedQueries(logs / (label + ".log"));
        while (queries.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            queries = loggedQueries(logs / (label + ".log"));
        }
        return queries;
    }

    std::filesystem::path logs;
    netns::Namespace* client = nullptr;
    // The resolvers the line lookups ask; none: the system's resolv.conf.
    std::shared_ptr<PeerResolverSource> resolvers;
    // The client's selection, which selectPhysical pins.
    const PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();
    netns::Namespace* resolverA = nullptr;
    netns::Namespace* resolverB = nullptr;
};

TEST_F(PinnedPeerDNS, QueriesLeaveByTheSelectedInterfaceWhateverTheMainRoutePrefers) {
    startBoth();
    resolvers = std::make_shared<SavedResolvers>(std::vector<ResolverEndpoint>{{make_address(resolverAddress), 53}});

    // Unbound, the main route decides: resolver A.
    EXPECT_EQ(inClient(PinnedPeers::resolve(std::string("line.example"), lookup())), "192.0.2.1");
    selectPhysical("eth1");
    EXPECT_EQ(inClient(PinnedPeers::resolve(std::string("line.example"), lookup())), "198.51.100.1");
    EXPECT_EQ(queriesSeen("a", 1), (std::vector<std::string>{"A line.example"}));
    EXPECT_EQ(queriesSeen("b", 1), (std::vector<std::string>{"A line.example"}));
}

TEST_F(PinnedPeerDNS, TunnelDefaultRouteSeesNoBoundQuery) {
    startBoth();
    auto tun = client->createTun("utun7");
    client->setUp("utun7");
    client->addRoute("0.0.0.0/1", "utun7");
    client->addRoute("128.0.0.0/1", "utun7");
    {
        // The capture works: an unbound datagram to the resolver goes into the tunnel.
        netns::NetnsEntry inside(*client);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, resolverAddress, &to.sin_addr);
        ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
        ::close(fd);
    }
    ASSERT_TRUE(tunnelSawResolverPacket(tun, 1s)) << "the tunnel routes do not capture";

    selectPhysical("eth0");
    PinnedPlan pinned;
    {
        TunnelCandidate line;
        line.id = "hk";
        line.profile.peer = {"vless", "line.example", 443, "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60", {}, std::nullopt};
        line.profile.route.mode = "global";
        TunnelPlan plan;
        plan.selectedID = "hk";
        plan.candidates = {line};
        resolvers =
            std::make_shared<SavedResolvers>(std::vector<ResolverEndpoint>{{make_address(resolverAddress), 53}});
        pinned = inClient(PinnedPeers::resolve(plan, {}, nullptr, lookup()));
    }
    EXPECT_EQ(pinned.known, (KnownAddresses{{"line.example", "192.0.2.1"}}));
    EXPECT_EQ(pinned.plan.candidates.at(0).profile.peer.host, "192.0.2.1");
    EXPECT_EQ(pinned.plan.candidates.at(0).profile.peer.options.at("sni"), "line.example");
    EXPECT_FALSE(tunnelSawResolverPacket(tun, 300ms)) << "a bound query went into the tunnel";
    EXPECT_EQ(queriesSeen("a", 1), (std::vector<std::string>{"A line.example"}));
}

TEST_F(PinnedPeerDNS, DroppedQueriesEndWithTheTimeoutAfterFiveSeconds) {
    startBoth();
    resolverB->run({"nft", "add", "table", "inet", "pin"});
    resolverB->run({"nft", "add", "chain", "inet", "pin", "input", "{ type filter hook input priority 0 ; }"});
    auto added = resolverB->run({"nft", "add", "rule", "inet", "pin", "input", "udp", "dport", "53", "drop"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    selectPhysical("eth1");
    resolvers = std::make_shared<SavedResolvers>(std::vector<ResolverEndpoint>{{make_address(resolverAddress), 53}});
    // The five seconds are the lookup's own limit: the clock is moved by hand, while the queries really leave
    // and are really dropped.
    auto clock = std::make_shared<rt::ManualClock>();
    std::atomic<bool> ended{false};
    std::thread driver([&] {
        EXPECT_TRUE(clock->waitForSleepers(2));  // the lookup's limit and the resolver's share of it
        clock->advance(4900ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(ended) << "gave up before the limit";
        clock->advance(100ms);
        // A limit beyond the five seconds ends by the next one, for the check below to see, not in a hang.
        for (auto end = std::chrono::steady_clock::now() + 5s; !ended && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
        }
        if (!ended) clock->advance(1h);
    });
    const rt::Instant began = clock->now(rt::ClockKind::monotonic);
    auto resolving = [](std::atomic<bool>& ended,
                        std::shared_ptr<PeerHostLookup> lookup) -> rt::Awaitable<std::string> {
        struct Mark {
            std::atomic<bool>& ended;
            ~Mark() { ended = true; }
        } mark{ended};
        co_return co_await PinnedPeers::resolve(std::string("line.example"), std::move(lookup));
    };
    try {
        inClient(resolving(ended, lookup()), clock);
        ADD_FAILURE() << "resolved";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS_TIMEOUT");
    }
    driver.join();
    auto took = clock->now(rt::ClockKind::monotonic) - began;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
    EXPECT_TRUE(queriesSeen("b", 0).empty());
    EXPECT_TRUE(queriesSeen("a", 0).empty());  // and nothing went the other way
}

TEST_F(PinnedPeerDNS, LargeAnswerIsFetchedOverTCPAndMissingNamesFail) {
    std::vector<std::string> records;
    for (int i = 1; i <= 60; ++i)
        records.push_back("big.example,10.9.0." + std::to_string(i));
    startResolver(*resolverB, "b", records);
    selectPhysical("eth1");
    PhysicalDNSRequest request;
    request.host = "big.example";
    request.resolvers = {{make_address(resolverAddress), 53}};
    request.physical = physical;
    auto addresses = inClient(PhysicalDNS::lookup(request));
    EXPECT_EQ(addresses.size(), 60u);           // a 512-byte datagram holds about 30
    EXPECT_GE(queriesSeen("b", 2).size(), 2u);  // over UDP, then over TCP

    resolvers = std::make_shared<SavedResolvers>(request.resolvers);
    try {
        inClient(PinnedPeers::resolve(std::string("missing.example"), lookup()));
        ADD_FAILURE() << "resolved";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS");
        EXPECT_EQ(error.cause(), (PlatformCause{PlatformCause::Domain::dns, 3}));
    }
}

TEST_F(PinnedPeerDNS, CatalogueAsksInSortedBatchesOfSix) {
    startBoth();
    selectPhysical("eth1");
    resolvers = std::make_shared<SavedResolvers>(std::vector<ResolverEndpoint>{{make_address(resolverAddress), 53}});
    TunnelPlan plan;
    for (int i = 12; i >= 0; --i) {
        TunnelCandidate line;
        line.id = "c" + std::to_string(i);
        line.profile.peer.host = "h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example";
        plan.candidates.push_back(line);
    }
    plan.selectedID = "c0";
    auto catalogue = inClient(PinnedPeers::resolveCatalogue(plan, {}, nullptr, lookup()));
    ASSERT_EQ(catalogue.candidates.size(), 13u);
    EXPECT_EQ(catalogue.known.at("h07.example"), "198.51.100.107");

    auto queries = queriesSeen("b", 13);
    ASSERT_EQ(queries.size(), 13u);
    for (std::size_t batch = 0; batch * 6 < queries.size(); ++batch) {
        std::set<std::string> seen(queries.begin() + static_cast<long>(batch * 6),
                                   queries.begin() + static_cast<long>(std::min(queries.size(), batch * 6 + 6)));
        std::set<std::string> expected;
        for (std::size_t i = batch * 6; i < std::min<std::size_t>(13, batch * 6 + 6); ++i) {
            expected.insert("A h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example");
        }
        EXPECT_EQ(seen, expected) << "batch " << batch;
    }
}

}  // namespace
}  // namespace tovek
