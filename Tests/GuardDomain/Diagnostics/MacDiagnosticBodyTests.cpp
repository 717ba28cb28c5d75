#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Diagnostics/MacDiagnosticBody.hpp"

using tovek::MacDiagnosticBody;

namespace {

// count lines "<tag>NN…" each exactly `width` bytes long.
std::string lines(const std::string& tag, std::size_t count, std::size_t width) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = tag + std::to_string(i);
        line.resize(width, '.');
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> split(const std::string& body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        out.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST(MacDiagnosticBody, KeepsSectionOrderAndDropsEmptyLines) {
    auto body = MacDiagnosticBody::compose("attempt 1\r\n\r\nattempt 2", "previous", "checklist", "runtime\n\n",
                                           "history", "\n\nprevious upload");
    EXPECT_EQ(body, "attempt 1\nattempt 2\nprevious\nprevious upload\nchecklist\nruntime\nhistory");
    EXPECT_EQ(MacDiagnosticBody::compose("", "", "", "", "", ""), "");
}

TEST(MacDiagnosticBody, CutsEachSectionAtItsBudgetAndStopsAtTheFirstLineThatDoesNotFit) {
    // 100 bytes per kept line with its break: 15 lines make 1500 of 1550.
    std::string attempt = lines("A", 15, 99) + std::string(60, 'x') + "\nshort\n";
    auto kept = split(MacDiagnosticBody::compose(attempt, "", "", "", "", ""));
    ASSERT_EQ(kept.size(), 15u);  // the 61-byte line would make 1561; "short" after it is not taken
    EXPECT_EQ(kept.back().substr(0, 3), "A14");

    // Exactly at the budget fits: 1549 bytes + 1.
    std::string exact(1549, 'y');
    EXPECT_EQ(MacDiagnosticBody::compose(exact, "", "", "", "", ""), exact);
    EXPECT_EQ(MacDiagnosticBody::compose(exact + "z", "", "", "", "", ""), "");

    // Sizes are UTF-8 bytes: 516 × 3 + 1 = 1549 fits, 517 × 3 + 1 = 1552 does not.
    std::string wide;
    for (int i = 0; i < 516; ++i)
        wide += "诊";
    EXPECT_EQ(MacDiagnosticBody::compose(wide, "", "", "", "", ""), wide);
    EXPECT_EQ(MacDiagnosticBody::compose(wide + "诊", "", "", "", "", ""), "");

    // A long previous-upload line cannot push out the checklist: each budget is its own.
    auto body = MacDiagnosticBody::compose("", "", "checklist ok", "", "", std::string(220, 'u'));
    EXPECT_EQ(body, "checklist ok");
}

TEST(MacDiagnosticBody, KeepsTheWholeBodyWithin4000Bytes) {
    // Ten bytes per line plus its break; every section is fuller than its budget.
    auto body = MacDiagnosticBody::compose(lines("a", 200, 10), lines("p", 200, 10), lines("c", 200, 10),
                                           lines("r", 200, 10), lines("h", 200, 10), lines("u", 200, 10));
    auto kept = split(body);
    std::size_t counts[6] = {};
    for (const auto& line : kept) {
        ASSERT_EQ(line.size(), 10u);
        counts[std::string("apucrh").find(line[0])] += 1;
    }
    // attempt 140 (1540), previous 63 (693), upload 20 (220), checklist 61 (671):
    // 3124 so far; the runtime gets 79 lines (869) up to 3993 and nothing is left for the history.
    EXPECT_EQ(counts[0], 140u);
    EXPECT_EQ(counts[1], 63u);
    EXPECT_EQ(counts[2], 20u);
    EXPECT_EQ(counts[3], 61u);
    EXPECT_EQ(counts[4], 79u);
    EXPECT_EQ(counts[5], 0u);
    EXPECT_LE(body.size() + 1, MacDiagnosticBody::kBodyBudget);

    // A short history line still fits into the 7 bytes left.
    body = MacDiagnosticBody::compose(lines("a", 200, 10), lines("p", 200, 10), lines("c", 200, 10),
                                      lines("r", 200, 10), "h-6789\nh-next", lines("u", 200, 10));
    EXPECT_EQ(split(body).back(), "h-6789");
    EXPECT_EQ(body.size() + 1, MacDiagnosticBody::kBodyBudget);
}
