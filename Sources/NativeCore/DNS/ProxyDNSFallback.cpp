#include "NativeCore/DNS/ProxyDNSFallback.hpp"

#include <optional>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Net/Socket.hpp"

namespace tovek {

// ---- lease ----

void DNSLease::attach(Action action) {
    {
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            action_ = std::move(action);
            return;
        }
    }
    if (action) {
        action();
    }
}

void DNSLease::cancel() {
    Action action;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        action.swap(action_);
    }
    if (action) {
        action();
    }
}

bool DNSLease::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

// ---- domestic ----

namespace {

GuardError unavailable() { return GuardError::server(code::DOMESTIC_DNS_UNAVAILABLE); }
GuardError timedOut() { return GuardError::server(code::DNS_TIMEOUT); }

// The way a failed exchange leaves: the caller's own cancellation stays one; a cancellation the caller did not
// ask for (its flow torn down under it) is the time-out that caused it; anything else passes unchanged.
[[noreturn]] void rethrowMapped(std::exception_ptr error) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    if (rt::isCancellation(error)) {
        throw timedOut();
    }
    std::rethrow_exception(error);
}

struct RaceState {
    // Atomic: the count of the race's children still running.
    explicit RaceState(std::size_t children) : left(children) {}
    std::atomic<std::size_t> left;
};

// One resolver of the UDP race: its valid answer, or nothing when it is the last to fail. A child that fails
// while others still run stays until the race cancels it, so only an answer or the last failure ends the race.
rt::Awaitable<std::optional<Bytes>> raceChild(std::shared_ptr<RaceState> state, SplitDNSExchange::Exchange exchange,
                                              Bytes query, std::string host, SplitDNS::Question question) {
    bool valid = false;
    Bytes answer;
    try {
        answer = co_await exchange(query, host, false);
        valid = SplitDNSExchange::validDomestic(answer, question);
    } catch (...) {
        if (rt::isCancelled()) {
            throw;
        }
    }
    if (valid) {
        co_return answer;
    }
    if (state->left.fetch_sub(1) == 1) {
        co_return std::nullopt;
    }
    rt::OneShot<> never;
    co_await never.wait();
    co_return std::nullopt;
}

}  // namespace

bool SplitDNSExchange::validDomestic(ByteView answer, const SplitDNS::Question& question) {
    try {
        if (!(SplitDNS::question(answer, true) == question)) {
            return false;
        }
    } catch (const GuardError&) {
        return false;
    }
    const std::uint8_t rcode = answer[3] & 0x0f;
    return (answer[2] & 0x02) == 0 && (rcode == 0 || rcode == 3);
}

std::vector<std::string> SplitDNSExchange::domesticServers(const PhysicalSelection& selection,
                                                           const DomesticResolvers& resolvers) {
    const AddressFamilies families = selection.defaultFamilies();
    std::vector<std::string> servers;
    if (families.ipv4) {
        servers.insert(servers.end(), resolvers.ipv4.begin(), resolvers.ipv4.end());
    }
    if (families.ipv6) {
        servers.insert(servers.end(), resolvers.ipv6.begin(), resolvers.ipv6.end());
    }
    return servers;
}

rt::Awaitable<Bytes> SplitDNSExchange::domestic(Bytes query, std::vector<std::string> servers, Exchange exchange) {
    const SplitDNS::Question question = SplitDNS::question(query, false);
    if (servers.empty()) {
        throw unavailable();
    }
    auto state = std::make_shared<RaceState>(servers.size());
    std::vector<rt::Awaitable<std::optional<Bytes>>> children;
    children.reserve(servers.size());
    for (const std::string& host : servers) {
        children.push_back(raceChild(state, exchange, query, host, question));
    }
    std::optional<Bytes> won = co_await rt::race(std::move(children));
    if (won) {
        co_return std::move(*won);
    }
    for (const std::string& host : servers) {
        if (rt::isCancelled()) {
            throw rt::CancellationError{};
        }
        try {
            Bytes answer = co_await exchange(query, host, true);
            if (validDomestic(answer, question)) {
                co_return answer;
            }
        } catch (...) {
            // The next resolver is tried; one resolver's failure is not reported.
        }
    }
    throw unavailable();
}

