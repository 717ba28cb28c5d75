// Heap taken while reading crafted and dense documents at the size limit, as the counting heap counts it.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "Platform/Json/Json.hpp"
#include "Support/CountingHeap.hpp"

namespace {

using namespace tovek;

constexpr std::size_t mib = 1'048'576;

// A JSON array of `element` texts, as long as it fits the default size limit.
std::string arrayOf(const std::function<std::string(std::size_t)>& element) {
    const std::size_t limit = json::DecodeLimits{}.maxBytes;
    std::string text = "[";
    for (std::size_t i = 0;; ++i) {
        std::string next = (i == 0 ? "" : ",") + element(i);
        if (text.size() + next.size() + 1 > limit) {
            break;
        }
        text += next;
    }
    return text + "]";
}

using tovek::testsupport::peakHeapOf;

struct Crafted {
    const char* name;
    std::function<std::string(std::size_t)> element;
};

TEST(JsonMemory, TinyValuesAtTheSizeLimitAreRefusedBeforeTheirTreeIsBuilt) {
    // As trees these take 9 to 16 bytes per byte; Boost.JSON's own parser peaks at 18 to 32.
    const Crafted cases[] = {
        {"small objects", [](std::size_t) { return std::string(R"({"a":1})"); }},
        {"empty objects", [](std::size_t) { return std::string("{}"); }},
        {"empty arrays", [](std::size_t) { return std::string("[]"); }},
        {"digits", [](std::size_t i) { return std::to_string(i % 10); }},
        {"short strings", [](std::size_t) { return std::string(R"("")"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = arrayOf(c.element);
        std::string reason;
        std::size_t used = peakHeapOf([&] {
            try {
                json::parse(text);
            } catch (const json::DecodeError& error) {
                EXPECT_EQ(error.path(), "");
                reason = error.reason();
            }
        });
        std::string prefix = "input of " + std::to_string(text.size()) + " bytes would take ";
        std::string suffix =
            " bytes of memory to read, above the limit of " + std::to_string(mib + 6 * text.size()) + " bytes";
        EXPECT_TRUE(reason.starts_with(prefix) && reason.ends_with(suffix)) << reason;
        // The survey keeps 4 bytes per object or array, and each takes at least 3 bytes of text.
        EXPECT_LE(used, text.size() * 3 / 2 + mib) << used;
    }
    // The typed path refuses at the same point.
    std::string digits = arrayOf([](std::size_t i) { return std::to_string(i % 10); });
    EXPECT_THROW(json::decode<std::vector<int>>(digits), json::DecodeError);
}

TEST(JsonMemory, DenseDocumentsWithinTheLimitTakeNoMoreThanItAllows) {
    const Crafted cases[] = {
        {"integers", [](std::size_t i) { return std::to_string(1'000'000 + i); }},
        {"long strings", [](std::size_t i) { return "\"host-" + std::to_string(i) + ".lines.example.com\""; }},
        {"lines",
         [](std::size_t i) {
             return R"({"id":"line-)" + std::to_string(i) +
                    R"(","name":"香港","host":"hk.lines.example.com","port":443,"transport":"vless",)"
                    R"("credential":"2f0c7a52-4c1d-4e0b-9a57-3c2d1e0f9a8b","parameters":{"security":"reality",)"
                    R"("sni":"www.example.com","flow":"xtls-rprx-vision"}})";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = arrayOf(c.element);
        std::size_t used = peakHeapOf([&] { EXPECT_TRUE(json::parse(text).is_array()); });
        EXPECT_LE(used, mib + 6 * text.size()) << used;
        // Nothing but the tree: under 4 bytes per byte for these (Boost.JSON's own parser: 3.6 to 8).
        EXPECT_LE(used, 4 * text.size()) << used;
    }
}

TEST(JsonMemory, TheTreeLimitIsTheCallersToSet) {
    std::string strings = arrayOf([](std::size_t) { return std::string(R"("a")"); });  // 6 bytes per byte
    EXPECT_NO_THROW(json::parse(strings));
    EXPECT_THROW(json::parse(strings, {.maxTreeBytesPerByte = 5}), json::DecodeError);
    // Under 1 MiB of tree every document passes, whatever its shape.
    std::string small = "[0";
    for (int i = 1; i < 20'000; ++i) {
        small += ",0";
    }
    small += "]";
    EXPECT_EQ(json::parse(small, {.maxTreeBytesPerByte = 0}).as_array().size(), 20'000u);
}

TEST(JsonMemory, TheTreeIsTheOneBoostJsonBuilds) {
    // Escapes make the parser hand strings and keys over in pieces; duplicates keep the first place and the last
    // value; objects above 18 members are hashed.
    std::string escaped = std::string(9000, 'x') + "\\n\\u00e9" + std::string(9000, 'y');
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) {
        wide += "\"k" + std::to_string(i % 30) + "\":[" + std::to_string(i) + ",{\"d\":" + std::to_string(i) + "}],";
    }
    wide += "\"last\":null}";
    const std::string documents[] = {
        R"({"a":1,"b":[true,false,null],"a":{"c":"d"},"e":-0.5e-3})",
        "[\"" + escaped + "\",{\"" + escaped + "\":\"" + escaped + "\"}]",
        wide,
        std::string(64, '[') + std::string(64, ']'),
        R"([18446744073709551615,-9223372036854775808,1e-400,0.1,"\ud83d\ude00",{},[]])",
        R"("top")",
    };
    boost::json::parse_options deep;
    deep.max_depth = 64;
    for (const auto& text : documents) {
        SCOPED_TRACE(text.substr(0, 60));
        boost::json::value ours = json::parse(text);
        boost::json::value theirs = boost::json::parse(text, {}, deep);
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(json::serialize(ours), json::serialize(theirs));
    }
}

}  // namespace
