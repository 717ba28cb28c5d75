#pragma once

// One HTTP transfer whose whole body is collected in memory under a hard byte limit, with progress in whole
// percent, no redirects, no cookies and no cache, cancelled with its caller. Used for the China rule files (64 MiB).
// Certificates are judged by the default rules at the wall-clock time; the status is the caller's to judge.
//
//     BoundedHTTP transfer(64 << 20, [](std::int64_t received, std::int64_t expected) { … });
//     auto [body, response] = co_await transfer.fetch(http::Request{.url = url, .timeout = 60s});

#include <cstdint>
#include <functional>
#include <utility>

#include "Platform/Bytes.hpp"
#include "Platform/HTTP/HTTPSession.hpp"

namespace tovek {

class BoundedHTTP {
public:
    using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

    static constexpr std::chrono::seconds resourceTimeout{120};

    // `limit` below 1 counts as 1. `progress` is called on the transfer's thread with the body bytes received so
    // far and the announced length, once per new whole percent, and never for a reply of unknown length.
    // `base` gives the proxy hook and the test-only inputs of the control API's configuration; its time-outs are
    // replaced by the request's own (for more data) and 120 s (in all).
    BoundedHTTP(std::int64_t limit, Progress progress, http::SessionConfiguration base = {});

    // The body and the response head. Throws GuardError server "HTTP_SIZE_LIMIT" (announced or streamed length
    // above the limit; exactly the limit passes), "HTTP_REDIRECT_REJECTED" (a 3xx with a Location; it is not
    // followed), "HTTP_RESPONSE" (no head), the HTTP layer's URL error, or a cancellation error (the caller was
    // cancelled, or this object was used before). Call it once per object.
    rt::Awaitable<std::pair<Bytes, http::Response>> fetch(http::Request request);

private:
    std::int64_t limit_;
    Progress progress_;
    http::SessionConfiguration base_;
    bool used_ = false;
};

}  // namespace tovek
