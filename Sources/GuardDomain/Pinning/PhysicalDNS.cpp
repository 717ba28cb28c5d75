/*
 * Resolves a host by sending DNS queries over its own sockets. The lookup walks the resolvers in
 * order and gives each a share of the remaining time; within a share the questions for both
 * families run side by side, first over UDP and, after a truncated answer, over TCP. Each question
 * ends in an Outcome, the outcomes of one resolver are merged into one, and that decides whether
 * the lookup returns, throws or goes on. Failures of a single resolver travel as Outcome values,
 * not exceptions, so that the next one can still be asked.
 */
#include "GuardDomain/Pinning/PhysicalDNS.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Net/Socket.hpp"

namespace tovek {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::uint16_t typeA = DNSWire::typeA;
constexpr std::uint16_t typeAAAA = DNSWire::typeAAAA;
constexpr std::uint16_t classIN = DNSWire::classIN;
constexpr int noSuchName = DNSWire::responseNoSuchName;

// What one query to one resolver came to.
struct Outcome {
    enum class Kind {
        silent,  // no usable answer in time
        final,   // an answer that settles the question: addresses, or none (code 0 or 3)
        failed,  // the resolver could not answer: another code, a malformed answer, a socket error
    };
    Kind kind = Kind::silent;
    std::vector<address> addresses;
    int responseCode = 0;
    // Empty when there is no number to report, as for a malformed answer or a TCP stream that
    // ended early.
    std::optional<PlatformCause> cause;
};

Outcome failedWith(std::optional<PlatformCause> cause) { return {Outcome::Kind::failed, {}, 0, cause}; }

Outcome socketFailure(const boost::system::system_error& error) {
    return failedWith(PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(error.code().value())});
}

// The answer's question when it is an answer to `asked`; nothing for a stray or forged message.
std::optional<SplitDNS::Question> answering(ByteView message, const SplitDNS::Question& asked) {
    // A message that cannot be parsed is treated like one that answers another question: the
    // caller drops it and keeps waiting, so a stray datagram cannot end the query.
    try {
        SplitDNS::Question echoed = SplitDNS::question(message, true);
        if (echoed.id == asked.id && echoed.type == asked.type && echoed.klass == asked.klass &&
            asciiEqualIgnoringCase(echoed.name, asked.name)) {
            return echoed;
        }
    } catch (const GuardError&) {
    }
    return std::nullopt;
}

// Expects a message that `answering` has already matched. Code 3 without records comes out as
// final and empty, which ends the whole lookup, while code 2 comes out as failed with cause dns 2,
// which lets the next resolver try.
Outcome judge(ByteView message, const SplitDNS::Question& echoed) {
    int code = DNSWire::responseCode(message);
    if (code != 0 && code != noSuchName) {
        return failedWith(PlatformCause{PlatformCause::Domain::dns, code});
    }
    Outcome outcome{Outcome::Kind::final, {}, code, std::nullopt};
    try {
        for (const auto& record : SplitDNS::addresses(message, echoed)) {
            // The length alone tells the families apart: 4 bytes are IPv4, and anything else is
            // copied into the 16-byte IPv6 array, so records must have one of these two lengths.
            if (record.bytes.size() == 4) {
                asio::ip::address_v4::bytes_type bytes;
                std::copy(record.bytes.begin(), record.bytes.end(), bytes.begin());
                outcome.addresses.emplace_back(asio::ip::address_v4(bytes));
            } else {
                asio::ip::address_v6::bytes_type bytes;
                std::copy(record.bytes.begin(), record.bytes.end(), bytes.begin());
                outcome.addresses.emplace_back(asio::ip::address_v6(bytes));
            }
        }
    } catch (const GuardError&) {
        return failedWith(std::nullopt);  // malformed
    }
    return outcome;
}

// Applies the interface binding; 0 or the errno.
int bindSocket(int fd, const std::optional<NetworkInterface>& interface) {
    return interface ? platform::net::bindToDevice(fd, interface->name) : 0;
}

