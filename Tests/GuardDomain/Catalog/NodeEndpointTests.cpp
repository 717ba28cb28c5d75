#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardDomain/Catalog/NodeDisplayOrder.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek {
namespace {

std::vector<NodeEndpoint> parse(const std::string& text) { return NodeEndpoint::parseCatalog(asBytes(text)); }

NodeEndpoint line(std::string id, std::optional<std::string> groupID = std::nullopt,
                  std::optional<std::string> groupName = std::nullopt,
                  std::optional<std::string> serviceKind = std::nullopt) {
    NodeEndpoint node;
    node.id = std::move(id);
    node.name = node.id;
    node.host = node.id + ".example";
    node.port = 443;
    node.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    node.groupID = std::move(groupID);
    node.groupName = std::move(groupName);
    node.serviceKind = std::move(serviceKind);
    return node;
}

TEST(Catalogue, KeepsOrderAndMixesObjectsWithLinks) {
    auto lines = parse(R"([
        {"id":"hk-1","name":"香港 1","host":"hk1.example.net","port":443,"transport":"vless",
         "credential":"6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60","parameters":{"security":"reality","pbk":"k"},
         "groupID":"asia","groupName":"亚洲","serviceKind":null,"automatic":false,"extra":[1,2]},
        "hy2://secret@jp.example.org:8443?sni=jp.example.org#%E6%97%A5%E6%9C%AC",
        {"id":"us-1","name":"US","host":"2001:db8::7","port":8443,"transport":"hy2","credential":"pw"}
    ])");
    ASSERT_EQ(lines.size(), 3u);

    EXPECT_EQ(lines[0].id, "hk-1");
    EXPECT_EQ(lines[0].name, "香港 1");
    EXPECT_EQ(lines[0].transport, NodeTransport::vless);
    EXPECT_EQ(lines[0].parameters.at("security"), "reality");
    EXPECT_EQ(lines[0].groupID, "asia");
    EXPECT_EQ(lines[0].groupName, "亚洲");
    EXPECT_FALSE(lines[0].serviceKind);  // null is absent
    EXPECT_FALSE(lines[0].automatic);

    EXPECT_EQ(lines[1].name, "日本");
    EXPECT_EQ(lines[1].transport, NodeTransport::hysteria2);
    EXPECT_EQ(lines[1].credential, "secret");

    // "hy2" names Hysteria 2; missing parameters are empty and a line is automatic unless it says otherwise.
    EXPECT_EQ(lines[2].transport, NodeTransport::hysteria2);
    EXPECT_EQ(lines[2].host, "2001:db8::7");
    EXPECT_TRUE(lines[2].parameters.empty());
    EXPECT_TRUE(lines[2].automatic);
}

TEST(Catalogue, AcceptsTheNodesObjectAndEmptyCatalogues) {
    auto lines = parse(R"({"version":3,"nodes":["hy2://pw@a.example:443#A","hy2://pw@b.example:443#B"]})");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "A");
    EXPECT_EQ(lines[1].name, "B");
    EXPECT_TRUE(parse("[]").empty());
    EXPECT_TRUE(parse(R"({"nodes":[]})").empty());
}

TEST(Catalogue, NoticeLinesNeedNoCredential) {
    // Entries that only carry a message to the user still have to parse, or the whole catalogue would be lost.
    auto lines = parse(R"([{"id":"n1","name":"套餐已到期","host":"expired.invalid","port":1,"transport":"vless",
                            "credential":""}])");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].isNotice());
}

// A line object carries what a link carries, so it is held to the link's bounds: its text fields together at most
// maximumLinkBytes, at most maximumParameters parameters. A link entry over the length is refused as a link.
TEST(Catalogue, HoldsLineObjectsAndLinksToTheLinkBounds) {
    // A line object whose text fields take `text` bytes: "a", "a.example" and "pw" take 12, parameters "0", "1",
    // ... with empty values their keys' bytes, and the name the rest.
    auto lineObject = [](std::size_t text, std::size_t parameters) {
        std::string members;
        std::size_t keyBytes = 0;
        for (std::size_t i = 0; i < parameters; ++i) {
            const std::string key = std::to_string(i);
            members += (i ? ",\"" : "\"") + key + "\":\"\"";
            keyBytes += key.size();
        }
        return R"({"id":"a","host":"a.example","port":443,"transport":"hy2","credential":"pw","name":")" +
               std::string(text - 12 - keyBytes, 'n') + R"(","parameters":{)" + members + "}}";
    };
    const std::size_t longest = NodeEndpoint::maximumLinkBytes;
    const std::size_t most = NodeEndpoint::maximumParameters;
    const auto lines = parse("[" + lineObject(longest, most) + "]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].parameters.size(), most);
    const std::string refused[] = {
        "[" + lineObject(longest + 1, 0) + "]",
        "[" + lineObject(1'000'000, 0) + "]",
        "[" + lineObject(200, most + 1) + "]",
        "[" + lineObject(longest + 1, most) + "]",
        R"(["hy2://pw@a.example:443#)" + std::string(longest, 'n') + R"("])",
    };
    for (const std::string& document : refused) {
        SCOPED_TRACE(document.size());
        try {
            parse(document);
            ADD_FAILURE() << "accepted";
        } catch (const GuardError& error) {
            EXPECT_EQ(error.kind(), GuardError::Kind::invalidProfile);
        }
    }
}

