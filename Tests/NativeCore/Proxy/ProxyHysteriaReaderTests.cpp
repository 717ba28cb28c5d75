/*
 * Feeds scripted byte chunks to ProxyHysteriaReader and compares everything it gives back with one
 * expected string. readAll wraps the chunks in a ScriptedStream, reads to the end on a runtime of
 * its own and turns an exception into its code, so payloads and failures fit in one table.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

// A stream that hands out scripted chunks, the last one with the end.
class ScriptedStream final : public AppleStream {
public:
    explicit ScriptedStream(std::vector<Bytes> chunks) : chunks_(chunks.begin(), chunks.end()) {}
    rt::Awaitable<void> start(StartOptions) override { co_return; }
    rt::Awaitable<StreamChunk> receive(std::size_t, std::optional<rt::Duration>) override {
        if (chunks_.empty()) co_return StreamChunk{{}, true};
        Bytes next = std::move(chunks_.front());
        chunks_.pop_front();
        // The emptiness check comes after pop_front, so the end travels with the last bytes and
        // not in a read of its own.
        co_return StreamChunk{std::move(next), chunks_.empty()};
    }
    rt::Awaitable<void> send(Bytes, bool) override { co_return; }
    void finish(std::exception_ptr) override {}
    void cancel() noexcept override {}

private:
    std::deque<Bytes> chunks_;
};

// Every chunk the reader gives, "payload|" for one that went on and "payload$" for the end; or the failure code.
std::string readAll(std::vector<Bytes> chunks) {
    rt::Runtime runtime({.ioThreads = 1});
    // A coroutine lambda's captures live in the closure and not in the coroutine frame, so the
    // closure is a named local that outlasts blockOn.
    auto work = [&]() -> rt::Awaitable<std::string> {
        ProxyHysteriaReader reader(std::make_shared<ScriptedStream>(std::move(chunks)));
        std::string out;
        for (;;) {
            StreamChunk chunk = co_await reader.receive();
            out += std::string(chunk.bytes.begin(), chunk.bytes.end()) + (chunk.ended ? "$" : "|");
            if (chunk.ended) co_return out;
        }
    };
    try {
        return rt::blockOn(runtime, work());
    } catch (...) {
        // A failure replaces the whole result: payload gathered before it is lost with the
        // coroutine.
        return testsupport::codeOf(std::current_exception());
    }
}

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ProxyHysteriaReader, StripsTheResponseAndReportsATruncatedOrRefusedOne) {
    const Bytes ok{0x00, 0x00, 0x00};  // status 0, no message, no padding
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::string read;
    };
    // In the first case three response bytes are stripped, "hi" goes on and "!" ends, giving
    // "hi|!$". In the split case, chunks that hold only response bytes or nothing add no "|", so
    // just "x$" remains.
    const std::vector<Case> cases = {
        {"response and payload in one read", {Bytes{0, 0, 0, 'h', 'i'}, b("!")}, "hi|!$"},
        {"response split, empty reads skipped", {Bytes{0}, Bytes{}, Bytes{0, 0}, b("x")}, "x$"},
        {"end right after the response", {ok}, "$"},
        {"end inside the response", {Bytes{0, 0}}, "HY2_TCP_TRUNCATED"},
        {"refused", {Bytes{1, 2, 'n', 'o', 0}, b("x")}, "HY2_DESTINATION_REJECTED"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readAll(c.chunks), c.read) << c.name;
}

}  // namespace
}  // namespace tovek