rt::Awaitable<Outcome> askOverTCP(ResolverEndpoint resolver, std::optional<NetworkInterface> interface, Bytes query,
                                  SplitDNS::Question asked) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    try {
        socket.open(resolver.address.is_v6() ? tcp::v6() : tcp::v4());
        // Bound before connecting, because connecting is what picks the route and sends the first
        // packet; a failed binding ends the query rather than letting it leave by another
        // interface.
        if (int error = bindSocket(socket.native_handle(), interface)) {
            co_return failedWith(PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(error)});
        }
        co_await rt::cancellable(socket.async_connect(tcp::endpoint(resolver.address, resolver.port), asio::deferred));
        Bytes framed = DNSWire::query(query);
        co_await rt::cancellable(asio::async_write(socket, asio::buffer(framed), asio::deferred));
        // Lives across the reads, since TCP keeps no message boundaries: one read may bring half
        // an answer or several at once.
        DNSWire::TCPDecoder decoder;
        Bytes buffer(4096);
        for (;;) {
            std::size_t n = co_await rt::cancellable(socket.async_read_some(asio::buffer(buffer), asio::deferred));
            for (const Bytes& message : decoder.append(ByteView(buffer.data(), n))) {
                if (auto echoed = answering(message, asked)) {
                    co_return judge(message, *echoed);
                }
            }
        }
    } catch (const boost::system::system_error& error) {
        // The resolver closed the stream before a matching answer came. That is no system error,
        // so the failure carries no cause.
        if (error.code() == asio::error::eof) {
            co_return failedWith(std::nullopt);
        }
        co_return socketFailure(error);
    } catch (const GuardError&) {
        co_return failedWith(std::nullopt);  // the stream did not carry DNS messages
    }
}

rt::Awaitable<Outcome> askOverUDP(ResolverEndpoint resolver, std::optional<NetworkInterface> interface,
                                  std::string name, std::uint16_t type) {
    auto executor = co_await asio::this_coro::executor;
    // Kept for the whole exchange, TCP included, as the pattern that each incoming message is
    // compared with.
    const SplitDNS::Question asked{randomQueryIdentifier(), name, type, classIN};
    Bytes query = PhysicalDNS::query(asked.id, name, type);
    std::optional<Bytes> tooLong;  // the truncated answer's question, to be asked over TCP
    {
        // The inner scope closes the UDP socket before the TCP exchange starts.
        udp::socket socket(executor);
        try {
            socket.open(resolver.address.is_v6() ? udp::v6() : udp::v4());
            if (int error = bindSocket(socket.native_handle(), interface)) {
                co_return failedWith(PlatformCause{PlatformCause::Domain::posix, platform::darwinErrno(error)});
            }
            // Connected: the kernel picks a random source port and passes on only datagrams from the
            // resolver's own address and port.
            socket.connect(udp::endpoint(resolver.address, resolver.port));
            co_await rt::cancellable(socket.async_send(asio::buffer(query), asio::deferred));
            // Large enough for any UDP payload, so the receive itself never cuts a datagram; only
            // the truncation flag says that an answer is incomplete.
            Bytes buffer(PhysicalDNS::maximumDatagram);
            for (;;) {
                std::size_t n = co_await rt::cancellable(socket.async_receive(asio::buffer(buffer), asio::deferred));
                ByteView message(buffer.data(), n);
                auto echoed = answering(message, asked);
                if (!echoed) {
                    // There is no limit on the number of dropped messages here; the time share set
                    // in `askResolver` ends the wait.
                    continue;
                }
                // Tested before judging, because a truncated answer may hold only some of the
                // addresses and must not pass as the full list.
                if (!DNSWire::isTruncated(message)) {
                    co_return judge(message, *echoed);
                }
                // The same bytes are sent again with the same id, so `asked` also fits the TCP
                // answer. This is the one way out of the loop without returning, so `tooLong` is
                // always set when the TCP call reads it.
                tooLong = std::move(query);
                break;
            }
        } catch (const boost::system::system_error& error) {
            co_return socketFailure(error);
        }
    }
    co_return co_await askOverTCP(resolver, interface, std::move(*tooLong), asked);
}

