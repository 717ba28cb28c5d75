// The routes tab over the real store on a manual clock: which lines it lists and how it groups them, the latency
// text and colour at the edges of the scale, what its controls allow while probes run, and the folded groups.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Tabs/RoutesModel.hpp"

using namespace tovek;
using namespace tovek::storetest;

namespace {

NodeEndpoint named(std::string id, std::string name, std::string host = "hk.example") {
    auto node = line(std::move(id), std::move(host));
    node.name = std::move(name);
    return node;
}

NodeEndpoint grouped(std::string id, std::string name, std::optional<std::string> groupID,
                     std::optional<std::string> groupName, std::optional<std::string> kind = std::nullopt) {
    auto node = named(std::move(id), std::move(name));
    node.groupID = std::move(groupID);
    node.groupName = std::move(groupName);
    node.serviceKind = std::move(kind);
    return node;
}

struct RoutesBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    GuardStoreInspector inspector{*store};
    RoutesViewModel routes{store, rig.runtime.executor()};

    ~RoutesBench() { rig.stopRunning(); }

    std::vector<std::string> ids() const {
        std::vector<std::string> ids;
        for (const auto& line : routes.content().visible)
            ids.push_back(line.id);
        return ids;
    }
    // The sections as "title:id,id".
    std::vector<std::string> sections() const {
        std::vector<std::string> out;
        for (const auto& section : routes.content().sections) {
            std::string text = section.title + (section.collapsible ? "" : "!") + ":";
            for (const auto& row : section.rows)
                text += row.line.id + (&row == &section.rows.back() ? "" : ",");
            out.push_back(text);
        }
        return out;
    }
    const RouteRow& row(const std::string& id) const {
        static RoutesContent content;
        content = routes.content();
        for (const auto& section : content.sections)
            for (const auto& row : section.rows)
                if (row.line.id == id) return row;
        throw std::logic_error("no row " + id);
    }
    // Measures `line` and answers its probe with `milliseconds`, or fails it.
    void measured(const NodeEndpoint& node, std::optional<double> milliseconds) {
        rig.run(store->measure(node, DirectNodeProbe::Path{}));
        auto& measurement = rig.probes.measurements.back();
        if (milliseconds) {
            measurement.answer.resume(*milliseconds);
        } else {
            measurement.answer.fail(std::runtime_error("unreachable"));
        }
        rig.settle();
    }
};

}  // namespace

TEST(RoutesTab, ListsNoNoticeEntriesAndGroupsDedicatedFirstAndUngroupedLast) {
    RoutesBench b;
    b.inspector.publishEndpoints({
        named("n1", "通知", "0.0.0.0"), grouped("a", "东京 1", "jp", "日本"), named("n2", "公告", "127.0.0.1"),
        grouped("u1", "无组", std::nullopt, std::nullopt),
        grouped("b", "东京 2", "jp", "日本线路"),  // the same id under another name: the first name titles it
        grouped("s", "空格组", "   ", "空格"),     // an id of spaces only is no group
        grouped("c", "首尔", "kr", " "),           // a named group whose name is blank
        named("n3", "维护", "maint.invalid"),
        grouped("d", "独享 1", "jp", "日本", "DEDICATED"),  // dedicated lines come last in the catalogue
        grouped("e", "独享 2", std::nullopt, std::nullopt, "DEDICATED"),
        grouped("f", "小写", std::nullopt, std::nullopt, "dedicated"),  // the kind is compared exactly
    });
    EXPECT_EQ(b.ids(), (std::vector<std::string>{"a", "u1", "b", "s", "c", "d", "e", "f"}));
    EXPECT_EQ(b.sections(), (std::vector<std::string>{"独享节点!:d,e", "日本:a,b", "未命名分组:c", "其他节点:u1,s,f"}));
    auto content = b.routes.content();
    EXPECT_EQ(content.sections[1].count, "2 条");
    // Dividers inside collapsible groups only, after every row but the group's last.
    EXPECT_FALSE(b.row("d").divider);
    EXPECT_TRUE(b.row("a").divider);
    EXPECT_FALSE(b.row("b").divider);
    // Measure-all takes the visible lines only.
    b.routes.measureAll();
    b.rig.settle();
    b.rig.probes.paths.front().resume(DirectNodeProbe::Path{});
    b.rig.settle();
    std::vector<std::string> measured;
    for (const auto& m : b.rig.probes.measurements)
        measured.push_back(m.line.id);
    EXPECT_EQ(measured, (std::vector<std::string>{"a", "u1", "b"}));
}

