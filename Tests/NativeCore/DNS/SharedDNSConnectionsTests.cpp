// The proxied resolver's shared connections against a resolver the test plays at the far end of each connection:
// IDs of the connection's own, answers in any order and in pieces, a peer that ends a connection with queries in
// flight, malformed and oversized answers, a connection that stalls (on the manual clock), the spread over a few
// connections, and the close.

#include "NativeCore/DNS/SharedDNSConnections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DNSTestSupport.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "NativeCore/DNS/ProxyDNSFallback.hpp"
#include "Platform/ByteOrder.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// The resolver's end of one connection. What the connection writes arrives here as framed queries; what the test
// pushes is what the connection reads, cut to the size each read asks for.
class PlayedResolver final : public AppleStream {
public:
    rt::Awaitable<void> start(StartOptions) override { co_return; }

    rt::Awaitable<StreamChunk> receive(std::size_t maximum, std::optional<rt::Duration>) override {
        rt::OneShot<> ready;
        {
            std::unique_lock lock(mutex_);
            if (toConnection_.empty() && !cancelled_) {
                waiting_ = ready;
                lock.unlock();
                co_await ready.wait();
                lock.lock();
            }
            if (!toConnection_.empty()) {
                StreamChunk chunk = std::move(toConnection_.front());
                toConnection_.pop_front();
                if (chunk.bytes.size() > maximum) {
                    toConnection_.push_front({Bytes(chunk.bytes.begin() + maximum, chunk.bytes.end()), chunk.ended});
                    chunk = {Bytes(chunk.bytes.begin(), chunk.bytes.begin() + maximum), false};
                }
                co_return chunk;
            }
        }
        throw GuardError::server("STREAM_READ");
    }

    rt::Awaitable<void> send(Bytes bytes, bool) override {
        std::lock_guard lock(mutex_);
        if (cancelled_) throw GuardError::server("STREAM_WRITE");
        fromConnection_.insert(fromConnection_.end(), bytes.begin(), bytes.end());
        while (fromConnection_.size() >= 2) {
            const std::size_t length = wire::load16(fromConnection_.data());
            if (fromConnection_.size() < length + 2) break;
            queries_.emplace_back(fromConnection_.begin() + 2, fromConnection_.begin() + 2 + length);
            fromConnection_.erase(fromConnection_.begin(), fromConnection_.begin() + 2 + length);
        }
        arrived_.notify_all();
        co_return;
    }

