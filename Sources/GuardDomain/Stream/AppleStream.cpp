#include "GuardDomain/Stream/AppleStream.hpp"

#include <algorithm>

namespace tovek {

rt::Awaitable<void> AppleStream::startWith(InitialUpload first, StartOptions options) {
    options.waitUntilReady = true;
    co_await start(options);
    if (!first) {
        co_return;
    }
    // A flow whose first upload cannot be fetched or written is over: nothing else will use the
    // stream, so it is not left open.
    std::exception_ptr failure;
    try {
        std::optional<Bytes> bytes = co_await first();
        if (bytes && !bytes->empty()) {
            co_await send(std::move(*bytes), false);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        cancel();
        std::rethrow_exception(failure);
    }
}

std::optional<rt::Instant> deadlineAfter(std::optional<rt::Duration> timeout) {
    if (!timeout) {
        return std::nullopt;
    }
    return rt::now() + std::max(*timeout, rt::Duration::zero());
}

std::optional<rt::Duration> timeLeft(std::optional<rt::Instant> deadline) {
    if (!deadline) {
        return std::nullopt;
    }
    return std::max(*deadline - rt::now(), rt::Duration::zero());
}

}  // namespace tovek
