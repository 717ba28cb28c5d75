// The bound on pending per-process rows: what is kept at the limit and one above, the order that decides within
// the oldest bucket, limits of 0 and below, and the shape of what survives.

#include <gtest/gtest.h>

#include "GuardDomain/Usage/ProcessUsageRetryQueue.hpp"

using namespace tovek;

namespace {

ProcessTrafficTotal row(std::string owner, std::int64_t bucket) {
    return ProcessTrafficTotal{.owner = owner, .name = owner + "-name", .upload = 1, .download = 2, .bucket = bucket};
}

Uuid session(std::uint8_t first) {
    Uuid::Storage bytes{};
    bytes[0] = first;
    return Uuid(bytes);
}

ProcessUsageSnapshot snapshot(Uuid s, std::vector<ProcessTrafficTotal> totals) {
    return ProcessUsageSnapshot{.id = Uuid::random(), .session = s, .totals = std::move(totals)};
}

// (account, session's first byte, owner, bucket) of every row, in map order.
std::vector<std::tuple<std::string, int, std::string, std::int64_t>> flat(const PendingProcessUsage& pending) {
    std::vector<std::tuple<std::string, int, std::string, std::int64_t>> out;
    for (const auto& [account, sessions] : pending) {
        for (const auto& [key, snap] : sessions) {
            for (const auto& r : snap.totals)
                out.emplace_back(account, key.bytes()[0], r.owner, r.bucket);
        }
    }
    return out;
}

}  // namespace

TEST(ProcessUsageRetryQueue, AtTheLimitNothingChangesAndOneAboveDropsTheRowThatSortsLastInTheOldestBucket) {
    PendingProcessUsage pending;
    pending["b"][session(2)] = snapshot(session(2), {row("z", 5), row("a", 9)});
    pending["a"][session(1)] = snapshot(session(1), {row("m", 5), row("n", 5)});
    const PendingProcessUsage before = pending;
    EXPECT_FALSE(ProcessUsageRetryQueue::trim(pending, 4));
    EXPECT_EQ(pending, before);

    EXPECT_TRUE(ProcessUsageRetryQueue::trim(pending, 3));
    // Bucket 5 holds a/m, a/n and b/z: the later account goes first.
    EXPECT_EQ(flat(pending), (decltype(flat(pending)){{"a", 1, "m", 5}, {"a", 1, "n", 5}, {"b", 2, "a", 9}}));
    EXPECT_EQ(pending["a"][session(1)].id, before.at("a").at(session(1)).id) << "survivors keep their id";
}

TEST(ProcessUsageRetryQueue, WithinABucketTheLaterSessionThenTheLaterOwnerGoFirst) {
    struct Case {
        const char* what;
        PendingProcessUsage pending;
        std::int64_t limit;
        decltype(flat({})) expected;
    };
    std::vector<Case> cases;
    {
        PendingProcessUsage p;
        p["a"][session(0x0b)] = snapshot(session(0x0b), {row("x", 1)});
        p["a"][session(0xa0)] = snapshot(session(0xa0), {row("x", 1)});
        cases.push_back({"sessions by upper-case text", p, 1, {{"a", 0x0b, "x", 1}}});
    }
    {
        PendingProcessUsage p;
        p["a"][session(1)] = snapshot(session(1), {row("q", 1), row("p", 1), row("r", 2)});
        cases.push_back({"owners", p, 2, {{"a", 1, "r", 2}, {"a", 1, "p", 1}}});
    }
    {
        PendingProcessUsage p;
        p["a"][session(1)] = snapshot(session(1), {row("b", 1), row("c", 3), row("a", 3), row("d", 2)});
        cases.push_back({"survivors sorted newest bucket first, then owner",
                         p,
                         3,
                         {{"a", 1, "a", 3}, {"a", 1, "c", 3}, {"a", 1, "d", 2}}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(ProcessUsageRetryQueue::trim(c.pending, c.limit));
        EXPECT_EQ(flat(c.pending), c.expected);
    }
}

TEST(ProcessUsageRetryQueue, ZeroOrANegativeLimitEmptiesAnyRowsAndEmptiedEntriesDisappear) {
    for (std::int64_t limit : {0, -5}) {
        SCOPED_TRACE(limit);
        PendingProcessUsage pending;
        pending["a"][session(1)] = snapshot(session(1), {row("x", 1)});
        EXPECT_TRUE(ProcessUsageRetryQueue::trim(pending, limit));
        EXPECT_TRUE(pending.empty()) << "no empty account or session is left";
        EXPECT_FALSE(ProcessUsageRetryQueue::trim(pending, limit));
    }
    PendingProcessUsage pending;
    pending["a"][session(1)] = snapshot(session(1), {row("old", 1)});
    pending["a"][session(2)] = snapshot(session(2), {row("new", 2)});
    pending["b"][session(3)] = snapshot(session(3), {row("old", 1)});
    EXPECT_TRUE(ProcessUsageRetryQueue::trim(pending, 1));
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending["a"].size(), 1u);
    EXPECT_EQ(flat(pending), (decltype(flat(pending)){{"a", 2, "new", 2}}));
}