SplitDNSExchange::Exchange SplitDNSExchange::defaultExchange(PhysicalSelectionPtr selection, rt::Duration tcpTimeout) {
    return [selection = std::move(selection), tcpTimeout](Bytes query, std::string host,
                                                          bool overTCP) -> rt::Awaitable<Bytes> {
        return overTCP ? tcp(selection, std::move(query), std::move(host), 53, tcpTimeout)
                       : udp(selection, std::move(query), std::move(host));
    };
}

// ---- UDP ----

namespace {

rt::Awaitable<Bytes> askOverUDP(std::shared_ptr<UdpStream> stream, Bytes query) {
    co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = false});
    co_await stream->sendMessage(std::move(query));
    co_return co_await stream->receiveMessage();
}

}  // namespace

rt::Awaitable<Bytes> SplitDNSExchange::udp(PhysicalSelectionPtr selection, Bytes query, std::string host) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // A new flow each call: the kernel picks its source port.
    std::shared_ptr<UdpStream> stream = UdpStream::physical(executor, selection, std::move(host), 53);
    std::exception_ptr error;
    {
        rt::CancellationHandler onCancel([stream] { stream->cancel(); });
        try {
            Bytes answer = co_await rt::withTimeout(udpTimeout, askOverUDP(stream, std::move(query)), timedOut);
            stream->cancel();
            co_return answer;
        } catch (...) {
            error = std::current_exception();
        }
    }
    stream->cancel();
    rethrowMapped(error);
}

// ---- TCP ----

namespace {

struct TCPRoute {
    bool direct = false;
    SplitDNSExchange::Line line;  // its selection also binds the direct stream
};

rt::Awaitable<Bytes> readAnswer(AppleStream& stream, const SplitDNS::Question& question) {
    DNSWire::TCPDecoder decoder;
    std::size_t total = 0;
    for (;;) {
        StreamChunk chunk;
        try {
            chunk = co_await stream.receive(SplitDNSExchange::tcpReadChunk);
        } catch (const GuardError& error) {
            // A Hysteria 2 stream cut before its response is a stream that ended before an answer.
            if (error.serverCode() != code::HY2_TCP_TRUNCATED) throw;
            throw GuardError::server(code::DNS_RESPONSE);
        }
        total += chunk.bytes.size();
        std::vector<Bytes> messages = decoder.append(chunk.bytes);
        if (!messages.empty()) {
            // Only the first message counts.
            if (!(SplitDNS::question(messages.front(), true) == question)) {
                throw GuardError::invalidProfile();
            }
            co_return std::move(messages.front());
        }
        if (total >= SplitDNSExchange::tcpReadLimit || chunk.ended) {
            throw GuardError::server(code::DNS_RESPONSE);
        }
    }
}

rt::Awaitable<Bytes> askOverTCP(TCPRoute route, std::shared_ptr<DNSLease> lease, Bytes query, std::string host,
                                std::uint16_t port, SplitDNS::Question question) {
    auto executor = co_await boost::asio::this_coro::executor;
    Bytes framed = DNSWire::query(query);
    const std::size_t upload = framed.size();
    AppleStreamPtr stream;
    if (route.direct) {
        stream = TcpStream::physical(executor, route.line.physical, host, port);
        lease->attach([stream] { stream->cancel(); });
        co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = false});
    } else if (route.line.hysteria) {
        stream = co_await route.line.hysteria->openTCP(host + ":" + std::to_string(port));
        lease->attach([stream] { stream->cancel(); });
    } else if (route.line.profile) {
        stream = ProxyPeerStream::make(executor, route.line.physical, route.line.profile->peer,
                                       Destination::domain(host, port), false, route.line.openVLESS);
        lease->attach([stream] { stream->cancel(); });
        co_await stream->startWith({});
    } else {
        throw GuardError::invalidProfile();
    }
    std::exception_ptr error;
    try {
        co_await stream->send(std::move(framed), false);
        Bytes answer = co_await readAnswer(*stream, question);
        stream->cancel();
        if (!route.direct && route.line.processTraffic) {
            route.line.processTraffic->add(static_cast<std::int64_t>(upload),
                                           static_cast<std::int64_t>(answer.size() + 2));
        }
        co_return answer;
    } catch (...) {
        error = std::current_exception();
    }
    stream->cancel();
    std::rethrow_exception(error);
}

