#include <gtest/gtest.h>

#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "Platform/Json/Json.hpp"

using tovek::ProcessOwner;
using tovek::ProcessTrafficTotal;
using tovek::ProcessUsageRow;
using tovek::ProcessUsageSnapshot;
using tovek::Uuid;
namespace json = tovek::json;

namespace {

Uuid uuid(const char* text) { return *Uuid::parse(text); }

const Uuid kSession = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const Uuid kOtherSession = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

ProcessUsageSnapshot snapshot(Uuid session, std::vector<ProcessTrafficTotal> totals) {
    return {Uuid::random(), session, std::move(totals)};
}

}  // namespace

TEST(ProcessUsageSnapshot, MergingCombinesRowsOfOneOwnerAndBucket) {
    auto earlier = snapshot(kSession, {
                                          {"safari", "Safari", 100, 900, 10},
                                          {"mail", "Mail", 5, 5, 11},
                                          {"safari", "Safari", 50, 50, 11},
                                      });
    auto later =
        snapshot(kSession, {
                               {"safari", "Safari 17", 80, 1000, 10},  // smaller upload, larger download, newer name
                               {"curl", "curl", 1, 2, 9},
                               {"mail", "Mail", 7, 3, 11},
                           });
    auto merged = earlier.merging(later, 100);
    EXPECT_EQ(merged.session, kSession);
    EXPECT_NE(merged.id, earlier.id);
    EXPECT_NE(merged.id, later.id);
    // Newest bucket first; equal buckets keep the order in which they first appeared.
    const std::vector<ProcessTrafficTotal> expected = {
        {"mail", "Mail", 7, 5, 11},
        {"safari", "Safari", 50, 50, 11},
        {"safari", "Safari 17", 100, 1000, 10},
        {"curl", "curl", 1, 2, 9},
    };
    EXPECT_EQ(merged.totals, expected);
    EXPECT_NE(earlier.merging(later, 100).id, merged.id);  // every merge is a new snapshot
}

TEST(ProcessUsageSnapshot, MergingKeepsTheNewestRowsWithinTheLimit) {
    auto a = snapshot(kSession, {{"x", "X", 1, 1, 1}, {"x", "X", 1, 1, 3}});
    auto b = snapshot(kSession, {{"y", "Y", 1, 1, 2}, {"z", "Z", 1, 1, 3}});
    auto merged = a.merging(b, 2);
    ASSERT_EQ(merged.totals.size(), 2u);
    EXPECT_EQ(merged.totals[0].owner, "x");
    EXPECT_EQ(merged.totals[1].owner, "z");
    EXPECT_TRUE(a.merging(b, 0).totals.empty());
    EXPECT_TRUE(a.merging(b, -1).totals.empty());  // a negative limit keeps nothing and does not fail
}

TEST(ProcessUsageSnapshot, MergingWithAnotherSessionTakesTheOtherWhole) {
    auto a = snapshot(kSession, {{"x", "X", 10, 10, 5}});
    auto b = snapshot(kOtherSession, {{"y", "Y", 1, 1, 1}, {"y", "Y", 2, 2, 1}, {"z", "Z", 1, 1, 2}});
    EXPECT_EQ(a.merging(b, 1), b);  // unchanged: no combining, sorting or limit
}

TEST(ProcessUsageSnapshot, TravelsAsJsonWithFieldNamesAsKeys) {
    ProcessUsageSnapshot value{kOtherSession, kSession, {{"unknown", "未识别进程", 9223372036854775807, 0, 5925000}}};
    const std::string text =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","session":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
        R"("totals":[{"owner":"unknown","name":"未识别进程","upload":9223372036854775807,"download":0,)"
        R"("bucket":5925000}]})";
    EXPECT_EQ(json::encode(value), text);
    EXPECT_EQ(json::decode<ProcessUsageSnapshot>(text), value);
    // Lower-case identifiers and unknown keys are accepted; a missing count is an error with its path.
    auto lower = json::decode<ProcessUsageSnapshot>(
        R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","session":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
        R"("totals":[],"extra":1})");
    EXPECT_EQ(lower.id, kOtherSession);
    try {
        json::decode<ProcessUsageSnapshot>(
            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","session":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
            R"("totals":[{"owner":"a","name":"A","upload":1,"bucket":2}]})");
        FAIL() << "a row without download decoded";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.path(), "totals[0].download");
    }
}

TEST(ProcessUsageRecords, RowsAndOwnersUseTheirFieldNames) {
    EXPECT_EQ(json::encode(ProcessUsageRow{"k", "Safari", 1, -2}),
              R"({"owner":"k","name":"Safari","upload":1,"download":-2})");
    EXPECT_EQ(json::encode(ProcessOwner::unknown), R"({"key":"unknown","name":"未识别进程"})");
}