    void finish(std::exception_ptr) override {}
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        wake();
    }

    // ---- the test's side ----
    // The queries the connection has sent so far, once there are `count` (a guard of 10 s against a hang).
    std::vector<Bytes> queries(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 10s, [&] { return queries_.size() >= count; });
        return queries_;
    }
    // Bytes for the connection to read; `end` ends the stream after them.
    void push(Bytes bytes, bool end = false) {
        std::lock_guard lock(mutex_);
        toConnection_.push_back({std::move(bytes), end});
        wake();
    }
    // `message` framed for TCP.
    void answer(const Bytes& message) {
        Bytes framed(2);
        wire::store16(framed.data(), static_cast<std::uint16_t>(message.size()));
        framed.insert(framed.end(), message.begin(), message.end());
        push(std::move(framed));
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    void wake() {
        if (waiting_) {
            waiting_->resume();
            waiting_.reset();
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<StreamChunk> toConnection_;
    std::optional<rt::OneShot<>> waiting_;
    Bytes fromConnection_;
    std::vector<Bytes> queries_;
    bool cancelled_ = false;
};

// The connections under test and every resolver end they opened; `failures` opens fail first, in turn.
struct Rig {
    explicit Rig(std::shared_ptr<rt::ManualClock> clock = nullptr)
        : runtime({.ioThreads = 1, .timeSource = clock}), clock(std::move(clock)) {
        connections = SharedDNSConnections::create(runtime.executor(), [this]() -> rt::Awaitable<AppleStreamPtr> {
            std::unique_lock lock(mutex);
            if (!failures.empty()) {
                const std::string code = failures.front();
                failures.pop_front();
                throw GuardError::server(code);
            }
            ends.push_back(std::make_shared<PlayedResolver>());
            opened.notify_all();
            co_return ends.back();
        });
    }
    ~Rig() { connections->close(); }

    // The resolver end of the `index`-th connection, once it is open.
    std::shared_ptr<PlayedResolver> end(std::size_t index) {
        std::unique_lock lock(mutex);
        opened.wait_for(lock, 10s, [&] { return ends.size() > index; });
        return index < ends.size() ? ends[index] : nullptr;
    }
    // The queries every connection has sent so far.
    std::size_t sent() {
        std::vector<std::shared_ptr<PlayedResolver>> all;
        {
            std::lock_guard lock(mutex);
            all = ends;
        }
        std::size_t total = 0;
        for (const auto& resolver : all)
            total += resolver->queries(0).size();
        return total;
    }
    std::size_t opens() { return rt::blockOn(runtime, connections->openedConnections()); }

    rt::Task<Bytes> ask(Bytes query) { return rt::spawn(runtime.executor(), connections->ask(std::move(query))); }
    // The answer's last byte (the address's), "rcode N", the code it failed with, or "no answer" when the ask is
    // still waiting after 10 s (a guard against a hang, not a time limit of the product).
    std::string outcome(const rt::Task<Bytes>& task) {
        for (int i = 0; i < 1000 && !task.isFinished(); ++i)
            std::this_thread::sleep_for(10ms);
        if (!task.isFinished()) return "no answer";
        try {
            const Bytes answer = rt::blockOn(runtime, task.value());
            if ((answer[3] & 0x0f) != 0) return "rcode " + std::to_string(answer[3] & 0x0f);
            return std::to_string(answer.back());
        } catch (...) {
            return testsupport::codeOf(std::current_exception());
        }
    }

    rt::Runtime runtime;
    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<SharedDNSConnections> connections;
    std::mutex mutex;
    std::condition_variable opened;
    std::vector<std::shared_ptr<PlayedResolver>> ends;
    std::deque<std::string> failures;
};

// The resolver's answer to `query` as it saw it (its ID the connection's), address 192.0.2.<last>.
Bytes answerTo(const Bytes& query, std::uint8_t last) { return dnstest::answer(query, last); }

std::string nameOf(const Bytes& message) { return SplitDNS::question(message, false).name; }

TEST(SharedDNSConnections, AskersWithOneIDShareAConnectionUnderIDsOfItsOwnAndGetTheirAnswersInAnyOrder) {
    Rig rig;
    const std::vector<std::string> names = {"a.example", "b.example", "c.example"};
    std::vector<rt::Task<Bytes>> asks;
    for (const std::string& name : names)
        asks.push_back(rig.ask(dnstest::query(0x1111, name)));
    const auto resolver = rig.end(0);
    const std::vector<Bytes> seen = resolver->queries(3);
    ASSERT_EQ(seen.size(), 3u);
    std::set<std::uint16_t> ids;
    for (const Bytes& query : seen)
        ids.insert(wire::load16(query.data()));
    EXPECT_EQ(ids.size(), 3u) << "each query in flight has an ID of its own on the connection";

    // A stray answer to no query in flight is dropped; then the answers come last first, the middle one a byte at
    // a time, each named after its query's position.
    Bytes stray = answerTo(seen[0], 99);
    wire::store16(stray.data(), static_cast<std::uint16_t>(wire::load16(seen[0].data()) ^ 0x8000));
    if (!ids.contains(wire::load16(stray.data()))) resolver->answer(stray);
    for (std::size_t i = seen.size(); i-- > 0;) {
        const Bytes answer = answerTo(seen[i], static_cast<std::uint8_t>(10 + i));
        if (i != 1) {
            resolver->answer(answer);
            continue;
        }
        Bytes framed(2);
        wire::store16(framed.data(), static_cast<std::uint16_t>(answer.size()));
        framed.insert(framed.end(), answer.begin(), answer.end());
        for (const std::uint8_t byte : framed)
            resolver->push({byte});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(rig.outcome(asks[i]).substr(0, 1), "1") << "an answer, not a failure";
        const Bytes answer = rt::blockOn(rig.runtime, asks[i].value());
        const SplitDNS::Question question = SplitDNS::question(answer, true);
        EXPECT_EQ(question.id, 0x1111) << "the asker's own ID comes back";
        EXPECT_EQ(question.name, names[i]);
        std::size_t position = 0;
        while (nameOf(seen[position]) != names[i])
            ++position;
        EXPECT_EQ(static_cast<std::size_t>(answer.back()), 10 + position);
    }
    // The connection stays for the next query.
    auto next = rig.ask(dnstest::query(0x2222, "d.example"));
    const std::vector<Bytes> more = resolver->queries(4);
    ASSERT_EQ(more.size(), 4u);
    resolver->answer(answerTo(more[3], 4));
    EXPECT_EQ(rig.outcome(next), "4");
    EXPECT_EQ(rig.opens(), 1u);
}

// What a connection's peer does with the two queries in flight on it, and what the askers then get.
TEST(SharedDNSConnections, QueriesInFlightWhenTheConnectionEndsAreAskedOnceMoreOnAFreshOne) {
    enum class Peer { answers, ends, sendsShortFrame, sendsQuery, failsOpen };
    auto play = [](PlayedResolver& resolver, Peer peer, const std::vector<Bytes>& seen) {
        switch (peer) {
            case Peer::answers:
                for (const Bytes& query : seen)
                    resolver.answer(answerTo(query, 7));
                break;
            case Peer::ends:
                resolver.push({}, true);
                break;
            case Peer::sendsShortFrame:
                resolver.push({0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                break;
            case Peer::sendsQuery:
                resolver.answer(seen[0]);
                break;
            case Peer::failsOpen:
                break;
        }
    };
    struct Case {
        std::string name;
        Peer first;
        Peer second;
        std::string outcome;  // of both askers
        std::size_t opened;
    };
    const std::vector<Case> cases = {
        {"the peer ends the connection, the fresh one answers", Peer::ends, Peer::answers, "7", 2},
        {"the peer ends both connections", Peer::ends, Peer::ends, "DNS_RESPONSE", 2},
        {"a frame shorter than a header, then answers", Peer::sendsShortFrame, Peer::answers, "7", 2},
        {"a frame shorter than a header twice", Peer::sendsShortFrame, Peer::sendsShortFrame, "DNS_RESPONSE_LENGTH", 2},
        {"a message that is no response, twice", Peer::sendsQuery, Peer::sendsQuery, "DNS_RESPONSE", 2},
        {"the fresh connection cannot be opened", Peer::ends, Peer::failsOpen, "CONNECT_POSIX_61", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto first = rig.ask(dnstest::query(0x0101, "a.example"));
        auto second = rig.ask(dnstest::query(0x0101, "b.example"));
        const auto resolver = rig.end(0);
        ASSERT_NE(resolver, nullptr);
        std::vector<Bytes> seen = resolver->queries(2);
        ASSERT_EQ(seen.size(), 2u);
        if (c.second == Peer::failsOpen) {
            // One for each asker: the second may come back to a pool whose fresh attempt has already failed.
            std::lock_guard lock(rig.mutex);
            rig.failures = {"CONNECT_POSIX_61", "CONNECT_POSIX_61"};
        }
        play(*resolver, c.first, seen);
        if (c.second != Peer::failsOpen) {
            // Both queries again, on one fresh connection.
            const auto fresh = rig.end(1);
            ASSERT_NE(fresh, nullptr);
            seen = fresh->queries(2);
            ASSERT_EQ(seen.size(), 2u);
            play(*fresh, c.second, seen);
        }
        EXPECT_EQ(rig.outcome(first), c.outcome);
        EXPECT_EQ(rig.outcome(second), c.outcome);
        EXPECT_EQ(rig.ends.size(), c.opened);
        EXPECT_TRUE(resolver->cancelled()) << "the failed connection is let go";
    }
}

// Answers that are framed well but wrong fail their own query only; the connection goes on.
TEST(SharedDNSConnections, AWrongAnswerFailsItsQueryAndKeepsTheConnectionAndTheLargestAnswerPasses) {
    Rig rig;
    const Bytes q = dnstest::query(0x3333, "big.example");
    struct Case {
        std::string name;
        std::function<Bytes(const Bytes& seen)> answer;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"an answer for another name",
         [](const Bytes& seen) {
             Bytes other = dnstest::answer(dnstest::query(0, "big.exampld"), 1);
             wire::store16(other.data(), wire::load16(seen.data()));
             return other;
         },
         "invalidProfile"},
        {"an answer for another type",
         [](const Bytes& seen) {
             Bytes other = dnstest::answer(dnstest::query(0, "big.example", 28), 1);
             wire::store16(other.data(), wire::load16(seen.data()));
             return other;
         },
         "invalidProfile"},
        {"a response without a question",
         [](const Bytes& seen) {
             Bytes header(seen.begin(), seen.begin() + 12);
             header[2] |= 0x80;
             header[5] = 0;
             return header;
         },
         "invalidProfile"},
        {"a name error", [](const Bytes& seen) { return dnstest::answer(seen, 0, 3); }, "rcode 3"},
        {"the largest message a frame carries, in reads of the connection's size",
         [](const Bytes& seen) {
             Bytes answer = dnstest::answer(seen, 0);
             answer.resize(65'535, 0);
             return answer;
         },
         "0"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto asked = rig.ask(q);
        const auto resolver = rig.end(0);
        const std::vector<Bytes> seen = resolver->queries(i + 1);
        ASSERT_EQ(seen.size(), i + 1);
        resolver->answer(cases[i].answer(seen.back()));
        EXPECT_EQ(rig.outcome(asked), cases[i].outcome);
    }
    EXPECT_EQ(rig.opens(), 1u);
    EXPECT_FALSE(rig.end(0)->cancelled());
}

// The caller's time-out, on the manual clock: a connection that heard nothing since the query went out is retired
// and the next query opens a fresh one; one that answered others meanwhile stays.
TEST(SharedDNSConnections, AQueryTimesOutOnTheManualClockAndAStalledConnectionIsRetired) {
    auto clock = std::make_shared<rt::ManualClock>();
    Rig rig(clock);
    auto timed = [&](Bytes query) {
        return rt::spawn(rig.runtime.executor(),
                         SplitDNSExchange::runShared(std::move(query), rig.connections, nullptr, 6s));
    };
    // Answered meanwhile: the connection stays.
    auto silent = timed(dnstest::query(0x4444, "silent.example"));
    auto answered = timed(dnstest::query(0x4445, "answered.example"));
    const auto resolver = rig.end(0);
    std::vector<Bytes> seen = resolver->queries(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const Bytes& query : seen) {
        if (nameOf(query) == "answered.example") resolver->answer(answerTo(query, 5));
    }
    EXPECT_EQ(rig.outcome(answered), "5");
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(6s);
    EXPECT_EQ(rig.outcome(silent), "DNS_TIMEOUT");
    EXPECT_FALSE(resolver->cancelled());

    // Nothing heard until the time-out: retired, closed, and the next query opens a fresh connection.
    auto stalled = timed(dnstest::query(0x4446, "stalled.example"));
    ASSERT_EQ(resolver->queries(3).size(), 3u);
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(6s);
    EXPECT_EQ(rig.outcome(stalled), "DNS_TIMEOUT");
    EXPECT_TRUE(resolver->cancelled());
    auto after = timed(dnstest::query(0x4447, "after.example"));
    const auto fresh = rig.end(1);
    ASSERT_NE(fresh, nullptr);
    seen = fresh->queries(1);
    ASSERT_EQ(seen.size(), 1u);
    fresh->answer(answerTo(seen[0], 6));
    EXPECT_EQ(rig.outcome(after), "6");
    EXPECT_EQ(rig.opens(), 2u);
}

// A resolver that ends a connection after some queries or some idle time, behind a line server that tells only at
// the next write, would swallow that write's query: a connection gives way before either.
TEST(SharedDNSConnections, AConnectionGivesWayAfterItsQueryBudgetAndAfterIdleTime) {
    auto clock = std::make_shared<rt::ManualClock>();
    Rig rig(clock);
    auto answerNext = [&](std::size_t connection, std::size_t count) {
        const auto resolver = rig.end(connection);
        if (!resolver) return std::string("no connection");
        const std::vector<Bytes> seen = resolver->queries(count);
        if (seen.size() < count) return std::string("no query");
        resolver->answer(answerTo(seen[count - 1], 1));
        return std::string();
    };
    for (std::size_t i = 1; i <= SharedDNSConnections::queryBudget; ++i) {
        auto asked = rig.ask(dnstest::query(static_cast<std::uint16_t>(i), "budget.example"));
        ASSERT_EQ(answerNext(0, i), "");
        ASSERT_EQ(rig.outcome(asked), "1");
        // Its successor opens while it still serves, once.
        EXPECT_EQ(rig.opens(), i > SharedDNSConnections::renewAt ? 2u : 1u) << i;
    }
    EXPECT_TRUE(rig.end(0)->cancelled()) << "the connection that used up its budget is let go";
    // The successor's first query was a copy of the one asked as it opened (answered on its predecessor).
    const std::vector<Bytes> copied = rig.end(1)->queries(1);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(nameOf(copied[0]), "budget.example");
    auto afterBudget = rig.ask(dnstest::query(0x6001, "fresh.example"));
    ASSERT_EQ(answerNext(1, 2), "");
    EXPECT_EQ(rig.outcome(afterBudget), "1");

    // Quiet for less than the limit: the same connection; past it: a fresh one.
    clock->advance(SharedDNSConnections::idleLimit);
    auto quiet = rig.ask(dnstest::query(0x6002, "quiet.example"));
    ASSERT_EQ(answerNext(1, 3), "");
    EXPECT_EQ(rig.outcome(quiet), "1");
    clock->advance(SharedDNSConnections::idleLimit + 1s);
    auto idle = rig.ask(dnstest::query(0x6003, "idle.example"));
    ASSERT_EQ(answerNext(2, 1), "");
    EXPECT_EQ(rig.outcome(idle), "1");
    EXPECT_TRUE(rig.end(1)->cancelled());
    EXPECT_EQ(rig.opens(), 3u);
}

TEST(SharedDNSConnections, ManyAskersSpreadOverAFewConnectionsAndTheCloseEndsThem) {
    Rig rig;
    constexpr std::size_t askers = 100;
    std::vector<rt::Task<Bytes>> asks;
    for (std::size_t i = 0; i < askers; ++i) {
        asks.push_back(rig.ask(dnstest::query(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".example")));
    }
    // 16 on each while another could open, then the rest on the least loaded: 25 on each of the four.
    for (std::size_t c = 0; c < SharedDNSConnections::connectionLimit; ++c) {
        const auto resolver = rig.end(c);
        ASSERT_NE(resolver, nullptr);
        const std::vector<Bytes> queries = resolver->queries(askers / SharedDNSConnections::connectionLimit);
        EXPECT_EQ(queries.size(), askers / SharedDNSConnections::connectionLimit);
        for (const Bytes& query : queries)
            resolver->answer(answerTo(query, 8));
    }
    for (auto& asked : asks)
        EXPECT_EQ(rig.outcome(asked), "8");
    EXPECT_EQ(rig.opens(), SharedDNSConnections::connectionLimit);

    // The close: queries in flight and later ones end as cancelled, every connection let go.
    auto inFlight = rig.ask(dnstest::query(0x5555, "late.example"));
    for (int i = 0; i < 1000 && rig.sent() < askers + 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.sent(), askers + 1);
    rig.connections->close();
    EXPECT_EQ(rig.outcome(inFlight), "cancelled");
    EXPECT_EQ(rig.outcome(rig.ask(dnstest::query(0x5556, "later.example"))), "cancelled");
    for (const auto& resolver : rig.ends)
        EXPECT_TRUE(resolver->cancelled());
}

}  // namespace
}  // namespace tovek
