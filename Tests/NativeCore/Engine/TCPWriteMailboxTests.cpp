/*
 * Tests TCPWriteMailbox, whose worker passes queued chunks and end markers to a consumer, joining
 * what it can into one write, and DownloadExpansionBudget, which limits how many flows may enlarge
 * their download buffer. The mailbox tests run as a coroutine on a single io thread: items
 * enqueued in a row pile up, and the worker gets its turn when the test awaits settle() or the
 * worker itself. Queued bytes are charged to a PacketQueueBudget that mailboxes can share, so the
 * tests check it along with what the consumer received.
 */
#include "NativeCore/Engine/TCPWriteMailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "EngineTestSupport.hpp"
#include "GuardDomain/TCP/TCPPeer.hpp"

namespace tovek {
namespace {

using enginetest::settle;

// Notes every write (its size and end flag); holds them while `held`.
struct Writer {
    std::vector<std::pair<std::size_t, bool>> writes;
    bool held = false;
    rt::Signal open;

    // The write is noted before the wait, so one that is held or later cancelled still counts. The
    // lambda keeps a pointer to this Writer, which must outlive the mailbox's worker.
    TCPWriteMailbox::Consumer consumer() {
        return [this](Bytes chunk, bool end) -> rt::Awaitable<void> {
            writes.emplace_back(chunk.size(), end);
            while (held)
                co_await open.wait();
        };
    }
};

TEST(TCPWriteMailbox, JoinsWhatWasQueuedBeforeTheEndIntoOneWrite) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Writer writer;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto mailbox = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        // Nothing suspends between these calls, so all four items are queued when the worker
        // starts: 1000 + 2000 + 3000 = 6000 bytes, the end marker costing none.
        EXPECT_TRUE(mailbox->enqueue(Bytes(1000, 1), false));
        EXPECT_TRUE(mailbox->enqueue(Bytes(2000, 2), false));
        EXPECT_TRUE(mailbox->enqueue(Bytes(3000, 3), false));
        EXPECT_TRUE(mailbox->enqueue(std::nullopt, true));
        EXPECT_EQ(budget->bytes(), 6000);
        co_await settle();
        EXPECT_EQ(writer.writes, (std::vector<std::pair<std::size_t, bool>>{{6000, true}}));
        EXPECT_EQ(budget->bytes(), 0);

        // An end marker alone is an empty write with the end.
        auto alone = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        EXPECT_TRUE(alone->enqueue(std::nullopt, true));
        co_await settle();
        EXPECT_EQ(writer.writes.back(), (std::pair<std::size_t, bool>{0, true}));

        // Data behind an end marker waits for the next write.
        auto split = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        EXPECT_TRUE(split->enqueue(Bytes(10), false));
        EXPECT_TRUE(split->enqueue(std::nullopt, true));
        EXPECT_TRUE(split->enqueue(Bytes(20), false));
        co_await settle();
        // The three mailboxes share one writer: writes[0] is the joined write and writes[1] the
        // lone end marker, so this mailbox's two are at 2 and 3.
        EXPECT_EQ(writer.writes.size(), 4u);
        EXPECT_EQ(writer.writes[2], (std::pair<std::size_t, bool>{10, true}));
        EXPECT_EQ(writer.writes[3], (std::pair<std::size_t, bool>{20, false}));
    });
}

