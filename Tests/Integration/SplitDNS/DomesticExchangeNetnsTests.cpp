// The domestic exchange against dnsmasq: a client namespace and a resolver namespace joined by a veth, the
// resolver answering on 10.53.0.1 and 10.53.0.2 (10.53.0.3 has nobody).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "NativeCore/DNS/ProxyDNSFallback.hpp"
#include "NativeCore/DNSTestSupport.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

class DomesticExchange : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        client = &run->addNamespace("client");
        resolver = &run->addNamespace("res");
        auto link = run->connect(*client, *resolver);
        client->addAddress(link.nameInA, "10.1.0.2/24");
        resolver->addAddress(link.nameInB, "10.1.0.1/24");
        for (const char* address : {"10.53.0.1/32", "10.53.0.2/32"})
            resolver->addAddress("lo", address);
        client->ip({"route", "add", "10.53.0.0/24", "via", "10.1.0.1"});
        std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--pid-file=",
                                         "--user=root",
                                         "--bind-interfaces",
                                         "--listen-address=10.53.0.1",
                                         "--listen-address=10.53.0.2",
                                         "--local=/cn/",
                                         "--host-record=site.cn,192.0.2.7"};
        // So many addresses that a plain UDP answer does not fit 512 bytes: dnsmasq sets TC.
        for (int i = 1; i <= 60; ++i)
            argv.push_back("--host-record=big.cn,198.51.100." + std::to_string(i));
        dnsmasq = &resolver->spawn(argv);
        resolver->waitForListener(netns::Transport::Udp, 53);
        resolver->waitForListener(netns::Transport::Tcp, 53);
    }

    template <class T>
    T inClient(rt::Awaitable<T> op) {
        netns::NetnsEntry inside(*client);
        rt::Runtime runtime({.ioThreads = 0, .blockingThreads = 1});
        return rt::blockOn(runtime, std::move(op));
    }
    std::string codeInClient(rt::Awaitable<Bytes> op) {
        return testsupport::thrownCode([&] { inClient(std::move(op)); });
    }

    netns::Namespace* client = nullptr;
    netns::Namespace* resolver = nullptr;
    netns::BackgroundProcess* dnsmasq = nullptr;
};

std::size_t answerCount(const Bytes& message) { return std::size_t{message[6]} << 8 | message[7]; }

TEST_F(DomesticExchange, UDPAndTCPAskTheResolverOverThePhysicalPath) {
    const Bytes q = dnstest::query(0x4242, "site.cn");
    const Bytes overUDP = inClient(SplitDNSExchange::udp(std::make_shared<PhysicalSelection>(), q, "10.53.0.1"));
    EXPECT_TRUE(SplitDNSExchange::validDomestic(overUDP, SplitDNS::question(q, false)));
    EXPECT_EQ(overUDP.back(), 7);
    const Bytes overTCP =
        inClient(SplitDNSExchange::tcp(std::make_shared<PhysicalSelection>(), q, "10.53.0.2", 53, 4s));
    EXPECT_EQ(overTCP, overUDP);
    // Nobody on 10.53.0.3: UDP waits its 2 s; TCP is refused by the resolver's host at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(codeInClient(SplitDNSExchange::udp(std::make_shared<PhysicalSelection>(), q, "10.53.0.3")),
              "DNS_TIMEOUT");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(DomesticExchange, ATruncatedUDPAnswerIsFetchedWholeOverTCPAndSilenceIsUnavailable) {
    const Bytes big = dnstest::query(7, "big.cn");
    const Bytes truncated = inClient(SplitDNSExchange::udp(std::make_shared<PhysicalSelection>(), big, "10.53.0.1"));
    EXPECT_NE(truncated[2] & 0x02, 0) << "dnsmasq did not truncate";
    const Bytes whole = inClient(SplitDNSExchange::domestic(
        big, {"10.53.0.3", "10.53.0.1"}, SplitDNSExchange::defaultExchange(std::make_shared<PhysicalSelection>())));
    EXPECT_EQ(whole[2] & 0x02, 0);
    EXPECT_EQ(answerCount(whole), 60u);

    // A name error is an answer: returned as it is.
    const Bytes missing =
        inClient(SplitDNSExchange::domestic(dnstest::query(8, "nothing.cn"), {"10.53.0.1"},
                                            SplitDNSExchange::defaultExchange(std::make_shared<PhysicalSelection>())));
    EXPECT_EQ(missing[3] & 0x0f, 3);

    dnsmasq->stop();
    EXPECT_EQ(codeInClient(SplitDNSExchange::domestic(
                  dnstest::query(9, "site.cn"), {"10.53.0.1", "10.53.0.2"},
                  SplitDNSExchange::defaultExchange(std::make_shared<PhysicalSelection>(), 3s))),
              "DOMESTIC_DNS_UNAVAILABLE");
}

}  // namespace
}  // namespace tovek
