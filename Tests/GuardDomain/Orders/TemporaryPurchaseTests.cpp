#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Orders/TemporaryPurchase.hpp"

using tovek::TemporaryProxyPrice;
using tovek::TemporaryPurchaseProgress;

TEST(TemporaryPurchaseProgress, MessagesFollowDeliveredAndSettledCounts) {
    struct Case {
        std::vector<std::string> states;
        std::int64_t quantity;
        bool finished;
        const char* message;
    };
    const Case cases[] = {
        {{"DELIVERED", "DELIVERED"}, 2, true, "购买成功，已交付 2 个 IP。可在「我的临时 IP」中使用。"},
        {{"REFUNDED", "REVIEW"}, 2, true, "本次未交付 IP，费用已退回。"},
        {{"DELIVERED", "REFUNDED", "REVIEW"}, 3, true, "已交付 1 个 IP，另有 2 个未交付，费用已退回。"},
        {{"SUBMITTED", "PENDING"}, 2, false, "正在验证出口 IP。"},
        {{}, 2, false, "订单已受理，正在等待分配 IP。无需再次购买。"},
        {{"PENDING", "REFUNDED"}, 2, false, "订单已受理，正在等待分配 IP。无需再次购买。"},
        {{"DELIVERED", "SUBMITTED"}, 3, false, "已交付 1/3 个 IP，其余正在处理。"},
        {{"delivered"}, 1, false, "订单已受理，正在等待分配 IP。无需再次购买。"},  // states compare exactly
        // A quantity of 0 never finishes, even with settled operations.
        {{"REFUNDED"}, 0, false, "订单已受理，正在等待分配 IP。无需再次购买。"},
        // More settled operations than ordered exits (a retried operation): finished,
        // instead of showing "3/2" until the buy loop gives up.
        {{"DELIVERED", "DELIVERED", "DELIVERED"}, 2, true, "购买成功，已交付 3 个 IP。可在「我的临时 IP」中使用。"},
        {{"DELIVERED", "REFUNDED", "REFUNDED"}, 2, true, "已交付 1 个 IP，另有 2 个未交付，费用已退回。"},
        {{"REVIEW", "REVIEW", "REFUNDED"}, 2, true, "本次未交付 IP，费用已退回。"},
    };
    for (const auto& c : cases) {
        TemporaryPurchaseProgress progress(c.states, c.quantity);
        EXPECT_EQ(progress.finished, c.finished) << c.message;
        EXPECT_EQ(progress.message, c.message);
    }
}

TEST(TemporaryProxyPrice, CoversComparesTheBalanceExactlyInDecimal) {
    struct Case {
        std::int64_t fen, quantity;
        const char* balance;
        bool covers;
    };
    const Case cases[] = {
        {1999, 1, "19.99", true},
        {1999, 1, "19.989999999999999999999", false},
        {1999, 2, "39.98", true},
        {1999, 2, "39.97", false},
        {700, 3, "21", true},
        {700, 3, "21.00", true},
        {700, 3, "+21", true},
        {1, 1, "0.01", true},
        {1, 1, "0.009", false},
        {1, 1, "0", false},
        {1, 1, "-5", false},
        // 0.1 + 0.2 style binary surprises: 0.29 × 100 is 28.999999999999996 in a double.
        {29, 1, "0.29", true},
        {57, 1, "0.57", true},
        // 9223372036854775807 fen × 10 exceeds 64 bits.
        {9223372036854775807, 10, "922337203685477580.70", true},
        {9223372036854775807, 10, "922337203685477580.69", false},
        {0, 1, "100", false},
        {-5, 1, "100", false},
        {100, 0, "100", false},
        {100, -1, "100", false},
        {100, 1, "", false},
        {100, 1, "1,000", false},
        {100, 1, "1000abc", false},
        {100, 1, " 1000", false},
        {100, 1, "1e3", false},
        {100, 1, "１０００", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TemporaryProxyPrice(c.fen).covers(c.quantity, c.balance), c.covers)
            << c.fen << " × " << c.quantity << " against \"" << c.balance << '"';
    }
}