// With a recycler every item's buffer comes back once its bytes are in a write, and the write is one buffer of
// exactly its size, the bytes in order.
TEST(TCPWriteMailbox, GivesEveryItemsBufferBackOnceItsBytesAreInAWrite) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<Bytes> written;
        std::vector<Bytes> recycled;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto mailbox = TCPWriteMailbox::create(
            budget,
            [&](Bytes chunk, bool) -> rt::Awaitable<void> {
                written.push_back(std::move(chunk));
                co_return;
            },
            executor, [&](Bytes&& buffer) { recycled.push_back(std::move(buffer)); });
        Bytes first(1000, 1);
        // The spare capacity marks this buffer: at least 1504 coming back shows that the buffer
        // itself was recycled, while exactly 1500 in the write shows that the bytes were copied
        // into a new one.
        first.reserve(1504);
        EXPECT_TRUE(mailbox->enqueue(std::move(first), false));
        EXPECT_TRUE(mailbox->enqueue(Bytes(500, 2), false));
        EXPECT_TRUE(mailbox->enqueue(std::nullopt, true));
        EXPECT_TRUE(mailbox->enqueue(Bytes(7, 3), false));
        co_await settle();
        EXPECT_EQ(written.size(), 2u);
        // The ASSERT macros leave with a plain return, which a coroutine can't contain, so the
        // size is checked by hand before indexing.
        if (written.size() != 2u) co_return;
        Bytes expected(1000, 1);
        expected.insert(expected.end(), 500, 2);
        EXPECT_EQ(written[0], expected);
        EXPECT_EQ(written[0].capacity(), 1500u);
        EXPECT_EQ(written[1], Bytes(7, 3));
        // Three of the four items carried data; the end marker has no buffer to return. The 7-byte
        // chunk comes back too, though it was alone in its write.
        EXPECT_EQ(recycled.size(), 3u);
        if (!recycled.empty()) {
            EXPECT_GE(recycled[0].capacity(), 1504u);
        }
        EXPECT_EQ(budget->bytes(), 0);
    });
}

TEST(TCPWriteMailbox, RefusesPastSixtyFourItemsOrSixtyFiveThousandFiveHundredThirtyFiveBytes) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Writer writer;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto items = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        for (int i = 0; i < 64; ++i) {
            EXPECT_TRUE(items->enqueue(Bytes(1), false));
        }
        // This limit counts entries, not bytes: with 64 queued, even an empty chunk or an end
        // marker is refused.
        EXPECT_FALSE(items->enqueue(Bytes(), false));
        EXPECT_FALSE(items->enqueue(std::nullopt, true));
        // Stopped before the worker had a turn, so nothing is written. The 64 queued bytes return
        // to the budget, and the check for exactly 65,535 below relies on that.
        items->stop();

        auto bytes = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        EXPECT_TRUE(bytes->enqueue(Bytes(65'000), false));
        // 65,000 + 536 = 65,536 is one byte too many. The refusal leaves the queue as it was, so
        // 535 still fits.
        EXPECT_FALSE(bytes->enqueue(Bytes(536), false));
        EXPECT_TRUE(bytes->enqueue(Bytes(535), false));
        EXPECT_EQ(bytes->bytes(), 65'535);
        EXPECT_EQ(budget->bytes(), 65'535);
        bytes->stop();

        // The engine's budget is shared with the packet mailboxes.
        auto small = std::make_shared<PacketQueueBudget>(100);
        auto tight = TCPWriteMailbox::create(small, writer.consumer(), executor);
        EXPECT_FALSE(tight->enqueue(Bytes(101), false));
        EXPECT_EQ(tight->count(), 0);
        EXPECT_EQ(small->bytes(), 0);
        co_await settle();
        EXPECT_TRUE(writer.writes.empty());
    });
}

TEST(TCPWriteMailbox, StopReturnsTheCancelledWorkerAndGivesBackTheQueuedBytes) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Writer writer;
        writer.held = true;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto mailbox = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        EXPECT_TRUE(mailbox->enqueue(Bytes(100), false));
        co_await settle();  // the first write is in progress
        EXPECT_TRUE(mailbox->enqueue(Bytes(300), false));
        EXPECT_TRUE(mailbox->enqueue(Bytes(400), false));
        // Only 300 + 400 count: the 100 bytes of the running write left the budget when the worker
        // took them.
        EXPECT_EQ(budget->bytes(), 700);
        rt::Task<> worker = mailbox->stop();
        EXPECT_TRUE(static_cast<bool>(worker));
        EXPECT_EQ(budget->bytes(), 0);
        EXPECT_FALSE(mailbox->enqueue(Bytes(1), false));
        // held is still true, so this ends only because stop() cancelled the consumer's wait. The
        // 700 bytes queued behind it are never written.
        co_await worker.wait();
        EXPECT_EQ(writer.writes.size(), 1u);

        // An idle mailbox has no worker to give.
        auto idle = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        EXPECT_FALSE(static_cast<bool>(idle->stop()));
    });
}

