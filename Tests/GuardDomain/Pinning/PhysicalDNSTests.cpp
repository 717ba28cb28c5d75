// The DNS client of line hosts against scripted resolvers on loopback (nothing is bound: no
// interface is selected in these tests), and the resolver list read from resolv.conf.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeResolver.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using testing::answerTo;
using testing::FakeResolver;
using testing::v4;
using testing::v6;

ResolverEndpoint at(const FakeResolver& resolver) { return {make_address("127.0.0.1"), resolver.port()}; }

// A loopback port nobody listens on: datagrams to it are refused at once.
std::uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::vector<Bytes> answersFor(ByteView query, const char* four, const char* six) {
    auto q = SplitDNS::question(query, false);
    return {answerTo(query, {q.type == 1 ? v4(four) : v6(six)})};
}

class PhysicalDNSTest : public ::testing::Test {
protected:
    std::vector<address> lookup(std::vector<ResolverEndpoint> resolvers, std::string host = "line.example",
                                AddressFamilies families = {true, false}) {
        PhysicalDNSRequest request;
        request.host = std::move(host);
        request.resolvers = std::move(resolvers);
        request.families = families;
        return rt::blockOn(runtime, PhysicalDNS::lookup(std::move(request)));
    }

    GuardError failure(std::vector<ResolverEndpoint> resolvers, std::string host = "line.example") {
        try {
            lookup(std::move(resolvers), std::move(host));
        } catch (const GuardError& error) {
            return error;
        }
        ADD_FAILURE() << "resolved";
        return GuardError::busy();
    }

    rt::Runtime runtime;
};

TEST_F(PhysicalDNSTest, QueryCarriesOneQuestionAsWritten) {
    Bytes query = PhysicalDNS::query(0x1234, "Line.Example.", 28);
    EXPECT_EQ(SplitDNS::question(query, false), (SplitDNS::Question{0x1234, "Line.Example", 28, 1}));
    EXPECT_EQ(query[2], 0x01);  // recursion desired only
    EXPECT_EQ(query[3], 0x00);
    EXPECT_EQ(query.size(), 12u + 14u + 4u);  // no EDNS record
    std::string longLabel(64, 'a');
    std::string longName;
    for (int i = 0; i < 64; ++i)
        longName += "abc.";
    for (const std::string& bad : {std::string("a..example"), std::string(".example"), longLabel + ".example",
                                   longName + "x", std::string("")}) {
        EXPECT_THROW(PhysicalDNS::query(1, bad, 1), GuardError) << bad;
    }
}

TEST_F(PhysicalDNSTest, AsksTheFamiliesGivenAndPutsIPv6First) {
    FakeResolver resolver([](ByteView q, bool) { return answersFor(q, "192.0.2.1", "2001:db8::1"); });
    auto both = lookup({at(resolver)}, "line.example", {true, true});
    EXPECT_EQ(both, (std::vector<address>{make_address("2001:db8::1"), make_address("192.0.2.1")}));
    auto four = lookup({at(resolver)}, "line.example", {true, false});
    EXPECT_EQ(four, (std::vector<address>{make_address("192.0.2.1")}));
    auto seen = resolver.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].question.type, 1);
    EXPECT_NE(seen[0].question.id, seen[1].question.id);
}

TEST_F(PhysicalDNSTest, AnswersToAnotherQuestionAreDropped) {
    FakeResolver resolver([](ByteView q, bool) {
        return std::vector<Bytes>{
            answerTo(q, {v4("203.0.113.66")}, 0, false, 1),                   // another id
            answerTo(q, {v4("203.0.113.66")}, 0, false, 0, "other.example"),  // another name
            Bytes{0x12},                                                      // not a message
            answerTo(q, {v4("192.0.2.8")}, 0, false, 0, "LINE.example"),      // the answer, case changed
        };
    });
    EXPECT_EQ(lookup({at(resolver)}), (std::vector<address>{make_address("192.0.2.8")}));
}

TEST_F(PhysicalDNSTest, TruncatedAnswerIsAskedAgainOverTCP) {
    FakeResolver resolver([](ByteView q, bool tcp) {
        if (!tcp) return std::vector<Bytes>{answerTo(q, {}, 0, true)};
        return std::vector<Bytes>{answerTo(q, {v4("192.0.2.1"), v4("192.0.2.2"), v4("192.0.2.3")})};
    });
    EXPECT_EQ(lookup({at(resolver)}).size(), 3u);
    auto seen = resolver.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].tcp);
    EXPECT_TRUE(seen[1].tcp);
    EXPECT_EQ(seen[0].question, seen[1].question);
}

