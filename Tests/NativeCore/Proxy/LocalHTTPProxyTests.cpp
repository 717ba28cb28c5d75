#include "NativeCore/Proxy/LocalHTTPProxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CNative/SocketSnapshot.h"
#include "DNSTestSupport.hpp"
#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/ByteOrder.hpp"
#include "Proxy/ProxyTestSupport.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using namespace proxytest;

ChinaRules loopbackRules() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "cn.test"}};
    bundle.prefixes = {{{127, 0, 0, 0}, 8}};
    return ChinaRules(bundle);
}

TunnelProfile rulesProfile() {
    TunnelProfile profile;
    profile.peer.protocol = "vless";
    profile.peer.host = "127.0.0.1";
    profile.peer.port = 9;
    profile.peer.credential = "00000000-0000-4000-8000-000000000001";
    profile.route.mode = "rules";
    return profile;
}

// A proxy with the loopback range and "cn.test" direct, names under "cn.test" answered 127.0.0.1 by a
// scripted domestic exchange, and every line stream a plain TCP connection to `line`.
struct Rig {
    std::shared_ptr<rt::ManualClock> clock;
    std::optional<rt::Runtime> runtime;
    Origin line{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nline"};
    std::atomic<int> queries{0};
    std::atomic<std::uint32_t> ttl{300};
    // Held answers: the exchange waits until released, so that lookups can overlap.
    std::optional<rt::OneShot<void>> hold;
    // A held direct dial: it connects only once released.
    std::optional<rt::OneShot<void>> dialHold;
    std::atomic<int> dials{0};
    std::optional<std::uint32_t> owner = ::getuid();
    std::shared_ptr<DiagnosticWitness> witness;
    std::shared_ptr<NativeLocalHTTPProxy> proxy;
    std::uint16_t port = 0;

    explicit Rig(bool manual = false, std::optional<std::uint32_t> ownerUID = ::getuid()) {
        if (manual) clock = std::make_shared<rt::ManualClock>();
        runtime.emplace(rt::RuntimeOptions{.ioThreads = 2, .timeSource = clock});
        witness = DiagnosticWitness::create(runtime->executor(), runtime->sharedTimeSource());
        LocalHTTPProxy::Options options;
        options.witness = witness;
        options.rules = loopbackRules();
        options.profile = []() -> rt::Awaitable<TunnelProfile> { co_return rulesProfile(); };
        options.hysteriaSession = [](TunnelProfile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
            throw GuardError::server("HY2_PROXY_REQUIRES_READY_CORE_SESSION");
            co_return nullptr;
        };
        options.ownerUID = ownerUID;
        NativeLocalHTTPProxy::Services services;
        services.exchange = [this](Bytes query) -> rt::Awaitable<Bytes> {
            ++queries;
            if (hold) co_await hold->wait();
            const SplitDNS::Question question = SplitDNS::question(query, false);
            if (question.type != 1) co_return dnstest::answer(query, 0, 3);
            Bytes answer = dnstest::answer(query, 1);
            // 127.0.0.1 instead of the helper's 192.0.2.x, with the rig's TTL.
            const std::size_t at = answer.size() - 4;
            answer[at] = 127, answer[at + 1] = 0, answer[at + 2] = 0, answer[at + 3] = 1;
            wire::store32(answer.data() + at - 6, ttl.load());
            co_return answer;
        };
        services.owner = [this](std::uint16_t, std::uint16_t) { return owner; };
        services.dial = [this](std::string address, std::uint16_t port) -> rt::Awaitable<AppleStreamPtr> {
            if (address != "127.0.0.1") throw GuardError::server("CONNECT_POSIX_65");
            ++dials;
            if (dialHold) co_await dialHold->wait();
            auto executor = co_await boost::asio::this_coro::executor;
            AppleStreamPtr stream = TcpStream::loopbackRelay(executor, port);
            co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = true});
            co_return stream;
        };
        const std::uint16_t linePort = line.port;
        services.openVLESS = [linePort](const rt::any_io_executor& executor, const TunnelProfile::Peer&,
                                        const Destination&, bool) -> AppleStreamPtr {
            return TcpStream::loopbackRelay(executor, linePort);
        };
        proxy = std::make_shared<NativeLocalHTTPProxy>(runtime->executor(), std::move(options), std::move(services));
        port = rt::blockOn(*runtime, proxy->start());
    }
    ~Rig() {
        auto stop = [p = proxy]() -> rt::Awaitable<void> {
            p->stopListener();
            p->resetConnections();
            co_return;
        };
        rt::blockOn(*runtime, proxy->onProxy(std::move(stop)));
        // A cancelled connection's task still runs to its end on the runtime, holding the proxy while it does.
        // Tearing the runtime down under a task suspended in a child operation leaves the task's frames, its
        // stream and its gates referring to each other with no owner, which the leak checker reports: wait for
        // the tasks to be done first.
        for (int i = 0; i < 1000 && proxy.use_count() > 1; ++i)
            std::this_thread::sleep_for(10ms);
        proxy.reset();
        runtime.reset();
    }
    std::int64_t count(TransitMetric metric) { return proxy->counts().count(metric); }
    std::size_t connections() {
        auto read = [p = proxy]() -> rt::Awaitable<std::size_t> { co_return p->connectionCount(); };
        return rt::blockOn(*runtime, proxy->onProxy(std::move(read)));
    }
    // One request on a fresh connection; everything the proxy sends back until it closes.
    std::string exchange(std::string_view request) {
        const int fd = connectTo(port);
        sendAll(fd, request);
        std::string reply = readUntilClosed(fd);
        ::close(fd);
        return reply;
    }
};

constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(LocalHTTPProxy, ListensOnLoopbackAndReportsItsPortUntilStopped) {
    Rig rig;
    EXPECT_NE(rig.port, 0);
    auto port = [p = rig.proxy]() -> rt::Awaitable<std::uint16_t> { co_return p->diagnosticListenerPort(); };
    EXPECT_EQ(rt::blockOn(*rig.runtime, rig.proxy->onProxy(port)), rig.port);
    auto stop = [p = rig.proxy]() -> rt::Awaitable<std::uint16_t> {
        p->stopListener();
        co_return p->diagnosticListenerPort();
    };
    EXPECT_EQ(rt::blockOn(*rig.runtime, rig.proxy->onProxy(stop)), 0);
    EXPECT_EQ(connectTo(rig.port), -1);
}

TEST(LocalHTTPProxy, DirectAndProxiedPlainRequestsReachTheirUpstreams) {
    Rig rig;
    Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
    const std::string port = std::to_string(origin.port);

    // A name under the direct suffix: looked up domestically and dialled directly.
    const std::string direct = rig.exchange("GET http://www.CN.test:" + port +
                                            "/a?b HTTP/1.1\r\nHost: www.CN.test\r\n"
                                            "Proxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(direct, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "GET /a?b HTTP/1.1\r\nHost: www.CN.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rig.count(TransitMetric::directTCP), 1);
    EXPECT_GE(rig.queries.load(), 1);

    // A foreign name goes through the line.
    const std::string proxied = rig.exchange("GET http://foreign.test/ HTTP/1.1\r\nHost: foreign.test\r\n\r\n");
    EXPECT_EQ(proxied, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nline");
    ASSERT_EQ(rig.line.requests().size(), 1u);
    EXPECT_EQ(rig.line.requests()[0], "GET / HTTP/1.1\r\nHost: foreign.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rig.count(TransitMetric::proxyTCP), 1);
    EXPECT_GT(rig.count(TransitMetric::bytesIn), 0);
    EXPECT_GT(rig.count(TransitMetric::bytesOut), 0);
    EXPECT_EQ(rig.count(TransitMetric::flowStartFailed), 0);
}

TEST(LocalHTTPProxy, ConnectRepliesTwoHundredThenTunnelsTheBytesThatCameWithTheHead) {
    Rig rig;
    Origin origin("tunnel reply");
    const int fd = connectTo(rig.port);
    sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\nearly bytes");
    EXPECT_EQ(readBytes(fd, established.size()), established);
    EXPECT_EQ(readUntilClosed(fd), "tunnel reply");
    ::close(fd);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "early bytes");
    EXPECT_EQ(rig.queries.load(), 0);  // a numeric target is never looked up
}

TEST(LocalHTTPProxy, FailuresBeforeTheUpstreamGetTheExact502) {
    Rig rig;
    for (const std::string& request : {
             std::string("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"),    // refused
             std::string("GET /origin-form HTTP/1.1\r\n\r\n"),       // unparsable
             std::string("CONNECT 127.0.0.2:443 HTTP/1.1\r\n\r\n"),  // a direct address the dial refuses
         })
        EXPECT_EQ(rig.exchange(request), badGateway) << request;
    EXPECT_EQ(rig.count(TransitMetric::flowStartFailed), 3);
}

TEST(LocalHTTPProxy, DirectNamesShareOneLookupPerFamilyAndCacheOnlyAnswersWithATTL) {
    Rig rig;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    const std::string request = "GET http://www.cn.test:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n";
    const auto cached = [&] {
        auto read = [p = rig.proxy]() -> rt::Awaitable<std::size_t> { co_return p->cachedAnswerCount(); };
        return rt::blockOn(*rig.runtime, rig.proxy->onProxy(std::move(read)));
    };

    // Two connections at once while the resolver holds its answers: one query per family.
    rig.hold.emplace();
    std::string first, second;
    std::thread a([&] { first = rig.exchange(request); });
    std::thread b([&] { second = rig.exchange(request); });
    for (int i = 0; i < 200 && rig.queries.load() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.queries.load(), 2);
    rig.hold->resume();
    a.join();
    b.join();
    EXPECT_EQ(first, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(second, first);
    rig.hold.reset();
    EXPECT_EQ(cached(), 1u);  // the A answer; the AAAA failure is not kept

    // The cached A answer serves the next request; only AAAA is asked again.
    rig.exchange(request);
    EXPECT_EQ(rig.queries.load(), 3);

    // A physical path change forgets it.
    auto change = [p = rig.proxy]() -> rt::Awaitable<void> {
        p->physicalPathChanged();
        co_return;
    };
    rt::blockOn(*rig.runtime, rig.proxy->onProxy(change));
    EXPECT_EQ(cached(), 0u);
    rig.ttl = 0;
    rig.exchange(request);
    EXPECT_EQ(rig.queries.load(), 5);
    EXPECT_EQ(cached(), 0u);  // TTL 0: used, not cached
    EXPECT_EQ(origin.requests().size(), 4u);
}

TEST(LocalHTTPProxy, The513thConnectionIsClosedWithoutAReplyUntilOneEnds) {
    Rig rig;
    std::vector<int> clients;
    for (std::size_t i = 0; i < NativeLocalHTTPProxy::maximumConnections; ++i)
        clients.push_back(connectTo(rig.port));
    for (int i = 0; i < 500 && rig.connections() < clients.size(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.connections(), NativeLocalHTTPProxy::maximumConnections);

    const int refused = connectTo(rig.port);
    EXPECT_EQ(readUntilClosed(refused, 2s), "");
    ::close(refused);

    ::close(clients.back());
    clients.pop_back();
    for (int i = 0; i < 500 && rig.connections() == NativeLocalHTTPProxy::maximumConnections; ++i)
        std::this_thread::sleep_for(10ms);
    const int next = connectTo(rig.port);
    EXPECT_EQ(readUntilClosed(next, 300ms), "<silent>");  // accepted: its head is awaited
    ::close(next);
    for (int fd : clients)
        ::close(fd);
}

TEST(LocalHTTPProxy, LookupsInFlightAreBoundedAndAPathChangeEndsTheirWaiters) {
    Rig rig;
    rig.hold.emplace();
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    const auto request = [&](int name) {
        return "GET http://n" + std::to_string(name) + ".cn.test:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n";
    };
    // 64 names, two families each: 128 lookups held by the resolver.
    std::vector<int> waiting;
    for (int name = 0; name < 64; ++name) {
        waiting.push_back(connectTo(rig.port));
        sendAll(waiting.back(), request(name));
    }
    for (int i = 0; i < 500 && rig.queries.load() < 128; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.queries.load(), 128);

    // A new name finds no room: "DIRECT_DNS_BUSY" at once, answered 502; a name in flight still joins.
    EXPECT_EQ(rig.exchange(request(64)), badGateway);
    const int joining = connectTo(rig.port);
    sendAll(joining, request(0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.queries.load(), 128);

    // A physical path change ends every waiter with a cancellation: each connection gets the 502.
    auto change = [p = rig.proxy]() -> rt::Awaitable<void> {
        p->physicalPathChanged();
        co_return;
    };
    rt::blockOn(*rig.runtime, rig.proxy->onProxy(change));
    waiting.push_back(joining);
    for (int fd : waiting) {
        EXPECT_EQ(readUntilClosed(fd), badGateway);
        ::close(fd);
    }
    EXPECT_TRUE(origin.requests().empty());
    rig.hold->resume();
}

// A direct connection whose dial began before a physical path change and completes after it belongs to the old
// network: it is dropped and the client gets the 502, and the origin never sees the request.
TEST(LocalHTTPProxy, ADirectDialThatCompletesAcrossAPathChangeIsDropped) {
    Rig rig;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    rig.dialHold.emplace();
    const int fd = connectTo(rig.port);
    sendAll(fd, "GET http://www.cn.test:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && rig.dials.load() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.dials.load(), 1);

    auto change = [p = rig.proxy]() -> rt::Awaitable<void> {
        p->physicalPathChanged();
        co_return;
    };
    rt::blockOn(*rig.runtime, rig.proxy->onProxy(change));
    rig.dialHold->resume();
    EXPECT_EQ(readUntilClosed(fd), badGateway);
    ::close(fd);
    // The old path's connection was made, and closed without a byte.
    for (int i = 0; i < 100 && origin.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(origin.requests(), std::vector<std::string>{""});
    EXPECT_EQ(rig.count(TransitMetric::directTCP), 0);
    rig.dialHold.reset();

    // On the new path the same name is looked up again and served.
    EXPECT_EQ(rig.exchange("GET http://www.cn.test:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(origin.requests()[1].starts_with("GET / HTTP/1.1\r\n"));
}

TEST(LocalHTTPProxy, AHeadMayFillExactlyTheBufferLimit) {
    Rig rig;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    const std::string line = "GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\nX: ";
    const std::size_t limit = ProxyRequest::maximumHead;

    // 32,768 bytes with the blank line: served.
    EXPECT_EQ(rig.exchange(line + std::string(limit - line.size() - 4, 'a') + "\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\n\r\n");

    // 32,768 bytes without it: read on; the bytes that complete the head take the buffer past the limit.
    const int fd = connectTo(rig.port);
    sendAll(fd, line + std::string(limit - line.size(), 'a'));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    sendAll(fd, "\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd), badGateway);
    ::close(fd);
}

// The head has ten seconds in all: a client that sends a byte every two seconds does not hold its connection
// any longer than one that sends nothing.
TEST(LocalHTTPProxy, TheWholeHeadHasOneDeadlineHoweverSlowlyItTrickles) {
    Rig rig(true);
    const int fd = connectTo(rig.port);
    const std::string head = "GET http://127.0.0.1:9/ HTTP/1.1\r\nX: trickle\r\n";
    std::size_t sent = 0;
    for (int second = 0; second < 10; second += 2) {
        ASSERT_TRUE(rig.clock->waitForSleepers(1)) << second;
        sendAll(fd, head.substr(sent++, 1));
        std::this_thread::sleep_for(20ms);  // the byte is read and the next wait set
        ASSERT_TRUE(rig.clock->waitForSleepers(1)) << second;
        rig.clock->advance(2s);
    }
    EXPECT_EQ(readUntilClosed(fd), badGateway);
    ::close(fd);
    EXPECT_EQ(rig.connections(), 0u);
}

TEST(LocalHTTPProxy, AHeadWhoseLinesEndInLFAloneIsServed) {
    Rig rig;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(rig.exchange("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\nX-A: 1\n\n"),
              "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "GET / HTTP/1.1\r\nX-A: 1\r\nConnection: close\r\n\r\n");
}

TEST(LocalHTTPProxy, HeaderBytesAboveASCIIReachTheOriginUnchanged) {
    Rig rig;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    std::string raw;
    for (int b = 0x80; b <= 0xff; ++b)
        raw.push_back(static_cast<char>(b));
    rig.exchange("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\nX-Raw: " + raw + "\r\n\r\n");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "GET / HTTP/1.1\r\nX-Raw: " + raw + "\r\nConnection: close\r\n\r\n");
}

TEST(LocalHTTPProxy, APipelinedRequestForAnotherHostNeverReachesTheFirst) {
    Rig rig;
    Origin first("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    Origin second("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    const std::string body = "k=v";
    const std::string reply = rig.exchange(
        "POST http://127.0.0.1:" + std::to_string(first.port) + "/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + body +
        "GET http://127.0.0.2:" + std::to_string(second.port) + "/ HTTP/1.1\r\nCookie: secret\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0], "POST / HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nk=v");
    EXPECT_TRUE(second.requests().empty());
}

TEST(LocalHTTPProxy, ServesOnlyTheSessionUserAndRoot) {
    struct Case {
        std::optional<std::uint32_t> owner;
        bool served;
    };
    const std::uint32_t session = 4242;
    for (const Case& c : {Case{session, true}, Case{0, true}, Case{session + 1, false}, Case{std::nullopt, false}}) {
        Rig rig(false, session);
        rig.owner = c.owner;
        Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
        const std::string reply =
            rig.exchange("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply, c.served ? "HTTP/1.1 204 No Content\r\n\r\n" : "") << (c.owner ? *c.owner : -1);
        EXPECT_EQ(origin.requests().size(), c.served ? 1u : 0u);
        if (!c.served) {
            EXPECT_EQ(rig.count(TransitMetric::flowStartFailed), 0);
            EXPECT_EQ(rig.count(TransitMetric::bytesIn), 0);
        }
    }
}

// The owner is looked up for 127.0.0.1 and the client's port: a client bound to another loopback address could
// otherwise pass as the owner of another socket with that port. It is closed before a byte, whoever owns what.
TEST(LocalHTTPProxy, AClientFromAnotherLoopbackAddressIsClosedUnserved) {
    const std::uint32_t session = 4242;
    Rig rig(false, session);
    rig.owner = session;
    Origin origin("HTTP/1.1 204 No Content\r\n\r\n");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(rig.port);
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy), 0);
    sendAll(fd, "GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd), "");
    ::close(fd);
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_EQ(rig.count(TransitMetric::bytesIn), 0);
    // The same request from 127.0.0.1 is served.
    EXPECT_EQ(rig.exchange("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(LocalHTTPProxy, TheKernelNamesTheOwnerOfTheClientSocket) {
    Origin origin("");
    const int fd = connectTo(origin.port);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    static constexpr std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::uint32_t uid = 12345;
    EXPECT_EQ(tv_tcp4_socket_owner(loopback, ntohs(local.sin_port), loopback, origin.port, &uid), 0);
    EXPECT_EQ(uid, ::getuid());
    // The reverse four-tuple is the origin's socket, not ours; a port nobody uses has no socket.
    EXPECT_EQ(tv_tcp4_socket_owner(loopback, ntohs(local.sin_port), loopback, 1, &uid), -1);
    ::close(fd);
}

TEST(LocalHTTPProxy, IdleOnlyWhenNothingMovesEitherWayForTwoMinutes) {
    Rig rig(true);
    // A tunnel whose origin streams a byte whenever asked and never closes on its own.
    const LoopbackListener listener;

    const int client = connectTo(rig.port);
    sendAll(client, "CONNECT 127.0.0.1:" + std::to_string(listener.port) + " HTTP/1.1\r\n\r\n");
    const int origin = ::accept(listener.fd, nullptr, nullptr);
    EXPECT_EQ(readBytes(client, established.size()), established);

    // The client stays silent while the download flows: every 100 s a byte comes down.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(rig.clock->waitForSleepers(1));
        rig.clock->advance(100s);
        sendAll(origin, "x");
        EXPECT_EQ(readBytes(client, 1), "x") << round;
    }
    // 121 s without a byte either way ends it.
    ASSERT_TRUE(rig.clock->waitForSleepers(1));
    std::this_thread::sleep_for(50ms);  // the last byte's touch is in
    rig.clock->advance(121s);
    EXPECT_EQ(readUntilClosed(client), "");
    EXPECT_EQ(rig.count(TransitMetric::flowStartFailed), 1);
    ::close(client);
    ::close(origin);
}

TEST(LocalHTTPProxy, RetiringLineFlowsCutsOnlyProxiedConnectionsAndResetCutsAll) {
    Rig rig;
    const LoopbackListener listener;

    const int direct = connectTo(rig.port);
    sendAll(direct, "CONNECT 127.0.0.1:" + std::to_string(listener.port) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readBytes(direct, established.size()), established);
    const int proxied = connectTo(rig.port);
    sendAll(proxied, "CONNECT foreign.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readBytes(proxied, established.size()), established);
    EXPECT_EQ(rig.connections(), 2u);

    rt::blockOn(*rig.runtime, rig.proxy->retireProxyFlows());
    EXPECT_EQ(readUntilClosed(proxied, 2s), "");
    pollfd p{direct, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);  // the direct tunnel is still open and quiet

    auto reset = [q = rig.proxy]() -> rt::Awaitable<std::size_t> {
        q->resetConnections();
        co_return q->connectionCount();
    };
    EXPECT_EQ(rt::blockOn(*rig.runtime, rig.proxy->onProxy(reset)), 0u);
    EXPECT_EQ(readUntilClosed(direct, 2s), "");
    ::close(direct);
    ::close(proxied);
}

// The self-check's probes through the proxy: a CONNECT to port 443 of a diagnostic resolver's address, through the
// line, is recorded once with its loopback client port when the first response bytes arrive; another port, a
// CONNECT with no round open, and a plain request record nothing.
TEST(LocalHTTPProxy, TheWitnessRecordsASelfCheckProbeOnceAtItsFirstResponseBytes) {
    Rig rig;
    const std::string cloudflare = DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue();
    const std::string google = DiagnosticResolver(DiagnosticResolver::google).rawValue();
    struct Case {
        std::string request;
        bool roundOpen;
        std::optional<DiagnosticResolver> recorded;
    };
    const std::vector<Case> cases{
        {"CONNECT " + cloudflare + ":443 HTTP/1.1\r\n\r\n", true, DiagnosticResolver::cloudflare},
        {"CONNECT " + google + ":443 HTTP/1.1\r\n\r\n", true, DiagnosticResolver::google},
        {"CONNECT " + cloudflare + ":8443 HTTP/1.1\r\n\r\n", true, std::nullopt},
        {"GET http://" + cloudflare + ":443/dns-query HTTP/1.1\r\nHost: x\r\n\r\n", true, std::nullopt},
        {"CONNECT " + cloudflare + ":443 HTTP/1.1\r\n\r\n", false, std::nullopt},
    };
    for (const Case& c : cases) {
        const Uuid round = Uuid::random();
        if (c.roundOpen) rig.witness->begin(round);
        const int fd = connectTo(rig.port);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        sendAll(fd, c.request);
        EXPECT_NE(readUntilClosed(fd).find("line"), std::string::npos) << c.request;
        ::close(fd);
        const auto seen = rig.witness->finish(round);
        if (!c.roundOpen) {
            EXPECT_FALSE(seen) << c.request;
            continue;
        }
        ASSERT_TRUE(seen) << c.request;
        if (!c.recorded) {
            EXPECT_TRUE(seen->empty()) << c.request;
            continue;
        }
        EXPECT_EQ(
            *seen,
            (std::vector<DiagnosticSocket>{DiagnosticSocket(*c.recorded, "127.0.0.1", ntohs(local.sin_port), true)}))
            << c.request;
    }
}

}  // namespace
}  // namespace tovek