// One worker serves every burst: it parks when the queue runs dry, the next enqueue wakes it, and stop() wakes a
// parked worker so that awaiting it ends.
TEST(TCPWriteMailbox, ItsWorkerParksBetweenBurstsAndAStopEndsIt) {
    rt::Runtime runtime({.ioThreads = 1});
    rt::blockOn(runtime, [&]() -> rt::Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        Writer writer;
        auto budget = std::make_shared<PacketQueueBudget>();
        auto mailbox = TCPWriteMailbox::create(budget, writer.consumer(), executor);
        for (std::size_t burst = 1; burst <= 3; ++burst) {
            EXPECT_TRUE(mailbox->enqueue(Bytes(burst * 10), false));
            // Settling inside the loop lets the queue run dry each time; otherwise the chunks
            // would be joined into a single write of 10 + 20 + 30 = 60 bytes.
            co_await settle();
            EXPECT_EQ(writer.writes.size(), burst);
            if (writer.writes.size() == burst) {
                EXPECT_EQ(writer.writes.back().first, burst * 10);
            }
        }
        EXPECT_TRUE(mailbox->enqueue(std::nullopt, true));
        co_await settle();
        EXPECT_EQ(writer.writes.size(), 4u);
        EXPECT_TRUE(!writer.writes.empty() && writer.writes.back().second);
        rt::Task<> worker = mailbox->stop();
        // Although the queue is empty, there is a worker to return, unlike with a mailbox that has
        // never had an item.
        EXPECT_TRUE(static_cast<bool>(worker));
        co_await worker.wait();
        EXPECT_EQ(budget->bytes(), 0);
    });
}

TEST(DownloadExpansionBudget, AtMostFourFlowsDoubleTheirBufferAndAStoppedOneFreesItsSlot) {
    DownloadExpansionBudget budget;
    std::vector<std::unique_ptr<tcptest::Connection>> flows;
    std::vector<bool> expanded(6, false);
    for (int i = 0; i < 6; ++i) {
        auto flow = std::make_unique<tcptest::Connection>();
        flow->establishWithWindowShut();
        flow->remote(TCPMachine::initialDownloadLimit);
        // The remote side has filled the whole initial limit, so no receive room is left; a flow
        // with room would have no need to expand.
        ASSERT_EQ(flow->machine.upstreamReceiveCapacity(), 0u);
        flows.push_back(std::move(flow));
    }
    // tryExpand takes the flag by reference and may change it. An element of vector<bool> can't
    // bind to a bool&, hence the copy out and back.
    auto ask = [&](int i) {
        bool flag = expanded[i];
        bool result = budget.tryExpand(flows[i]->machine, flag);
        expanded[i] = flag;
        return result;
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ask(i));
        EXPECT_EQ(flows[i]->machine.downloadLimit(), TCPMachine::expandedDownloadLimit);
    }
    EXPECT_FALSE(ask(4));
    EXPECT_EQ(flows[4]->machine.downloadLimit(), TCPMachine::initialDownloadLimit);
    EXPECT_EQ(budget.used(), 4);

    // A flow that still has room, or has expanded once, does not ask.
    EXPECT_FALSE(ask(0));

    bool flag = expanded[1];
    // The flag marks a flow that holds a slot, so it is cleared as the slot is given up: 4 - 1 = 3
    // in use, and flow 4, refused before, now gets in.
    budget.flowStopped(flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(budget.used(), 3);
    EXPECT_TRUE(ask(4));

    // A closed machine refuses: the slot taken for it comes straight back.
    flows[5]->machine.discard();
    flag = false;
    EXPECT_FALSE(budget.tryExpand(flows[5]->machine, flag));
    EXPECT_EQ(budget.used(), 4);
}

}  // namespace
}  // namespace tovek