// The timed race of one exchange under its lease: the exchange against `timeout`, the lease cancelling what it
// holds on every way out (answer, failure, time-out, the caller's cancellation). `mapped`: failures as the
// TCP callers expect (rethrowMapped); else unchanged.
rt::Awaitable<Bytes> leased(std::shared_ptr<DNSLease> lease, rt::Duration timeout, rt::Awaitable<Bytes> exchange,
                            bool mapped) {
    std::exception_ptr error;
    {
        rt::CancellationHandler onCancel([lease] { lease->cancel(); });
        // Named first: a capturing lambda made in the co_await's own expression is destroyed twice (GCC 12).
        auto expired = [lease] {
            lease->cancel();
            return timedOut();
        };
        try {
            Bytes answer = co_await rt::withTimeout(timeout, std::move(exchange), expired);
            lease->cancel();
            co_return answer;
        } catch (...) {
            error = std::current_exception();
        }
    }
    lease->cancel();
    if (mapped) {
        rethrowMapped(error);
    }
    std::rethrow_exception(error);
}

rt::Awaitable<Bytes> timedTCP(TCPRoute route, Bytes query, std::string host, std::uint16_t port, rt::Duration timeout) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    const SplitDNS::Question question = SplitDNS::question(query, false);
    auto lease = std::make_shared<DNSLease>();
    co_return co_await leased(
        lease, timeout, askOverTCP(std::move(route), lease, std::move(query), std::move(host), port, question), true);
}

}  // namespace

rt::Awaitable<Bytes> SplitDNSExchange::tcp(PhysicalSelectionPtr selection, Bytes query, std::string host,
                                           std::uint16_t port, rt::Duration timeout) {
    TCPRoute route{.direct = true};
    route.line.physical = std::move(selection);
    return timedTCP(std::move(route), std::move(query), std::move(host), port, timeout);
}

rt::Awaitable<Bytes> SplitDNSExchange::run(Bytes query, Line line, std::string host, std::uint16_t port,
                                           rt::Duration timeout) {
    return timedTCP(TCPRoute{false, std::move(line)}, std::move(query), std::move(host), port, timeout);
}

rt::Awaitable<Bytes> SplitDNSExchange::runShared(Bytes query, std::shared_ptr<SharedDNSConnections> connections,
                                                 std::shared_ptr<ProcessTrafficCounter> processTraffic,
                                                 rt::Duration timeout) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    SplitDNS::question(query, false);
    const std::size_t upload = query.size() + 2;
    // Nothing to attach: the connections outlive the query, which leaves them by its cancellation alone.
    auto lease = std::make_shared<DNSLease>();
    Bytes answer = co_await leased(lease, timeout, connections->ask(std::move(query)), true);
    if (processTraffic) {
        processTraffic->add(static_cast<std::int64_t>(upload), static_cast<std::int64_t>(answer.size() + 2));
    }
    co_return answer;
}

// ---- UDP through the line ----

