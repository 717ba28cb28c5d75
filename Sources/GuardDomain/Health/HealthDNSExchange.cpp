#include "GuardDomain/Health/HealthDNSExchange.hpp"

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNS.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::size_t readSize = 16384;
constexpr std::size_t maximumUnanswered = 65535;

struct CancelOnExit {
    ProbeStream& stream;
    ~CancelOnExit() { stream.cancel(); }
};

}  // namespace

Bytes healthQuery(std::uint16_t id) {
    Bytes query{0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
    wire::store16(query.data(), id);
    return query;
}

std::uint16_t randomQueryIdentifier() {
    for (;;) {
        std::uint8_t bytes[2];
        crypto::fillRandom(bytes);
        std::uint16_t id = wire::load16(bytes);
        if (id != 0) return id;
    }
}

rt::Awaitable<Bytes> exchangeDNS(ProbeStream& stream, Bytes query, DNSExchangeOptions options) {
    CancelOnExit teardown{stream};
    rt::CancellationHandler onCancel([&stream] { stream.cancel(); });
    try {
        Bytes framed = DNSWire::query(query);
        co_await stream.send(std::move(framed));
        if (options.queryWritten) options.queryWritten();

        DNSWire::TCPDecoder decoder;
        std::size_t total = 0;
        for (;;) {
            co_await rt::checkCancellation();
            ProbeStream::Chunk chunk = co_await stream.receive(readSize);
            total += chunk.bytes.size();
            auto messages = decoder.append(chunk.bytes);
            if (!messages.empty()) co_return std::move(messages.front());
            if (chunk.end) {
                throw GuardError::server(options.exitCheck && total == 0 ? "EXIT_EOF" : "HEALTH_TARGET");
            }
            if (total > maximumUnanswered) throw GuardError::server(code::HEALTH_TARGET);
        }
    } catch (...) {
        // Cancelling the caller tears the stream down, and the stream then reports its own read or write
        // failure: the caller must see its cancellation instead.
        if (rt::isCancelled()) throw rt::CancellationError();
        throw;
    }
}

rt::Awaitable<Bytes> exchangeHealthQuery(ProbeStream& stream, DNSExchangeOptions options) {
    Bytes query = healthQuery(randomQueryIdentifier());
    Bytes answer = co_await exchangeDNS(stream, query, std::move(options));
    if (!HealthDNS::healthy(query, answer)) throw GuardError::server(code::HEALTH_TARGET);
    co_return answer;
}

}  // namespace tovek
