/*
 * Sends one DNS query to a set of resolvers and returns the first answer that fits its question.
 * domestic races the servers over UDP and, when that yields nothing, asks them one after another
 * over TCP; it does both through the Exchange it is given, which defaultExchange binds to udp and
 * tcp. Those two open a new stream per call, run it under a time-out and pass a failure through
 * rethrowMapped. For TCP a shared DNSLease ties the stream to whatever ends the exchange: the
 * caller's cancellation, the time-out or the normal end.
 */
#include "NativeCore/ProxyDNSFallback.hpp"

#include <optional>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Stream/SocketStreams.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"

namespace tovek {

// ---- lease ----

void DNSLease::attach(Action action) {
    {
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            // A second attach replaces the stored action without running the first.
            action_ = std::move(action);
            return;
        }
    }
    // Reached only when cancel came first: the late action runs now, so a stream attached to a
    // cancelled lease is still stopped. It runs outside the lock, so it may call back into the
    // lease without waiting on itself.
    if (action) {
        action();
    }
}

void DNSLease::cancel() {
    Action action;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        // The swap leaves action_ empty, so a repeated cancel finds nothing to run.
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

GuardError unavailable() { return GuardError::server("DOMESTIC_DNS_UNAVAILABLE"); }
GuardError timedOut() { return GuardError::server("DNS_TIMEOUT"); }

// The way a failed exchange leaves: the caller's own cancellation stays one; a cancellation the caller did not
// ask for (its flow torn down under it) is the time-out that caused it; anything else passes unchanged.
[[noreturn]] void rethrowMapped(std::exception_ptr error) {
    // Tested before the error itself: once the caller is cancelled, even a DNS_TIMEOUT leaves as a
    // cancellation.
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    if (rt::isCancellation(error)) {
        throw timedOut();
    }
    std::rethrow_exception(error);
}

struct RaceState {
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
        // Only a cancellation leaves at once; another failure falls through and counts as an
        // invalid answer.
        if (rt::isCancelled()) {
            throw;
        }
    }
    if (valid) {
        co_return answer;
    }
    // fetch_sub returns the count before the subtraction: with three resolvers the failures see 3,
    // 2 and 1, and the one that sees 1 ends the race with nothing.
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
    // The header bytes are read without a length check of their own, so the question parse has to
    // come first.
    const std::uint8_t rcode = answer[3] & 0x0f;
    // Bit 0x02 of byte 2 marks a truncated answer; refusing it lets the TCP round fetch the whole
    // one. Of the response codes, 0 and 3 (no such name) pass: a byte 3 of 0x83 gives 3 and is
    // accepted, 0x82 gives 2 (server failure) and is not.
    return (answer[2] & 0x02) == 0 && (rcode == 0 || rcode == 3);
}

std::vector<std::string> SplitDNSExchange::domesticServers(const DomesticResolvers& resolvers) {
    // IPv4 resolvers come before IPv6 ones, which is also the order of the TCP round. With neither
    // family the list is empty and domestic reports DOMESTIC_DNS_UNAVAILABLE.
    const AddressFamilies families = PhysicalTransport::defaultFamilies();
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
    // Parsed before any exchange, so a malformed query fails here with the parser's error, even
    // when there are no servers.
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
        // The catch below also swallows a cancellation, so it is looked for again before the next
        // resolver is asked.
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

SplitDNSExchange::Exchange SplitDNSExchange::defaultExchange(rt::Duration tcpTimeout) {
    // Not a coroutine itself: it reads tcpTimeout and hands over values, so the awaitable it
    // returns does not depend on this lambda staying alive.
    return [tcpTimeout](Bytes query, std::string host, bool overTCP) -> rt::Awaitable<Bytes> {
        return overTCP ? tcp(std::move(query), std::move(host), 53, tcpTimeout) : udp(std::move(query), std::move(host));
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

rt::Awaitable<Bytes> SplitDNSExchange::udp(Bytes query, std::string host) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // A new flow each call: the kernel picks its source port.
    std::shared_ptr<UdpStream> stream = UdpStream::physical(executor, std::move(host), 53);
    std::exception_ptr error;
    {
        rt::CancellationHandler onCancel([stream] { stream->cancel(); });
        try {
            // The first message received ends the exchange, whatever it holds; raceChild judges it
            // afterwards with validDomestic.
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

rt::Awaitable<Bytes> askOverTCP(std::shared_ptr<TcpStream> stream, std::shared_ptr<DNSLease> lease, Bytes query,
                                SplitDNS::Question question) {
    // Attached before the connection starts, so a cancellation during start reaches the stream; on
    // a lease already cancelled, attach cancels the stream right here.
    lease->attach([stream] { stream->cancel(); });
    co_await stream->start({.waitUntilReady = true, .failWhenUnreachable = false});
    co_await stream->send(DNSWire::query(query), false);
    DNSWire::TCPDecoder decoder;
    std::size_t total = 0;
    for (;;) {
        StreamChunk chunk = co_await stream->receive(SplitDNSExchange::tcpReadChunk);
        total += chunk.bytes.size();
        std::vector<Bytes> messages = decoder.append(chunk.bytes);
        // Looked at before the limit and the end of the stream: a message completed by the last
        // chunk still counts.
        if (!messages.empty()) {
            // Only the first message counts.
            if (!(SplitDNS::question(messages.front(), true) == question)) {
                throw GuardError::invalidProfile();
            }
            co_return std::move(messages.front());
        }
        if (total >= SplitDNSExchange::tcpReadLimit || chunk.ended) {
            throw GuardError::server("DNS_RESPONSE");
        }
    }
}

}  // namespace

rt::Awaitable<Bytes> SplitDNSExchange::tcp(Bytes query, std::string host, std::uint16_t port, rt::Duration timeout) {
    if (rt::isCancelled()) {
        throw rt::CancellationError{};
    }
    // The question is taken before the query is moved into askOverTCP, and a malformed query fails
    // before a stream is made.
    const SplitDNS::Question question = SplitDNS::question(query, false);
    auto executor = co_await boost::asio::this_coro::executor;
    auto lease = std::make_shared<DNSLease>();
    std::shared_ptr<TcpStream> stream = TcpStream::physical(executor, std::move(host), port);
    std::exception_ptr error;
    {
        rt::CancellationHandler onCancel([lease] { lease->cancel(); });
        // Named first: a capturing lambda made in the co_await's own expression is destroyed twice (GCC 12).
        auto expired = [lease] {
            lease->cancel();
            return timedOut();
        };
        try {
            Bytes answer =
                co_await rt::withTimeout(timeout, askOverTCP(stream, lease, std::move(query), question), expired);
            lease->cancel();
            co_return answer;
        } catch (...) {
            error = std::current_exception();
        }
    }
    lease->cancel();
    rethrowMapped(error);
}

}  // namespace tovek