// Shared by the questions and the grace timer of one resolver. A slot that is still empty when the
// wait ends means that its question got no outcome in time.
struct ResolverAttempt {
    std::vector<std::optional<Outcome>> outcomes;
    rt::OneShot<void> addressesArrived;  // completed by the first answer that carries addresses
};

rt::Awaitable<void> askInto(std::shared_ptr<ResolverAttempt> attempt, std::size_t slot, ResolverEndpoint resolver,
                            std::optional<NetworkInterface> interface, std::string name, std::uint16_t type) {
    Outcome outcome = co_await askOverUDP(resolver, std::move(interface), std::move(name), type);
    const bool hasAddresses = !outcome.addresses.empty();
    // Stored before the signal, so whoever wakes on `addressesArrived` finds the outcome in its
    // slot. `hasAddresses` is taken first because the move empties the outcome.
    attempt->outcomes[slot] = std::move(outcome);
    if (hasAddresses) {
        attempt->addressesArrived.resume();
    }
}

// Ends `grace` after the first addresses of the attempt arrived.
rt::Awaitable<void> graceAfterFirstAddresses(std::shared_ptr<ResolverAttempt> attempt, rt::Duration grace) {
    co_await attempt->addressesArrived.wait();
    co_await rt::sleepFor(grace);
}

// Both questions to one resolver within `share`, combined: addresses when either answer has some
// (the types in `types` order), final when every answer is final and empty, failed when one failed,
// silent otherwise. Once one answer has brought addresses the other gets only the family grace: a
// resolver that drops AAAA queries (many home routers do) must not hold back its A answer.
rt::Awaitable<Outcome> askResolver(const PhysicalSelection* physical, const ResolverEndpoint& resolver,
                                   const std::string& name, const std::vector<std::uint16_t>& types,
                                   rt::Duration share) {
    // The interface of the resolver's family: an IPv6 resolver is reached over the IPv6 interface.
    std::optional<NetworkInterface> interface;
    if (physical)
        interface = physical->parameters(ConnectionParameters::udp(), resolver.address.to_string()).requiredInterface;
    auto attempt = std::make_shared<ResolverAttempt>();
    // Sized before any question runs, since each writes straight to its own index.
    attempt->outcomes.resize(types.size());
    std::vector<rt::Awaitable<void>> questions;
    for (std::size_t i = 0; i < types.size(); ++i) {
        questions.push_back(askInto(attempt, i, resolver, interface, name, types[i]));
    }
    auto answers = rt::all(std::move(questions));
    auto grace = graceAfterFirstAddresses(attempt, PhysicalDNS::familyGrace);
    // Ends when both questions are done or the grace has run out, whichever is first. With A
    // answered after 40 ms and AAAA dropped, the wait ends at about 340 ms instead of using the
    // whole share. If no answer has addresses, the grace never starts and the questions alone
    // decide.
    auto enough = rt::race(std::move(answers), std::move(grace));
    try {
        co_await rt::withTimeout(share, std::move(enough));
    } catch (const rt::TimeoutError&) {
        // whatever came in before the share ran out still counts
    }
    // Starts as final and is only lowered by what the slots show. One final empty answer and one
    // silent question give silent, and one failed and one silent give failed; both send the lookup
    // to the next resolver.
    Outcome combined{Outcome::Kind::final, {}, 0, std::nullopt};
    bool silent = false;
    for (const auto& outcome : attempt->outcomes) {
        if (!outcome) {
            silent = true;
            continue;
        }
        combined.addresses.insert(combined.addresses.end(), outcome->addresses.begin(), outcome->addresses.end());
        if (outcome->kind == Outcome::Kind::failed) {
            combined.kind = Outcome::Kind::failed;
            // When both questions failed, the cause of the later one in `types` order stays, even
            // if it is empty.
            combined.cause = outcome->cause;
        } else if (outcome->responseCode == noSuchName) {
            combined.responseCode = noSuchName;
        }
    }
    // Addresses outweigh everything else: a failed or silent AAAA question does not spoil an A
    // answer.
    if (!combined.addresses.empty()) {
        combined.kind = Outcome::Kind::final;
    } else if (silent && combined.kind == Outcome::Kind::final) {
        combined.kind = Outcome::Kind::silent;
    }
    co_return combined;
}

