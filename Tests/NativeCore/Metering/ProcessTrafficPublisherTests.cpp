#include "NativeCore/Metering/ProcessTrafficPublisher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tovek {
namespace {

// Owners "o000" … in key order, one bucket each unless told.
ProcessUsageSnapshot meter(const Uuid& session, std::size_t owners, std::int64_t upload = 10, std::size_t buckets = 1) {
    ProcessUsageSnapshot snapshot{Uuid::random(), session, {}};
    for (std::size_t i = 0; i < owners; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "o%03zu", i);
        for (std::size_t b = 0; b < buckets; ++b) {
            snapshot.totals.push_back({name, name, upload, 0, static_cast<std::int64_t>(100 + b)});
        }
    }
    // The meter gives no order: the publisher sorts.
    std::reverse(snapshot.totals.begin(), snapshot.totals.end());
    return snapshot;
}

std::vector<std::string> owners(const ProcessUsageSnapshot& snapshot) {
    std::vector<std::string> result;
    for (const auto& row : snapshot.totals)
        result.push_back(row.owner);
    return result;
}

TEST(ProcessTrafficPublisher, PagesThirtyTwoRowsInKeyOrderAndResendsUntilConfirmed) {
    ProcessTrafficPublisher publisher;
    const Uuid session = Uuid::random();
    const auto current = meter(session, 50);
    const auto first = publisher.publish(current, std::nullopt, false);
    ASSERT_EQ(first.totals.size(), 32u);
    EXPECT_EQ(first.totals.front().owner, "o000");
    EXPECT_EQ(first.totals.back().owner, "o031");
    EXPECT_EQ(first.session, session);

    // No confirmation, or one of another id: the same snapshot again.
    EXPECT_EQ(publisher.publish(current, std::nullopt, false), first);
    EXPECT_EQ(publisher.publish(current, Uuid::random(), false), first);

    const auto second = publisher.publish(current, first.id, false);
    ASSERT_EQ(second.totals.size(), 18u);
    EXPECT_EQ(second.totals.front().owner, "o032");

    // All confirmed: nothing changed, an empty snapshot with a new id, itself waiting for confirmation.
    const auto empty = publisher.publish(current, second.id, false);
    EXPECT_TRUE(empty.totals.empty());
    EXPECT_NE(empty.id, second.id);
    EXPECT_EQ(publisher.publish(current, std::nullopt, false), empty);

    // A row that grew is sent again with its new total; the others are not.
    auto grown = current;
    for (auto& row : grown.totals) {
        if (row.owner == "o007") row.upload = 99;
    }
    const auto again = publisher.publish(grown, empty.id, false);
    ASSERT_EQ(again.totals.size(), 1u);
    EXPECT_EQ(again.totals[0].owner, "o007");
    EXPECT_EQ(again.totals[0].upload, 99);
}

TEST(ProcessTrafficPublisher, ResumesAfterTheCursorWrapsAndSkipsRowsWithNothingCounted) {
    ProcessTrafficPublisher publisher;
    const Uuid session = Uuid::random();
    auto current = meter(session, 40);
    current.totals.push_back({"a-zero", "a-zero", 0, 0, 100});  // never counted: never sent
    const auto first = publisher.publish(current, std::nullopt, false);
    EXPECT_EQ(first.totals.front().owner, "o000");
    // Rows change everywhere before the next reply: paging goes on after o031 and wraps to the smallest key.
    for (auto& row : current.totals)
        row.upload += row.upload > 0 ? 1 : 0;
    const auto second = publisher.publish(current, first.id, false);
    const auto names = owners(second);
    ASSERT_EQ(names.size(), 32u);
    EXPECT_EQ(names[0], "o032");
    EXPECT_EQ(names[7], "o039");
    EXPECT_EQ(names[8], "o000");
    EXPECT_EQ(std::count(names.begin(), names.end(), "a-zero"), 0);
}

TEST(ProcessTrafficPublisher, TheFinalReplyCarriesEveryRowAMeterCanHoldFromTheSmallestKey) {
    ProcessTrafficPublisher publisher;
    const Uuid session = Uuid::random();
    // A full meter: 512 programs, "other" and the unknown owner, four buckets each.
    auto current = meter(session, ProcessTrafficMeter::cellLimit, 10, 4);
    for (const auto& owner : {ProcessTrafficMeter::overflow, ProcessOwner::unknown}) {
        for (std::int64_t b = 100; b < 104; ++b)
            current.totals.push_back({owner.key, owner.name, 5, 5, b});
    }
    ASSERT_EQ(current.totals.size(), 2'056u);
    const auto unconfirmed = publisher.publish(current, std::nullopt, false);
    const auto last = publisher.publish(current, std::nullopt, true);
    EXPECT_NE(last.id, unconfirmed.id);
    EXPECT_EQ(last.totals.size(), 2'056u);
    EXPECT_EQ(last.totals.front().owner, "o000");

    // Confirmed rows are not sent again, and a bucket the meter dropped is forgotten.
    ProcessTrafficPublisher confirmed;
    auto one = meter(session, 1);
    const auto sent = confirmed.publish(one, std::nullopt, false);
    EXPECT_TRUE(confirmed.publish(one, sent.id, true).totals.empty());
    auto dropped = one;
    dropped.totals.clear();
    const auto gone = confirmed.publish(dropped, std::nullopt, true);
    EXPECT_TRUE(gone.totals.empty());
    // The same row back (a new meter bucket of the same number) counts as never confirmed.
    EXPECT_EQ(confirmed.publish(one, gone.id, false).totals.size(), 1u);
}

}  // namespace
}  // namespace tovek
