#pragma once

// One question and its answer over a datagram stream, as tests that cross a busy machine's network need it.

#include <chrono>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::streamtest {

// Sends `datagram` on a started datagram flow and returns the first datagram that comes back, sending it again
// each `interval` while none has: on a busy machine one datagram (or its answer) may be lost for good. A peer that
// never answers still fails, with rt::TimeoutError once `deadline` has passed since the first send. One receive
// stays pending throughout (cancelling a receive ends a stream), and the stream is cancelled at the deadline.
inline rt::Awaitable<Bytes> askUntilAnswered(AppleDatagramFlowPtr stream, Bytes datagram,
                                             rt::Duration deadline = std::chrono::seconds(5),
                                             rt::Duration interval = std::chrono::milliseconds(500)) {
    const rt::Task<Bytes> answer = rt::spawn(co_await boost::asio::this_coro::executor, stream->receiveMessage());
    const rt::Instant until = rt::now() + deadline;
    for (rt::Instant resend = rt::now();; co_await rt::sleepFor(std::chrono::milliseconds(10))) {
        if (answer.isFinished()) {
            co_return co_await answer.value();
        }
        if (rt::now() >= until) {
            stream->cancel();
            co_await answer.wait();
            throw rt::TimeoutError();
        }
        if (rt::now() >= resend) {
            co_await stream->sendMessage(datagram);
            resend = rt::now() + interval;
        }
    }
}

}  // namespace tovek::streamtest