// Removes a single dot only: "a.b." becomes "a.b", while "a.b.." becomes "a.b.", which `query`
// then refuses for its empty last label.
std::string nameOf(std::string host) {
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

}  // namespace

Bytes PhysicalDNS::query(std::uint16_t id, const std::string& host, std::uint16_t type) {
    std::string name = nameOf(host);
    Bytes message;
    wire::append16(message, id);
    // The rest of the 12-byte header: flags with recursion desired, a count of one question, and
    // zero for the three other sections.
    message.insert(message.end(), {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    std::size_t start = 0;
    // The `<=` lets an empty name, or one that still ends in a dot, enter the loop once more and
    // fail on a label of length 0. For "a.b" the labels start at 0 and 2; the next start, 4, is
    // past the size 3 and ends the loop.
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('.', start), name.size());
        std::size_t length = end - start;
        // A length byte above 63 would not be read as a label, since DNS uses its top two bits for
        // other purposes such as compression pointers.
        if (length == 0 || length > 63) {
            throw GuardError::invalidProfile();
        }
        message.push_back(static_cast<std::uint8_t>(length));
        message.insert(message.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                       name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    message.push_back(0);
    // Measured before type and class are appended, so the difference is the encoded name alone,
    // with its length bytes and closing zero: 13 for "example.com".
    if (message.size() - DNSWire::headerLength > DNSWire::maximumNameLength) {
        throw GuardError::invalidProfile();
    }
    wire::append16(message, type);
    wire::append16(message, classIN);
    return message;
}

rt::Awaitable<std::vector<address>> PhysicalDNS::lookup(PhysicalDNSRequest request) {
    std::string name = nameOf(request.host);
    (void)query(0, name, typeA);  // refuses what cannot be written before anything is sent
    std::vector<std::uint16_t> types;
    // This order fixes the order of the result: slots follow `types`, and the merge joins them
    // slot by slot, so IPv6 addresses come first however late their answer arrived.
    if (request.families.ipv6) {
        types.push_back(typeAAAA);
    }
    if (request.families.ipv4) {
        types.push_back(typeA);
    }
    if (types.empty() || request.resolvers.empty()) {
        throw GuardError::server(code::PEER_DNS);
    }
    const rt::Instant deadline = rt::now() + request.limit;
    std::optional<PlatformCause> lastCause;
    bool lastSilent = false;
    for (std::size_t i = 0; i < request.resolvers.size(); ++i) {
        rt::Duration left = deadline - rt::now();
        if (left <= rt::Duration::zero()) {
            lastSilent = true;
            break;
        }
        // Divides by the resolvers not yet asked, this one included, so the divisor is at least 1.
        // With 5 s and two resolvers the first gets 2.5 s; if it fails after 0.1 s, the second
        // gets the remaining 4.9 s.
        rt::Duration share = left / static_cast<rt::Duration::rep>(request.resolvers.size() - i);
        Outcome outcome = co_await askResolver(request.physical.get(), request.resolvers[i], name, types, share);
        // An empty final answer throws at once, without asking the resolvers that follow.
        if (outcome.kind == Outcome::Kind::final) {
            if (outcome.addresses.empty()) {
                throw GuardError::server(code::PEER_DNS,
                                         PlatformCause{PlatformCause::Domain::dns, outcome.responseCode});
            }
            co_return outcome.addresses;
        }
        // Both are overwritten on each round, so the last resolver asked decides the error:
        // silence and then code 5 reports dns 5, while code 5 and then silence reports a timeout.
        lastSilent = outcome.kind == Outcome::Kind::silent;
        lastCause = outcome.cause;
    }
    if (lastSilent) {
        throw GuardError::server(code::PEER_DNS_TIMEOUT);
    }
    if (lastCause) {
        throw GuardError::server(code::PEER_DNS, *lastCause);
    }
    throw GuardError::server(code::PEER_DNS);
}

}  // namespace tovek
