#include "NativeCore/Engine/MailboxWorker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tovek {
namespace {

// A ring of N = 16 driven by a script of pushes (+k) and pops (-k) beside a deque: the order it hands out, its
// bound, and how many slots it holds for the most it ever held.
struct Script {
    const char* name;
    std::vector<int> steps;
    std::size_t slotsAfter;
};

TEST(MailboxRing, KeepsArrivalOrderAndItsBoundWhileItsSlotsGrowToTheMostItHeld) {
    const Script scripts[] = {
        {"one entry: the first slots only", {+1}, 4},
        {"filled to the bound", {+16}, 16},
        {"grows while the oldest sits mid-ring", {+3, -2, +6, -1, +9}, 16},
        {"wraps, then grows past the wrap", {+4, -3, +3, +2}, 8},
        {"drained and refilled: slots kept, none added", {+7, -7, +5, -5, +7}, 8},
        {"wraps many times at a small size", {+2, -1, +2, -2, +3, -3, +1, -1, +3}, 4},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        detail::MailboxRing<std::string, 16> ring;
        std::deque<std::string> model;
        int next = 0;
        for (int step : script.steps) {
            for (int i = 0; i < step; ++i) {
                ASSERT_FALSE(ring.full());
                ring.push(std::to_string(next));
                model.push_back(std::to_string(next++));
            }
            for (int i = 0; i < -step; ++i) {
                ASSERT_FALSE(ring.empty());
                EXPECT_EQ(ring.pop(), model.front());
                model.pop_front();
            }
            ASSERT_EQ(ring.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i)
                EXPECT_EQ(ring.at(i), model[i]) << "entry " << i;
        }
        EXPECT_EQ(ring.full(), model.size() == 16);
        EXPECT_EQ(ring.capacity(), script.slotsAfter);
        while (!model.empty()) {
            EXPECT_EQ(ring.pop(), model.front());
            model.pop_front();
        }
        EXPECT_TRUE(ring.empty());
    }
}

}  // namespace
}  // namespace tovek