TEST(RoutesTab, SearchFoldsCaseOnNamesAndGroupTitlesUntrimmedAndFavouritesNarrowIt) {
    RoutesBench b;
    b.inspector.publishEndpoints({grouped("a", "HK Premium", "asia", "亚洲"),
                                  grouped("b", "东京 Αθήνας", "asia", "亚洲"),
                                  grouped("c", "Frankfurt", "eu", "Europe West"), named("d", "Seoul")});
    struct Case {
        std::string search;
        bool favorites;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"", false, {"a", "b", "c", "d"}},
        {"hk", false, {"a"}},      // lower case finds upper case
        {"ΑΘΉΝΑΣ", false, {"b"}},  // folding, not lower case: the final ς and Σ both fold to σ
        {"europe", false, {"c"}},  // a group's title lists the whole group
        {"亚洲", false, {"a", "b"}},
        {" ", false, {"a", "b", "c"}},  // spaces are kept: only names or titles with a space
        {"  ", false, {}},
        {"nothing", false, {}},
        {"", true, {"c"}},
        {"hk", true, {}},
    };
    b.store->favorite(b.store->endpoints()[2]);
    for (const auto& c : cases) {
        b.routes.setSearch(QString::fromStdString(c.search));
        b.routes.setOnlyFavorites(c.favorites);
        EXPECT_EQ(b.ids(), c.ids) << "search \"" << c.search << "\" favourites " << c.favorites;
        auto content = b.routes.content();
        EXPECT_EQ(content.empty, c.ids.empty());
        EXPECT_EQ(content.sections.empty(), c.ids.empty());
    }
    EXPECT_EQ(b.routes.content().favoritesLabel, "显示全部线路");
    b.routes.setOnlyFavorites(false);
    b.routes.setSearch("");
    EXPECT_EQ(b.routes.content().favoritesLabel, "只看收藏");
    EXPECT_EQ(b.row("c").favoriteLabel, "取消收藏 Frankfurt");
    EXPECT_EQ(b.row("a").favoriteLabel, "收藏 HK Premium");
}

TEST(RoutesTab, LatencyTextAndColourFollowTheRoundedValue) {
    RoutesBench b;
    struct Case {
        std::optional<double> ms;  // none: the probe failed
        std::string text;
        LatencyTone tone;
    };
    const std::vector<Case> cases{
        {87.5, "88 ms", LatencyTone::green},   {500, "500 ms", LatencyTone::green},
        {500.4, "500 ms", LatencyTone::green}, {500.5, "501 ms", LatencyTone::amber},
        {1000, "1000 ms", LatencyTone::amber}, {1000.4, "1000 ms", LatencyTone::amber},
        {1001, "1001 ms", LatencyTone::red},   {std::nullopt, "超时 / 不可用", LatencyTone::red},
    };
    std::vector<NodeEndpoint> lines;
    for (std::size_t i = 0; i < cases.size(); ++i)
        lines.push_back(named("l" + std::to_string(i), "线路 " + std::to_string(i)));
    lines.push_back(named("never", "未测"));
    b.inspector.publishEndpoints(lines);
    EXPECT_EQ(b.row("never").latency, "未测速");
    EXPECT_EQ(b.row("never").tone, LatencyTone::secondary);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        b.measured(lines[i], cases[i].ms);
        EXPECT_EQ(b.row(lines[i].id).latency, cases[i].text) << i;
        EXPECT_EQ(b.row(lines[i].id).tone, cases[i].tone) << cases[i].text;
    }
    // A failed line measured again reads "测速中…" in the secondary colour, as does a measured one.
    b.rig.run(b.store->measure(lines[cases.size() - 1], DirectNodeProbe::Path{}));  // the failed one
    b.rig.run(b.store->measure(lines[0], DirectNodeProbe::Path{}));
    for (const auto* id : {"l7", "l0"}) {
        EXPECT_EQ(b.row(id).latency, "测速中…");
        EXPECT_EQ(b.row(id).tone, LatencyTone::secondary);
    }
    EXPECT_EQ(toneName(LatencyTone::amber), "amber");
}

