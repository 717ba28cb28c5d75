#pragma once

#include <atomic>
#include <memory>

#include "GuardDomain/Stream/QuicStreams.hpp"

namespace tovek {

// The proxied TCP stream a Hysteria 2 session hands out: a QUIC stream that also tells its session
// when it is done, so that a stream its user cancelled, or that ended both ways, no longer counts as
// a user of the session even while a reference to it lingers.
class HysteriaTCPStream final : public AppleStream {
    // Atomic flags only: the QUIC stream below keeps its own model.
public:
    explicit HysteriaTCPStream(std::shared_ptr<QuicStream> stream) : stream_(std::move(stream)) {}

    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    void finish(std::exception_ptr error) override { stream_->finish(std::move(error)); }
    void cancel() noexcept override;

    // Cancelled, failed, or ended in both directions.
    bool isDone() const noexcept;

private:
    std::shared_ptr<QuicStream> stream_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> endSent_{false};
    std::atomic<bool> endReceived_{false};
};

}  // namespace tovek
