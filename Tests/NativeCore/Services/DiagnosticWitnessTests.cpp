// The diagnostic witness on a manual clock: rounds of 40 seconds on the continuous clock, the closing of a
// forgotten round (posted to an io_context the test drives), the socket limit and recorders of old rounds.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "NativeCore/Services/DiagnosticWitness.hpp"

using tovek::DiagnosticResolver;
using tovek::DiagnosticSocket;
using tovek::DiagnosticWitness;
using tovek::Uuid;
using namespace std::chrono_literals;

namespace {

struct Witness {
    boost::asio::io_context io;
    std::shared_ptr<tovek::rt::ManualClock> clock = std::make_shared<tovek::rt::ManualClock>();
    std::shared_ptr<DiagnosticWitness> witness = DiagnosticWitness::create(io.get_executor(), clock);

    // Runs what the witness posted (the closing of a round whose 40 seconds are over).
    void settle() {
        io.restart();
        io.poll();
    }
    // Observes and records at once, as a flow whose socket is in use.
    bool see(const DiagnosticSocket& socket) {
        auto recorder = witness->observe(socket);
        if (recorder) (*recorder)();
        return recorder.has_value();
    }
};

DiagnosticSocket socket(std::int64_t port, bool proxy = false) {
    return DiagnosticSocket(DiagnosticResolver::cloudflare, "198.18.0.1", port, proxy);
}

}  // namespace

TEST(DiagnosticWitness, ARoundReturnsWhatItSawOnceAndOnlyUnderItsId) {
    Witness w;
    EXPECT_FALSE(w.witness->observe(socket(1)).has_value()) << "no round yet";
    const Uuid round = Uuid::random();
    w.witness->begin(round);
    EXPECT_EQ(w.witness->finish(round), std::vector<DiagnosticSocket>{}) << "an open round without sockets";

    w.witness->begin(round);
    EXPECT_TRUE(w.see(socket(1)));
    EXPECT_TRUE(w.see(socket(1, true)));
    EXPECT_TRUE(w.see(socket(1)));  // the same socket again is kept once
    EXPECT_EQ(w.witness->finish(Uuid::random()), std::nullopt) << "another id";
    w.clock->advance(39s);
    auto seen = w.witness->finish(round);
    ASSERT_TRUE(seen.has_value());
    std::sort(seen->begin(), seen->end(), [](const auto& a, const auto& b) { return a.proxy < b.proxy; });
    EXPECT_EQ(*seen, (std::vector<DiagnosticSocket>{socket(1), socket(1, true)}));
    EXPECT_EQ(w.witness->finish(round), std::nullopt) << "a second finish";
    EXPECT_FALSE(w.witness->observe(socket(2)).has_value()) << "after the round";
}

TEST(DiagnosticWitness, ARoundEndsAfterFortySecondsAlsoAsleep) {
    for (const bool asleep : {false, true}) {
        SCOPED_TRACE(asleep ? "machine asleep" : "awake");
        Witness w;
        const Uuid round = Uuid::random();
        w.witness->begin(round);
        auto early = w.witness->observe(socket(1));
        ASSERT_TRUE(early.has_value());
        if (asleep) {
            w.clock->advanceWhileAsleep(40s);
        } else {
            w.clock->advance(40s);
        }
        // The closing item is due but has not run: the round has expired all the same.
        EXPECT_FALSE(w.witness->observe(socket(2)).has_value());
        (*early)();
        EXPECT_EQ(w.witness->finish(round), std::nullopt);
        w.settle();
        EXPECT_EQ(w.witness->finish(round), std::nullopt) << "after the item ran";
    }
}

TEST(DiagnosticWitness, ANewRoundDropsTheOldAndOutlivesItsItem) {
    Witness w;
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    w.witness->begin(first);
    auto old = w.witness->observe(socket(1));
    ASSERT_TRUE(old.has_value());
    (*old)();
    w.clock->advance(30s);
    w.witness->begin(second);
    (*old)();  // a recorder of the first round adds nothing to the second
    w.clock->advance(10s);
    w.settle();  // the first round's item: the open round is not its own
    EXPECT_EQ(w.witness->finish(first), std::nullopt);
    EXPECT_TRUE(w.see(socket(2)));
    EXPECT_EQ(w.witness->finish(second), std::vector<DiagnosticSocket>{socket(2)});
}

TEST(DiagnosticWitness, ThirtyTwoSocketsARound) {
    Witness w;
    const Uuid round = Uuid::random();
    w.witness->begin(round);
    for (std::int64_t port = 1; port <= 33; ++port)
        w.see(socket(port));
    const auto seen = w.witness->finish(round);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->size(), DiagnosticWitness::socketLimit);
    EXPECT_EQ(std::count(seen->begin(), seen->end(), socket(33)), 0) << "the 33rd socket";
}

TEST(DiagnosticWitness, RecordersAndItemsHoldTheWitnessWeakly) {
    Witness w;
    const Uuid round = Uuid::random();
    w.witness->begin(round);
    auto recorder = w.witness->observe(socket(1));
    std::weak_ptr<DiagnosticWitness> weak = w.witness;
    w.witness.reset();
    EXPECT_TRUE(weak.expired());
    (*recorder)();
    w.clock->advance(40s);
    w.settle();
}