TEST(RoutesTab, ProbesDisableTheirButtonsMeasureAllAndAFourthProbeIsRefused) {
    RoutesBench b;
    b.inspector.publishEndpoints({named("a", "A"), named("b", "B"), named("c", "C"), named("d", "D")});
    EXPECT_TRUE(b.routes.content().measureAllEnabled);
    for (const auto* id : {"a", "b", "c"})
        b.routes.measure(id);
    b.rig.settle();
    for (auto& path : b.rig.probes.paths)
        path.resume(DirectNodeProbe::Path{});
    b.rig.settle();
    ASSERT_EQ(b.rig.probes.waiting(), 3u);
    EXPECT_FALSE(b.routes.content().measureAllEnabled);
    EXPECT_FALSE(b.row("a").measureEnabled);
    EXPECT_TRUE(b.row("d").measureEnabled);  // enabled, and the store refuses it
    EXPECT_EQ(b.row("a").measureLabel, "测量 A 延迟");
    b.routes.measure("d");
    b.rig.settle();
    EXPECT_EQ(b.rig.probes.paths.size(), 3u);
    EXPECT_EQ(b.rig.probes.waiting(), 3u);
    EXPECT_NE(b.row("d").latency, "测速中…");
    for (auto& m : b.rig.probes.measurements)
        m.answer.resume(40);
    b.rig.settle();
    EXPECT_TRUE(b.routes.content().measureAllEnabled);

    // The update button follows busy; the measure buttons follow measure-all.
    b.inspector.setBusy(true);
    EXPECT_FALSE(b.routes.content().updateEnabled);
    b.inspector.setBusy(false);
    EXPECT_TRUE(b.routes.content().updateEnabled);
    b.routes.measureAll();
    b.rig.settle();
    EXPECT_TRUE(b.routes.content().measuringAll);
    EXPECT_FALSE(b.routes.content().measureAllEnabled);
    EXPECT_FALSE(b.row("d").measureEnabled);
}

TEST(RoutesTab, FoldedGroupsSurviveAFilterThatHidesThemAndTheFirstLineCarriesTheMarkWithoutASelection) {
    RoutesBench b;
    b.inspector.publishEndpoints({named("n", "通知", "x.invalid"), grouped("a", "东京", "jp", "日本"),
                                  grouped("b", "首尔", "kr", "韩国"),
                                  grouped("d", "独享", std::nullopt, std::nullopt, "DEDICATED")});
    EXPECT_TRUE(b.row("a").selected);  // the first line that is not a notice
    EXPECT_FALSE(b.row("b").selected);
    b.routes.toggleGroup("group:jp");
    b.routes.toggleGroup("dedicated");  // not collapsible: stays expanded
    auto content = b.routes.content();
    EXPECT_FALSE(content.sections[1].expanded);
    EXPECT_TRUE(content.sections[0].expanded);
    b.routes.setSearch("首尔");
    ASSERT_EQ(b.routes.content().sections.size(), 1u);
    b.routes.setSearch("");
    EXPECT_FALSE(b.routes.content().sections[1].expanded);
    b.routes.toggleGroup("group:jp");
    EXPECT_TRUE(b.routes.content().sections[1].expanded);

    b.store->setSelection("b");
    EXPECT_TRUE(b.row("b").selected);
    EXPECT_FALSE(b.row("a").selected);
}

TEST(RoutesTab, AClickShowsTheConnectionTabFirstAndTheLastSyncReadsInTheLocalShortTime) {
    RoutesBench b;
    b.inspector.publishEndpoints({named("a", "东京")});
    std::vector<int> tabs;
    QObject::connect(&b.routes, &RoutesViewModel::tabRequested, [&](int index) { tabs.push_back(index); });
    b.inspector.setBusy(true);  // the store does nothing while busy; the tab switches all the same
    b.routes.choose("a");
    b.rig.settle();
    EXPECT_EQ(tabs, std::vector<int>{0});
    EXPECT_FALSE(b.routes.content().lastSync);
    // 2026-03-10T15:04:00Z is 11:04 in New York (TZ of the test), before the change to summer time.
    b.inspector.publishLastSync(Date::fromUnixSeconds(1'773'155'040));
    EXPECT_EQ(b.routes.content().lastSync.value_or(""), "上次同步 11:04");
}
