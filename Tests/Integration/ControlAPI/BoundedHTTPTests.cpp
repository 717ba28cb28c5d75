// The bounded transfer against the HTTPS test server: the limit announced and streamed, progress per whole
// percent, redirects refused, statuses passed on, cancellation.

#include <gtest/gtest.h>

#include <mutex>

#include "GuardDomain/ControlAPI/BoundedHTTP.hpp"
#include "HTTPSServer.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using testpeers::Answer;
using testpeers::HTTPSServer;
using testpeers::SeenRequest;
using testpeers::TestCA;

class BoundedHTTPTest : public ::testing::Test {
protected:
    BoundedHTTPTest()
        : server_({.identity = ca_.issue({"rules.test"})}, [this](const SeenRequest& r) { return answer(r); }) {
        base_.extraTrustAnchors = ca_.certificatePem();
        base_.connectTo = {"rules.test:443:127.0.0.1:" + std::to_string(server_.port())};
    }

    Answer answer(const SeenRequest& request) {
        std::string size = request.target.substr(request.target.find_last_of('/') + 1);
        if (request.target.starts_with("/moved")) return Answer{302, "text/plain", "", false, {{"Location", "/x"}}};
        if (request.target.starts_with("/stall")) return Answer{200, "text/plain", "", true};
        if (request.target.starts_with("/missing")) return Answer{404, "text/plain", "not here"};
        Answer answer{200, "application/octet-stream", std::string(std::stoul(size), 'r')};
        answer.announceLength = !request.target.starts_with("/unannounced");
        if (request.target.starts_with("/paced")) {
            answer.pieceSize = 1;
            answer.pieceDelay = 3ms;
        }
        return answer;
    }

    // The outcome, "<status> <bytes>" or the code of the failure.
    std::string fetch(std::int64_t limit, const std::string& path) {
        BoundedHTTP transfer(
            limit,
            [this](std::int64_t received, std::int64_t expected) {
                std::lock_guard lock(mutex_);
                progress_.emplace_back(received, expected);
            },
            base_);
        try {
            auto [body, response] =
                rt::blockOn(runtime_, transfer.fetch(http::Request{.url = "https://rules.test" + path}));
            return std::to_string(response.status) + " " + std::to_string(body.size());
        } catch (...) {
            return testsupport::codeOf(std::current_exception());
        }
    }

    rt::Runtime runtime_;
    TestCA ca_;
    HTTPSServer server_;
    http::SessionConfiguration base_;
    std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(BoundedHTTPTest, TheLimitHoldsAnnouncedAndStreamed) {
    struct Row {
        std::int64_t limit;
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {1000, "/announced/1000", "200 1000"},
        {1000, "/announced/1001", "HTTP_SIZE_LIMIT"},
        {1000, "/unannounced/1000", "200 1000"},
        {1000, "/unannounced/1001", "HTTP_SIZE_LIMIT"},
        {0, "/announced/1", "200 1"},
        {-5, "/announced/2", "HTTP_SIZE_LIMIT"},
        {1 << 20, "/moved", "HTTP_REDIRECT_REJECTED"},
        {1 << 20, "/missing", "404 8"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(fetch(row.limit, row.path), row.expected) << row.path;
    for (const auto& request : server_.requests())
        EXPECT_NE(request.target, "/x") << "the redirect was followed";
    for (const auto& request : server_.requests())
        EXPECT_EQ(request.headers.count("cookie"), 0u);
}

TEST_F(BoundedHTTPTest, ProgressComesOncePerWholePercentOfAnAnnouncedLength) {
    EXPECT_EQ(fetch(1000, "/paced/200"), "200 200");
    ASSERT_EQ(progress_.size(), 101u);
    EXPECT_EQ(progress_.front(), std::make_pair(std::int64_t(1), std::int64_t(200)));
    EXPECT_EQ(progress_.back(), std::make_pair(std::int64_t(200), std::int64_t(200)));
    progress_.clear();
    EXPECT_EQ(fetch(1000, "/unannounced/300"), "200 300");
    EXPECT_TRUE(progress_.empty());
}

TEST_F(BoundedHTTPTest, CancellationEndsTheTransferAndAnObjectServesOnce) {
    BoundedHTTP transfer(1000, nullptr, base_);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::thrownCode(
                  runtime_, rt::withTimeout(300ms, transfer.fetch(http::Request{.url = "https://rules.test/stall"}))),
              "other: operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(testsupport::thrownCode(runtime_, transfer.fetch(http::Request{.url = "https://rules.test/announced/1"})),
              "cancelled");
}

}  // namespace
}  // namespace tovek