TEST(Catalogue, RefusesAnythingElse) {
    const std::string good = R"("id":"a","name":"A","host":"a.example","port":443,"transport":"vless",)"
                             R"("credential":"6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60")";
    const std::vector<std::string> documents{
        "",
        "not json",
        "42",
        R"("hy2://pw@a.example:443")",
        R"({"lines":[]})",
        R"({"nodes":{}})",
        "[1]",
        "[null]",
        "[[]]",
        "[{" + good + "},]",
        "[{" + good + "}] trailing",
        // required members
        R"([{"name":"A","host":"a.example","port":443,"transport":"vless","credential":"x"}])",
        R"([{"id":"a","host":"a.example","port":443,"transport":"vless","credential":"x"}])",
        R"([{"id":"a","name":"A","port":443,"transport":"vless","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","transport":"vless","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443,"credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443,"transport":"vless"}])",
        // wrong types and values
        R"([{"id":"","name":"A","host":"a.example","port":443,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"","port":443,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":"443","transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":0,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":65536,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443.5,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":-443,"transport":"hy2","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443,"transport":"vmess","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443,"transport":"vless","credential":"x"}])",
        R"([{"id":"a","name":"A","host":"a.example","port":443,"transport":"hy2","credential":""}])",
        R"([{"id":7,"name":"A","host":"a.example","port":443,"transport":"hy2","credential":"x"}])",
        "[{" + good + R"(,"parameters":{"sni":1}}])",
        "[{" + good + R"(,"parameters":["sni"]}])",
        "[{" + good + R"(,"automatic":"yes"}])",
        "[{" + good + R"(,"groupID":5}])",
        // duplicate ids, also through two links that differ only in their names
        "[{" + good + "},{" + good + "}]",
        R"(["hy2://pw@a.example:443#one","hy2://pw@a.example:443#two"])",
        // a bad link spoils the catalogue
        R"(["hy2://pw@a.example:443","hy2://pw@a.example:0"])",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        try {
            parse(document);
            ADD_FAILURE() << "accepted";
        } catch (const GuardError& error) {
            EXPECT_EQ(error.kind(), GuardError::Kind::invalidProfile);
        }
    }
    // Invalid UTF-8 inside a string.
    std::string broken =
        R"([{"id":"a","name":"\xFF","host":"a.example","port":443,"transport":"hy2","credential":"x"}])";
    EXPECT_THROW(parse(broken), GuardError);
}

TEST(NodeEndpoint, NoticeHosts) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"expired.invalid", true}, {".invalid", true},  {"127.0.0.1", true},          {"0.0.0.0", true},
        {"a.INVALID", false},      {"invalid", false},  {"a.invalid.example", false}, {"127.0.0.2", false},
        {"127.0.0.1 ", false},     {"00.0.0.0", false}, {"hk.example", false},        {"::1", false},
    };
    for (const auto& [host, notice] : cases) {
        auto node = line("a");
        node.host = host;
        EXPECT_EQ(node.isNotice(), notice) << host;
    }
}

TEST(NodeEndpoint, GroupTitles) {
    struct Case {
        NodeEndpoint node;
        std::string title;
    };
    const std::vector<Case> cases{
        {line("a", "g1", "亚洲", "DEDICATED"), "独享节点"},
        {line("a", std::nullopt, std::nullopt, "DEDICATED"), "独享节点"},
        {line("a", "g1", "亚洲", "dedicated"), "亚洲"},  // the kind is compared exactly
        {line("a", "g1", " 亚洲 "), " 亚洲 "},           // the name is shown unchanged
        {line("a", "g1", " \n\t　"), "未命名分组"},      // U+3000 counts as white space
        {line("a", "g1"), "未命名分组"},
        {line("a", "\u3000\r\n", "亚洲"), "其他节点"},
        {line("a", "", "亚洲"), "其他节点"},
        {line("a", std::nullopt, "亚洲"), "其他节点"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.groupTitle(), c.title) << c.node.groupID.value_or("<none>");
    }
}

TEST(NodeDisplayOrder, DedicatedThenGroupsThenTheRestEachInCatalogueOrder) {
    std::vector<NodeEndpoint> nodes{
        line("u1"),
        line("a1", "asia", "亚洲"),
        line("d1", "asia", "亚洲", "DEDICATED"),
        line("e1", "eu", " "),
        line("u2", "  "),
        line("a2", "asia", "Asia renamed"),
        line("d2", std::nullopt, std::nullopt, "DEDICATED"),
        line("x1", " eu"),  // the key keeps the id unchanged, so this is another group
    };
    auto groups = NodeDisplayOrder::groups(nodes);
    ASSERT_EQ(groups.size(), 5u);

    const auto ids = [](const NodeDisplayGroup& group) {
        std::vector<std::string> out;
        for (const auto& node : group.nodes) {
            out.push_back(node.id);
        }
        return out;
    };
    EXPECT_EQ(groups[0].id, "dedicated");
    EXPECT_EQ(groups[0].title, "独享节点");
    EXPECT_FALSE(groups[0].collapsible);
    EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"d1", "d2"}));

    EXPECT_EQ(groups[1].id, "group:asia");
    EXPECT_EQ(groups[1].title, "亚洲");  // the first line of the group names it
    EXPECT_TRUE(groups[1].collapsible);
    EXPECT_EQ(ids(groups[1]), (std::vector<std::string>{"a1", "a2"}));

    EXPECT_EQ(groups[2].id, "group:eu");
    EXPECT_EQ(groups[2].title, "未命名分组");
    EXPECT_EQ(groups[3].id, "group: eu");

    EXPECT_EQ(groups[4].id, "ungrouped");
    EXPECT_EQ(groups[4].title, "其他节点");
    EXPECT_TRUE(groups[4].collapsible);
    EXPECT_EQ(ids(groups[4]), (std::vector<std::string>{"u1", "u2"}));

    EXPECT_TRUE(NodeDisplayOrder::groups({}).empty());
}

}  // namespace
}  // namespace tovek