namespace {

void checkProxiedAnswer(ByteView answer, const SplitDNS::Question& question) {
    if (!(SplitDNS::question(answer, true) == question) || (answer[2] & 0x02) != 0) {
        throw GuardError::server(code::DNS_RESPONSE);
    }
}

std::uint32_t randomFlowID() {
    for (;;) {
        const Bytes bytes = crypto::randomBytes(4);
        const std::uint32_t id = wire::load32(bytes.data());
        if (id != 0) return id;
    }
}

rt::Awaitable<Bytes> askHysteriaUDP(SplitDNSExchange::Line line, std::shared_ptr<DNSLease> lease, Bytes query,
                                    std::string resolver, SplitDNS::Question question) {
    const std::uint32_t id = randomFlowID();
    HysteriaSessionPtr session = line.hysteria;
    // The first datagram is the one judged; closing the queue (the lease) ends the wait as a cancellation.
    rt::OneShot<Bytes> first;
    lease->attach([first, session, id] {
        first.fail(rt::CancellationError{});
        session->unregisterUDP(id);
    });
    session->registerUDP(id, resolver + ":53", [first](Bytes payload) { first.resume(std::move(payload)); });
    std::exception_ptr error;
    try {
        if (rt::isCancelled()) {
            throw rt::CancellationError{};
        }
        const std::size_t upload = query.size();
        co_await session->sendUDP(id, std::move(query));
        if (line.processTraffic) line.processTraffic->add(static_cast<std::int64_t>(upload), 0);
        Bytes answer = co_await first.wait();
        if (line.processTraffic) line.processTraffic->add(0, static_cast<std::int64_t>(answer.size()));
        checkProxiedAnswer(answer, question);
        session->unregisterUDP(id);
        co_return answer;
    } catch (...) {
        error = std::current_exception();
    }
    session->unregisterUDP(id);
    std::rethrow_exception(error);
}

rt::Awaitable<Bytes> askVLESSUDP(SplitDNSExchange::Line line, std::shared_ptr<DNSLease> lease, Bytes query,
                                 std::string resolver, SplitDNS::Question question) {
    if (!line.profile) {
        throw GuardError::invalidProfile();
    }
    auto executor = co_await boost::asio::this_coro::executor;
    const auto address = platform::net::numericAddress(resolver);
    if (!address || !address->is_v4()) {
        throw GuardError::invalidProfile();
    }
    const auto octets = address->to_v4().to_bytes();
    AppleStreamPtr peer =
        ProxyPeerStream::make(executor, line.physical, line.profile->peer,
                              Destination::ipv4(Bytes(octets.begin(), octets.end()), 53), true, line.openVLESS);
    lease->attach([peer] { peer->cancel(); });
    std::exception_ptr error;
    try {
        co_await peer->startWith({});
        const std::size_t upload = query.size();
        co_await peer->send(std::move(query), false);
        if (line.processTraffic) line.processTraffic->add(static_cast<std::int64_t>(upload), 0);
        StreamChunk datagram = co_await peer->receive(65'536);
        peer->cancel();
        if (line.processTraffic) line.processTraffic->add(0, static_cast<std::int64_t>(datagram.bytes.size()));
        checkProxiedAnswer(datagram.bytes, question);
        co_return std::move(datagram.bytes);
    } catch (...) {
        error = std::current_exception();
    }
    peer->cancel();
    std::rethrow_exception(error);
}

}  // namespace

rt::Awaitable<Bytes> SplitDNSExchange::proxyUDP(Bytes query, Line line, std::string resolver, rt::Duration timeout) {
    const SplitDNS::Question question = SplitDNS::question(query, false);
    auto lease = std::make_shared<DNSLease>();
    // Two statements, not a conditional: GCC 12 miscompiles co_await inside ?: (the result is freed twice).
    if (line.hysteria) {
        co_return co_await leased(
            lease, timeout, askHysteriaUDP(std::move(line), lease, std::move(query), std::move(resolver), question),
            false);
    }
    co_return co_await leased(
        lease, timeout, askVLESSUDP(std::move(line), lease, std::move(query), std::move(resolver), question), false);
}

// ---- the choice between UDP and TCP ----

ProxyDNSPreference::ProxyDNSPreference()
    : clock_([] {
          const auto now = rt::SystemTimeSource::shared()->now(rt::ClockKind::monotonic).sinceOrigin;
          return std::chrono::duration<double>(now).count();
      }) {}

bool ProxyDNSPreference::udpDue() const {
    std::lock_guard guard(lock_);
    return !(clock_() < retryUDPAt_);
}

void ProxyDNSPreference::backOff() {
    std::lock_guard guard(lock_);
    retryUDPAt_ = clock_() + backOffSeconds;
}

double ProxyDNSPreference::retryUDPAt() const {
    std::lock_guard guard(lock_);
    return retryUDPAt_;
}

void ProxyDNSFallback::check(ByteView answer, const SplitDNS::Question& question) {
    checkProxiedAnswer(answer, question);
}

rt::Awaitable<Bytes> ProxyDNSFallback::answer(Bytes query, bool udpAllowed,
                                              std::shared_ptr<ProxyDNSPreference> preference,
                                              std::function<void()> onFallback, Attempt udp, Attempt tcp) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    const SplitDNS::Question question = SplitDNS::question(query, false);
    if (udpAllowed && preference->udpDue()) {
        std::exception_ptr failure;
        try {
            Bytes answer = co_await udp();
            check(answer, question);
            co_return answer;
        } catch (...) {
            failure = std::current_exception();
        }
        if (rt::isCancelled()) {
            throw rt::CancellationError{};
        }
        if (ConnectionHealthPolicy::failure(failure) == ConnectionHealthPolicy::Failure::authentication) {
            std::rethrow_exception(failure);
        }
        if (onFallback) {
            onFallback();
        }
        Bytes answer = co_await tcp();
        check(answer, question);
        const std::uint8_t rcode = answer[3] & 0x0f;
        if (rcode == 0 || rcode == 3) {
            preference->backOff();
        }
        co_return answer;
    }
    Bytes answer = co_await tcp();
    check(answer, question);
    co_return answer;
}

