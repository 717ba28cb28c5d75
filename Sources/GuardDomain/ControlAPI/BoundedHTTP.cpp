/*
 * Runs one transfer through a session built only for it and streams the reply into a sink that
 * enforces the byte limit. The session hands the sink the head and then the body piece by piece,
 * and either step can throw to refuse the reply. fetch() then checks that a head arrived and moves
 * the collected bytes out of the sink.
 */
#include "GuardDomain/ControlAPI/BoundedHTTP.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {
namespace {

// The statuses the platform treats as redirections when a Location comes with them.
bool isRedirect(const http::Response& response) {
    switch (response.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return response.headers.value("Location").has_value();
        default:
            return false;
    }
}

class BoundedSink final : public http::ResponseSink {
public:
    BoundedSink(std::int64_t limit, const BoundedHTTP::Progress& progress) : limit_(limit), progress_(progress) {}

    void head(const http::Response& response) override {
        if (isRedirect(response)) throw GuardError::server(code::HTTP_REDIRECT_REJECTED);
        // An announced length equal to the limit passes. A length that is announced too low, or
        // not at all, is caught by the count in body().
        if (response.expectedContentLength > limit_) throw GuardError::server(code::HTTP_SIZE_LIMIT);
        expected_ = response.expectedContentLength;
        if (expected_ > 0) bytes.reserve(static_cast<std::size_t>(expected_));  // one allocation of at most the limit
        headSeen = true;
    }

    void body(ByteView piece) override {
        // Checked before the piece is stored, so bytes never outgrows limit_ and the difference
        // never goes negative. With a limit of 10 and 8 bytes held, a piece of 2 passes and a
        // piece of 3 throws.
        if (limit_ - static_cast<std::int64_t>(bytes.size()) < static_cast<std::int64_t>(piece.size())) {
            throw GuardError::server(code::HTTP_SIZE_LIMIT);
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        auto received = static_cast<std::int64_t>(bytes.size());
        // Rounded down: 3 of 200 bytes is 1 percent. Without a positive announced length it is -1,
        // which never exceeds lastPercent_, so no progress is reported.
        std::int64_t percent = expected_ >= 1 ? received * 100 / expected_ : -1;
        std::int64_t previous = lastPercent_;
        lastPercent_ = std::max(previous, percent);
        if (percent > previous && progress_) progress_(received, expected_);
    }

    Bytes bytes;
    bool headSeen = false;

private:
    std::int64_t limit_;
    // A reference to the transfer's own callback, so the sink must not outlive its BoundedHTTP.
    const BoundedHTTP::Progress& progress_;
    std::int64_t expected_ = -1;
    // Starts below 0 so that a first piece worth 0 percent is still reported.
    std::int64_t lastPercent_ = -1;
};

}  // namespace

BoundedHTTP::BoundedHTTP(std::int64_t limit, Progress progress, http::SessionConfiguration base)
    : limit_(std::max<std::int64_t>(limit, 1)), progress_(std::move(progress)), base_(std::move(base)) {}

rt::Awaitable<std::pair<Bytes, http::Response>> BoundedHTTP::fetch(http::Request request) {
    if (used_) throw rt::CancellationError{};
    // Set before the first wait, so a second call is refused even while the first is still
    // running.
    used_ = true;
    http::SessionConfiguration configuration = base_;
    configuration.requestTimeout = request.timeout;
    configuration.resourceTimeout = resourceTimeout;
    http::Session session(std::move(configuration));
    BoundedSink sink(limit_, progress_);
    http::Response response = co_await session.send(std::move(request), sink);
    // Tells a reply with an empty body, which is valid, from no reply at all.
    if (!sink.headSeen) throw GuardError::server(code::HTTP_RESPONSE);
    co_return std::pair<Bytes, http::Response>(std::move(sink.bytes), std::move(response));
}

}  // namespace tovek
