#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Cancellation.hpp"

namespace tovek {

// The byte stream a DNS exchange runs over: a proxied TCP connection through a line (a VLESS or HTTP CONNECT
// stream, the stream of a Hysteria 2 session after its response header), or a plain socket in tests.
class ProbeStream {
public:
    struct Chunk {
        Bytes bytes;       // 1 to the asked maximum bytes, or none at the end
        bool end = false;  // the peer closed its side
    };

    virtual ~ProbeStream() = default;
    // Writes every byte; fails with the stream's write error.
    virtual rt::Awaitable<void> send(Bytes bytes) = 0;
    // Waits for between 1 and `maximum` bytes, or for the end of the stream.
    virtual rt::Awaitable<Chunk> receive(std::size_t maximum) = 0;
    // Closes the write side after what was sent.
    virtual rt::Awaitable<void> end() = 0;
    // Tears the stream down: pending and later sends and receives fail. Callable from any thread, more than once.
    virtual void cancel() noexcept = 0;
};

struct DNSExchangeOptions {
    // An exit that closes the stream before sending a single byte is reported as "EXIT_EOF" instead of
    // "HEALTH_TARGET", so that an exit test can tell a refused destination from a bad answer.
    bool exitCheck = false;
    // Called once the query has been written: from here on a silent stream means the destination, not the
    // path through the line, failed to answer.
    std::function<void()> queryWritten;
};

// The health query: id, only the recursion-desired flag, one question for the NS records of the root, class IN.
Bytes healthQuery(std::uint16_t id);

// A fresh query id for a probe, 1 to 65,535, from the system's secure generator.
std::uint16_t randomQueryIdentifier();

// Sends one DNS query framed for TCP (without closing the write side) and returns the first response message
// the stream brings back, unframed. The stream is cancelled on every way out, with an answer or not. Fails with
// "DNS_QUERY" for a query that cannot be framed, the decoder's codes ("DNS_RESPONSE_LENGTH", "DNS_RESPONSE",
// "DNS_BUFFER_LIMIT"), "HEALTH_TARGET" when the stream ends first or brings more than 65,535 bytes without a
// whole message ("EXIT_EOF" instead when options.exitCheck is on and nothing at all came back), the stream's own
// errors, and a cancellation error when the calling task is cancelled (which also cancels the stream).
rt::Awaitable<Bytes> exchangeDNS(ProbeStream& stream, Bytes query, DNSExchangeOptions options = {});

// The line health exchange: sends the health query with a fresh id and returns the answer when it is healthy.
// A well-formed answer that is not healthy fails with "HEALTH_TARGET", a malformed one with
// "HEALTH_DNS_MALFORMED"; everything else as exchangeDNS.
rt::Awaitable<Bytes> exchangeHealthQuery(ProbeStream& stream, DNSExchangeOptions options = {});

}  // namespace tovek