// ---- the default exchange ----

namespace {

// The exchange travels behind a pointer: GCC 12 pairs the allocation of a frame that holds the whole record with
// a mismatched delete (a false -Wmismatched-new-delete); a small frame keeps it out of that path.
rt::Awaitable<Bytes> throughLine(std::shared_ptr<const SplitDNSDefaultExchange> shared, Bytes query) {
    const SplitDNSDefaultExchange& exchange = *shared;
    HysteriaSessionPtr session = exchange.hysteria;
    if (exchange.borrowHysteria) {
        session = co_await exchange.borrowHysteria();
    }
    const auto& peer = exchange.profile.peer;
    if (peer.protocol == "http-connect") {
        const std::size_t upload = query.size();
        Bytes answer = co_await TemporaryGatewayHTTP::dns(
            std::move(query), peer, false, SplitDNSDefaultExchange::gatewayTimeoutSeconds, exchange.gateway);
        if (exchange.processTraffic) {
            exchange.processTraffic->add(static_cast<std::int64_t>(upload), static_cast<std::int64_t>(answer.size()));
        }
        if (exchange.readObserver) exchange.readObserver(static_cast<std::int64_t>(answer.size()));
        co_return answer;
    }
    const auto udpOption = peer.options.find("udp");
    const bool pooled = !session && exchange.connections;
    const bool udpAllowed = (udpOption == peer.options.end() || udpOption->second != "0") &&
                            (!session || session->supportsDatagrams()) && !pooled;
    SplitDNSExchange::Line line{&exchange.profile, session, exchange.processTraffic, exchange.openVLESS,
                                exchange.physical};
    const std::string resolver = exchange.proxiedResolverAddress;
    ProxyDNSFallback::Attempt udp = [line, query, resolver] {
        return SplitDNSExchange::proxyUDP(query, line, resolver, SplitDNSDefaultExchange::proxiedUDPTimeout);
    };
    ProxyDNSFallback::Attempt tcp = [line, query, resolver] {
        return SplitDNSExchange::run(query, line, resolver, 53, SplitDNSDefaultExchange::proxiedTCPTimeout);
    };
    if (pooled) {
        tcp = [connections = exchange.connections, counter = exchange.processTraffic, query] {
            return SplitDNSExchange::runShared(query, connections, counter, SplitDNSDefaultExchange::proxiedTCPTimeout);
        };
    }
    auto diagnostics = exchange.diagnostics;
    std::function<void()> onFallback = [diagnostics] {
        if (diagnostics) diagnostics->add(TransitMetric::dnsTCPFallback, 1);
    };
    Bytes answer = co_await ProxyDNSFallback::answer(std::move(query), udpAllowed, exchange.preference,
                                                     std::move(onFallback), std::move(udp), std::move(tcp));
    if (exchange.readObserver) exchange.readObserver(static_cast<std::int64_t>(answer.size()));
    co_return answer;
}

}  // namespace

rt::Awaitable<Bytes> SplitDNSDefaultExchange::operator()(Bytes query, bool domestic) const {
    if (domestic) {
        return SplitDNSExchange::domestic(std::move(query),
                                          SplitDNSExchange::domesticServers(*physical, domesticResolvers),
                                          SplitDNSExchange::defaultExchange(physical, domesticTCPTimeout));
    }
    return throughLine(std::make_shared<const SplitDNSDefaultExchange>(*this), std::move(query));
}

}  // namespace tovek
