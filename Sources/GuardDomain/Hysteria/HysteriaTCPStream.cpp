#include "GuardDomain/Hysteria/HysteriaTCPStream.hpp"

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

// A read time-out leaves the stream usable; every other failure ends it.
bool endsTheStream(const GuardError& error) { return error.serverCode() != "STREAM_READ_TIMEOUT"; }

}  // namespace

rt::Awaitable<void> HysteriaTCPStream::start(StartOptions options) { co_await stream_->start(options); }

rt::Awaitable<StreamChunk> HysteriaTCPStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    StreamChunk chunk;
    try {
        chunk = co_await stream_->receive(maximum, timeout);
    } catch (const GuardError& error) {
        if (error.is(GuardError::Kind::server) && endsTheStream(error)) {
            failed_ = true;
        }
        throw;
    }
    if (chunk.ended) {
        endReceived_ = true;
    }
    co_return chunk;
}

rt::Awaitable<void> HysteriaTCPStream::send(Bytes bytes, bool end) {
    try {
        co_await stream_->send(std::move(bytes), end);
    } catch (const GuardError& error) {
        if (error.is(GuardError::Kind::server)) {
            failed_ = true;
        }
        throw;
    }
    if (end) {
        endSent_ = true;
    }
}

void HysteriaTCPStream::cancel() noexcept {
    failed_ = true;
    stream_->cancel();
}

bool HysteriaTCPStream::isDone() const noexcept { return failed_ || (endSent_ && endReceived_); }

}  // namespace tovek
