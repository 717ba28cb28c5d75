#include "GuardDomain/Hysteria/HysteriaTCPStream.hpp"

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {

namespace {

// A read time-out leaves the stream usable; every other failure ends it.
bool endsTheStream(const GuardError& error) { return error.serverCode() != code::STREAM_READ_TIMEOUT; }

}  // namespace

rt::Awaitable<void> HysteriaTCPStream::start(StartOptions options) { co_await stream_->start(options); }

rt::Awaitable<StreamChunk> HysteriaTCPStream::receive(std::size_t maximum, std::optional<rt::Duration> timeout) {
    StreamChunk chunk;
    try {
        if (responseRead_) {
            chunk = co_await stream_->receive(maximum, timeout);
        } else {
            chunk = co_await receivePastResponse(maximum, timeout);
        }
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

rt::Awaitable<StreamChunk> HysteriaTCPStream::receivePastResponse(std::size_t maximum,
                                                                  std::optional<rt::Duration> timeout) {
    if (readingResponse_.exchange(true)) throw GuardError::server(code::HY2_READ_STATE);
    struct Reading {
        std::atomic<bool>& flag;
        ~Reading() { flag = false; }
    } reading{readingResponse_};
    // One deadline over the reads the response may take.
    const std::optional<rt::Instant> deadline = deadlineAfter(timeout);
    for (;;) {
        StreamChunk chunk = co_await stream_->receive(maximum, timeLeft(deadline));
        Bytes relayed = response_.append(chunk.bytes);
        if (!response_.hasAcceptedResponse()) {
            if (chunk.ended) throw GuardError::server(code::HY2_TCP_TRUNCATED);
            continue;
        }
        responseRead_ = true;
        // A read the response took whole is read past; one that ends the stream is that end.
        if (!relayed.empty() || chunk.ended) co_return StreamChunk{std::move(relayed), chunk.ended};
        co_return co_await stream_->receive(maximum, timeLeft(deadline));
    }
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
