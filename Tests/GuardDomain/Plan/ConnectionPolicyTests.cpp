#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Plan/ConnectionPolicy.hpp"

namespace tovek {
namespace {

TEST(ReconnectMode, CasesInOrderWithTheirTitles) {
    ASSERT_EQ(allReconnectModes.size(), 3u);
    EXPECT_EQ(allReconnectModes[0], ReconnectMode::off);
    EXPECT_EQ(allReconnectModes[1], ReconnectMode::lowestLatency);
    EXPECT_EQ(allReconnectModes[2], ReconnectMode::sameGroup);
    EXPECT_EQ(reconnectModeTitle(ReconnectMode::off), "固定当前节点");
    EXPECT_EQ(reconnectModeTitle(ReconnectMode::lowestLatency), "全局最低延迟");
    EXPECT_EQ(reconnectModeTitle(ReconnectMode::sameGroup), "自动选择同一分组（默认）");
    EXPECT_EQ(ConnectionPolicy{ReconnectMode::lowestLatency}.json(), R"({"reconnect":"lowestLatency"})");
    EXPECT_EQ(ConnectionPolicy{}.reconnect, ReconnectMode::sameGroup);
}

struct SavedCase {
    const char* what;
    std::optional<DefaultsValue> stored;
    ReconnectMode expected;
    // Whether migration rewrites the value in the current form.
    bool rewritten;
};

TEST(ConnectionPolicy, ReadsEveryStoredFormAndMigratesTheUsableOnes) {
    const std::vector<SavedCase> cases{
        {"absent", std::nullopt, ReconnectMode::sameGroup, false},
        {"current form", toBytes(R"({"reconnect":"off"})"), ReconnectMode::off, false},
        {"current form, other mode", toBytes(R"({"reconnect":"lowestLatency"})"), ReconnectMode::lowestLatency, false},
        {"object with extra keys", toBytes(R"({"version":2,"reconnect":"lowestLatency"})"),
         ReconnectMode::lowestLatency, true},
        {"object with spaces", toBytes(R"({ "reconnect" : "sameGroup" })"), ReconnectMode::sameGroup, true},
        {"unknown case in bytes", toBytes(R"({"reconnect":"fastest"})"), ReconnectMode::sameGroup, false},
        {"reconnect not a string", toBytes(R"({"reconnect":0})"), ReconnectMode::sameGroup, false},
        {"bytes not JSON", toBytes("off"), ReconnectMode::sameGroup, false},
        {"bytes an array", toBytes(R"(["off"])"), ReconnectMode::sameGroup, false},
        {"case name string", std::string("lowestLatency"), ReconnectMode::lowestLatency, true},
        {"case name string off", std::string("off"), ReconnectMode::off, true},
        {"none", std::string("none"), ReconnectMode::off, true},
        {"unknown string", std::string("Off"), ReconnectMode::sameGroup, false},
        {"JSON text as a string", std::string(R"({"reconnect":"off"})"), ReconnectMode::sameGroup, false},
        {"true", true, ReconnectMode::off, true},
        {"false", false, ReconnectMode::off, true},
        {"number", std::int64_t{1}, ReconnectMode::sameGroup, false},
        {"list", std::vector<std::string>{"off"}, ReconnectMode::sameGroup, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool migrate : {false, true}) {
            MemoryDefaults defaults;
            if (c.stored) {
                defaults.set(ConnectionPolicy::defaultsKey, *c.stored);
            }
            const auto before = defaults.writes();
            EXPECT_EQ(ConnectionPolicy::saved(defaults, migrate).reconnect, c.expected);
            const bool wrote = defaults.writes() != before;
            EXPECT_EQ(wrote, migrate && c.rewritten);
            if (wrote) {
                EXPECT_EQ(defaults.value(ConnectionPolicy::defaultsKey),
                          DefaultsValue(toBytes(ConnectionPolicy{c.expected}.json())));
            } else {
                EXPECT_EQ(defaults.value(ConnectionPolicy::defaultsKey), c.stored);
            }
        }
    }
}

}  // namespace
}  // namespace tovek
