#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "DNSMessageBuilder.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Health/HealthDNS.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

using tovek::Bytes;
using tovek::GuardError;
using tovek::ProbeStream;
namespace rt = tovek::rt;

namespace {

// A stream that plays back scripted reads and then waits until it is cancelled.
class ScriptedStream final : public ProbeStream {
public:
    std::deque<Chunk> reads;
    std::function<std::deque<Chunk>(const Bytes& sent)> answer;  // builds the reads from what was written
    Bytes written;
    std::atomic<int> cancels{0};
    std::atomic<bool> waiting{false};

    rt::Awaitable<void> send(Bytes bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (answer) reads = answer(written);
        co_return;
    }
    rt::Awaitable<Chunk> receive(std::size_t maximum) override {
        EXPECT_EQ(maximum, 16384u);
        if (cancels > 0) throw GuardError::server("STREAM_READ");
        if (!reads.empty()) {
            Chunk chunk = std::move(reads.front());
            reads.pop_front();
            co_return chunk;
        }
        waiting = true;
        co_await blocked.wait();
        throw GuardError::server("STREAM_READ");
    }
    rt::Awaitable<void> end() override { co_return; }
    void cancel() noexcept override {
        ++cancels;
        blocked.resume();
    }

private:
    rt::OneShot<> blocked;
};

// The root NS answer with the response code (and no RA).
Bytes framedAnswer(const Bytes& sent, std::uint8_t rcode) { return tovek::testing::framedRootAnswer(sent, rcode); }

std::string outcome(rt::Runtime& runtime, ScriptedStream& stream, bool exitCheck = false, bool* written = nullptr) {
    tovek::DNSExchangeOptions options;
    options.exitCheck = exitCheck;
    if (written) options.queryWritten = [written] { *written = true; };
    return tovek::testsupport::thrownCode(runtime, tovek::exchangeHealthQuery(stream, options), "answer");
}

}  // namespace

TEST(HealthDNSExchange, AnswerSplitAcrossReadsIsJudgedOnceComplete) {
    rt::Runtime runtime;
    ScriptedStream stream;
    stream.answer = [](const Bytes& sent) {
        Bytes framed = framedAnswer(sent, 0);
        // The length prefix alone, then the message in two pieces.
        return std::deque<ProbeStream::Chunk>{{Bytes(framed.begin(), framed.begin() + 2), false},
                                              {Bytes(framed.begin() + 2, framed.begin() + 9), false},
                                              {Bytes(framed.begin() + 9, framed.end()), false}};
    };
    bool written = false;
    EXPECT_EQ(outcome(runtime, stream, false, &written), "answer");
    EXPECT_TRUE(written);
    ASSERT_EQ(stream.written.size(), 19u);  // the framed 17-byte query, write side left open
    EXPECT_EQ(stream.written[0], 0);
    EXPECT_EQ(stream.written[1], 17);
    Bytes query = tovek::healthQuery(0);
    EXPECT_EQ(Bytes(stream.written.begin() + 4, stream.written.end()), Bytes(query.begin() + 2, query.end()));
    EXPECT_NE(stream.written[2] | stream.written[3], 0);  // a drawn id, never 0
    EXPECT_EQ(stream.cancels, 1);                         // torn down after the answer too
}

TEST(HealthDNSExchange, EndingsAndBadAnswersHaveTheirCodes) {
    struct Case {
        const char* what;
        std::function<std::deque<ProbeStream::Chunk>(const Bytes&)> answer;
        bool exitCheck;
        const char* code;
    };
    const Case cases[] = {
        {"ends at once, exit check on",
         [](const Bytes&) {
             return std::deque<ProbeStream::Chunk>{{{}, true}};
         },
         true, "EXIT_EOF"},
        {"ends at once, exit check off",
         [](const Bytes&) {
             return std::deque<ProbeStream::Chunk>{{{}, true}};
         },
         false, "HEALTH_TARGET"},
        {"ends inside the answer, exit check on",
         [](const Bytes& sent) {
             Bytes framed = framedAnswer(sent, 0);
             return std::deque<ProbeStream::Chunk>{{Bytes(framed.begin(), framed.begin() + 5), true}};
         },
         true, "HEALTH_TARGET"},
        {"NXDOMAIN",
         [](const Bytes& sent) {
             return std::deque<ProbeStream::Chunk>{{framedAnswer(sent, 3), false}};
         },
         false, "HEALTH_TARGET"},
        {"answer to another id",
         [](const Bytes& sent) {
             Bytes framed = framedAnswer(sent, 0);
             framed[2] ^= 0xff;
             return std::deque<ProbeStream::Chunk>{{framed, false}};
         },
         false, "HEALTH_DNS_MALFORMED"},
        {"short length prefix",
         [](const Bytes&) {
             return std::deque<ProbeStream::Chunk>{{Bytes{0, 11}, false}};
         },
         false, "DNS_RESPONSE_LENGTH"},
        {"more than 65,535 bytes without a whole message",
         [](const Bytes&) {
             Bytes head(16384, 0);
             head[0] = 0xff;
             head[1] = 0xff;
             std::deque<ProbeStream::Chunk> reads;
             for (int i = 0; i < 4; ++i)
                 reads.push_back({i == 0 ? head : Bytes(16384, 0), false});
             reads.push_back({Bytes(1, 0), false});  // 65,537 bytes would complete it; 65,536 are too many
             return reads;
         },
         false, "HEALTH_TARGET"},
    };
    for (const auto& c : cases) {
        rt::Runtime runtime;
        ScriptedStream stream;
        stream.answer = c.answer;
        EXPECT_EQ(outcome(runtime, stream, c.exitCheck), c.code) << c.what;
        EXPECT_GE(stream.cancels, 1) << c.what;
    }
}

TEST(HealthDNSExchange, CancellingTheCallerCancelsTheStream) {
    rt::Runtime runtime;
    ScriptedStream stream;
    auto task = rt::spawn(runtime.executor(),
                          [&stream]() -> rt::Awaitable<void> { co_await tovek::exchangeHealthQuery(stream); });
    while (!stream.waiting)
        std::this_thread::yield();
    task.cancel();
    EXPECT_THROW(rt::blockOn(runtime, task.value()), rt::CancellationError);
    EXPECT_GE(stream.cancels, 1);
}
