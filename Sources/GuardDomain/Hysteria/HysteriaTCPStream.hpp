#pragma once

#include <atomic>
#include <memory>

#include "GuardDomain/Hysteria/HysteriaWire.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"

namespace tovek {

// The proxied TCP stream a Hysteria 2 session hands out: a QUIC stream whose first bytes, the server's
// TCP response, it reads itself, so that its receives give only the relayed bytes that follow, as any
// byte stream's do. It also tells its session when it is done, so that a stream its user cancelled, or
// that ended both ways, no longer counts as a user of the session even while a reference to it lingers.
//
// The AppleStream contract holds, with the QUIC kind's time-out: a receive past its deadline has
// consumed nothing the caller could miss (a partly read response stays with the stream) and the stream
// stays usable. Receives fail, besides the transport's codes, with "HY2_DESTINATION_REJECTED" (the
// server refused the destination) and "HY2_HEADER_LIMIT" (an oversized response), as soon as the bytes
// that show it arrive, and with "HY2_TCP_TRUNCATED" when the server ends the stream before its whole
// response; a stream so failed fails every later receive the same way. While the response is still
// being read a second receive is refused ("HY2_READ_STATE"): the response decoder is one reader's.
class HysteriaTCPStream final : public AppleStream {
    // Atomic flags only: the QUIC stream below keeps its own model.
public:
    // Over the session's QUIC stream (any byte stream in tests), whose first bytes are the response.
    explicit HysteriaTCPStream(AppleStreamPtr stream) : stream_(std::move(stream)) {}

    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    void finish(std::exception_ptr error) override { stream_->finish(std::move(error)); }
    void cancel() noexcept override;

    // Cancelled, failed, or ended in both directions.
    bool isDone() const noexcept;

private:
    // The relayed bytes of one receive, reading past the response.
    rt::Awaitable<StreamChunk> receivePastResponse(std::size_t maximum, std::optional<rt::Duration> timeout);

    AppleStreamPtr stream_;
    HysteriaWire::TCPResponseDecoder response_;
    std::atomic<bool> responseRead_{false};
    std::atomic<bool> readingResponse_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> endSent_{false};
    std::atomic<bool> endReceived_{false};
};

}  // namespace tovek