TEST_F(PhysicalDNSTest, ResolversAreAskedInOrderUntilOneSettlesTheQuestion) {
    FakeResolver servfail([](ByteView q, bool) { return std::vector<Bytes>{answerTo(q, {}, 2)}; });
    FakeResolver nxdomain([](ByteView q, bool) { return std::vector<Bytes>{answerTo(q, {}, 3)}; });
    FakeResolver empty([](ByteView q, bool) { return std::vector<Bytes>{answerTo(q, {})}; });
    FakeResolver good([](ByteView q, bool) { return answersFor(q, "192.0.2.9", "2001:db8::9"); });
    ResolverEndpoint refused{make_address("127.0.0.1"), closedPort()};

    EXPECT_EQ(lookup({at(servfail), refused, at(good)}), (std::vector<address>{make_address("192.0.2.9")}));
    EXPECT_EQ(servfail.seen().size(), 1u);

    auto noName = failure({at(nxdomain), at(good)});
    EXPECT_EQ(noName.serverCode(), "PEER_DNS");
    EXPECT_EQ(noName.cause(), (PlatformCause{PlatformCause::Domain::dns, 3}));
    auto noAddress = failure({at(empty), at(good)});
    EXPECT_EQ(noAddress.cause(), (PlatformCause{PlatformCause::Domain::dns, 0}));
    EXPECT_EQ(good.seen().size(), 1u);  // neither a missing name nor an empty answer is asked again

    auto allFailed = failure({refused, at(servfail)});
    EXPECT_EQ(allFailed.serverCode(), "PEER_DNS");
    EXPECT_EQ(allFailed.cause(), (PlatformCause{PlatformCause::Domain::dns, 2}));
    auto lastRefused = failure({at(servfail), refused});
    EXPECT_EQ(lastRefused.cause(), (PlatformCause{PlatformCause::Domain::posix, 61}));  // ECONNREFUSED, Darwin
    EXPECT_EQ(failure({}).serverCode(), "PEER_DNS");
}

TEST(PhysicalDNSClock, SilentResolversShareTheFiveSeconds) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1, .blockingThreads = 1, .timeSource = clock}};
    FakeResolver silent([](ByteView, bool) { return std::vector<Bytes>{}; });
    FakeResolver good([](ByteView q, bool) { return answersFor(q, "192.0.2.4", "2001:db8::4"); });

    PhysicalDNSRequest request;
    request.host = "line.example";
    request.resolvers = {at(silent), at(good)};
    auto task = rt::spawn(runtime.executor(), PhysicalDNS::lookup(request));
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(2400ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(good.seen().empty());
    clock->advance(100ms);  // the first resolver's half is over
    EXPECT_EQ(rt::blockOn(runtime, task.value()), (std::vector<address>{make_address("192.0.2.4")}));

    request.resolvers = {at(silent)};
    task = rt::spawn(runtime.executor(), PhysicalDNS::lookup(request));
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(4900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.isFinished());
    clock->advance(100ms);
    try {
        rt::blockOn(runtime, task.value());
        ADD_FAILURE() << "resolved";
    } catch (const GuardError& error) {
        EXPECT_EQ(error.serverCode(), "PEER_DNS_TIMEOUT");
    }
}

// A resolver that answers one family at once and drops the other's queries (as many home routers
// drop AAAA): the answer that came is used once the other family's grace is over, long before the
// resolver's share of the limit.
TEST(PhysicalDNSClock, AFamilyThatNeverAnswersGetsOnlyTheGrace) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{rt::RuntimeOptions{.ioThreads = 1, .blockingThreads = 1, .timeSource = clock}};
    struct Case {
        const char* name;
        std::uint16_t answered;
        address expected;
    };
    const Case cases[] = {{"A only", 1, make_address("192.0.2.7")}, {"AAAA only", 28, make_address("2001:db8::7")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver oneFamily([&c](ByteView q, bool) {
            if (SplitDNS::question(q, false).type != c.answered) return std::vector<Bytes>{};
            return answersFor(q, "192.0.2.7", "2001:db8::7");
        });
        PhysicalDNSRequest request;
        request.host = "line.example";
        request.resolvers = {at(oneFamily)};
        request.families = {true, true};
        auto task = rt::spawn(runtime.executor(), PhysicalDNS::lookup(request));
        ASSERT_TRUE(clock->waitForSleepers(2));  // the resolver's share, and the grace since the answer
        clock->advance(PhysicalDNS::familyGrace - 1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(task.isFinished());
        clock->advance(1ms);
        EXPECT_EQ(rt::blockOn(runtime, task.value()), std::vector<address>{c.expected});
        EXPECT_EQ(oneFamily.seen().size(), 2u);
    }
}

TEST(ResolvConf, NameserverLinesAsTheCLibraryReadsThem) {
    auto list = parseResolvConf(
        "# written by the network manager\n"
        "search corp.example\n"
        "nameserver 192.0.2.53\n"
        "; nameserver 192.0.2.99\n"
        "nameserverX 192.0.2.98\n"
        "nameserver   not-an-address\n"
        "nameserver\tfe80::1%1  # link-local, scoped\r\n"
        "options edns0\n"
        "nameserver 2001:db8::53\n"
        "nameserver 192.0.2.54\n");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (ResolverEndpoint{make_address("192.0.2.53"), 53}));
    EXPECT_TRUE(list[1].address.is_v6());
    EXPECT_EQ(list[1].address.to_v6().scope_id(), 1u);
    EXPECT_EQ(list[2].address, make_address("2001:db8::53"));
    EXPECT_TRUE(parseResolvConf("").empty());
    EXPECT_TRUE(ResolvConfResolvers("/nonexistent/resolv.conf").resolvers().empty());

    SavedResolvers saved({{make_address("192.0.2.1"), 53}});
    saved.replace({{make_address("198.51.100.1"), 53}});
    EXPECT_EQ(saved.resolvers(), (std::vector<ResolverEndpoint>{{make_address("198.51.100.1"), 53}}));
}

}  // namespace
}  // namespace tovek
