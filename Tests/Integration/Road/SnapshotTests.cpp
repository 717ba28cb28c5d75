// The road's snapshots and their comparison on real `ip -j` dumps of a namespace that the test changes, and on
// the files the core changes: what stays equal on its own, and that a change is named by its diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Road/Snapshot.hpp"

namespace tovek::road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string diffOf(const std::vector<Difference>& differences, const std::string& kind) {
    for (const auto& difference : differences) {
        if (difference.what == kind) return difference.diff;
    }
    return "";
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class RoadSnapshot : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        ns = &run->addNamespace("snap");
        peer = &run->addNamespace("peer");
        run->connect(*ns, *peer);
        ns->addAddress("eth0", "10.9.0.2/24");
        ns->addAddress("eth0", "fd00:9::2/64");
        ns->addRoute("default", "eth0", "10.9.0.1");
        // The link-local address is no longer tentative once duplicate detection is done: wait for that first.
        ASSERT_TRUE(netns::eventually([&] { return ns->ip({"addr"}).find("tentative") == std::string::npos; }));
        folder = fs::temp_directory_path() / ("tovek-road-snapshot-" + std::to_string(::getpid()));
        fs::create_directories(folder / "journal");
        write(folder / "resolv.conf", "nameserver 10.53.0.53\n");
        files = {.resolvConf = (folder / "resolv.conf").string(),
                 .proxyStore = (folder / "proxy").string(),
                 .journalRoot = (folder / "journal").string(),
                 .desktopProxy = [this] {
                     if (desktopUnreadable) throw netns::HarnessError("`gsettings get` exited with 1");
                     return desktop;
                 }};
    }
    void TearDown() override {
        fs::remove_all(folder);
        NetnsTest::TearDown();
    }
    Snapshot read() const { return Snapshot::read(ns->name(), files); }

    netns::Namespace* ns = nullptr;
    netns::Namespace* peer = nullptr;
    fs::path folder;
    SnapshotFiles files;
    // What the desktop reader gives, as SessionBus::proxyLines would.
    std::vector<std::string> desktop{"http.host 'proxy.road.example'", "http.port 3128", "mode 'auto'"};
    bool desktopUnreadable = false;
};

// Lifetimes that count down and the kernel's order of routes are no change; a stray route, a lost address, a
// changed file and a changed desktop value are, each named in its kind's diff.
TEST_F(RoadSnapshot, NamesWhatChangedAndNothingElse) {
    // An address whose lifetimes count down by themselves.
    ns->ip({"addr", "add", "10.9.1.2/24", "dev", "eth0", "valid_lft", "600", "preferred_lft", "300"});
    const Snapshot before = read();
    ASSERT_FALSE(before.parts.at("routes IPv4").empty());
    ASSERT_FALSE(before.parts.at("addresses").empty());
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(compare(before, read()).empty());

    // The core makes its folders and lock file on first use: an empty store and a lock are as none.
    fs::create_directories(folder / "proxy");
    write(folder / "journal" / "network.lock", "");
    write(folder / "proxy" / ".lock", "");
    EXPECT_TRUE(compare(before, read()).empty());

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        std::vector<std::string> kinds;  // the kinds that differ, the first naming the change
        std::string named;               // in a line of the first kind's diff marked `mark`
        char mark;
    };
    const std::vector<Case> cases{
        {"a stray IPv4 route",
         [&] { ns->addRoute("198.51.100.0/24", "eth0", "10.9.0.1"); },
         [&] {
             ns->ip({"route", "del", "198.51.100.0/24"});
         },
         {"routes IPv4"},
         "198.51.100.0/24",
         '+'},
        {"a stray IPv6 route in another table",
         [&] {
             ns->ip({"-6", "route", "add", "2001:db8:77::/48", "dev", "eth0", "table", "7"});
         },
         [&] {
             ns->ip({"-6", "route", "del", "2001:db8:77::/48", "dev", "eth0", "table", "7"});
         },
         {"routes IPv6"},
         "2001:db8:77::",
         '+'},
        {"a stray IPv6 rule",
         [&] {
             ns->ip({"-6", "rule", "add", "priority", "7477", "from", "fd42:7476::1", "prohibit"});
         },
         [&] {
             ns->ip({"-6", "rule", "del", "priority", "7477", "from", "fd42:7476::1", "prohibit"});
         },
         {"rules IPv6"},
         "fd42:7476::1",
         '+'},
        {"a stray IPv4 rule",
         [&] {
             ns->ip({"-4", "rule", "add", "priority", "7476", "from", "198.18.0.1", "table", "7"});
         },
         [&] {
             ns->ip({"-4", "rule", "del", "priority", "7476", "from", "198.18.0.1", "table", "7"});
         },
         {"rules IPv4"},
         "198.18.0.1",
         '+'},
        {"a lost address",
         [&] {
             ns->ip({"addr", "del", "fd00:9::2/64", "dev", "eth0"});
         },
         [&] { ns->addAddress("eth0", "fd00:9::2/64"); },
         {"addresses", "routes IPv6"},
         "fd00:9::2",
         '-'},
        {"resolv.conf without its last newline",
         [&] { write(folder / "resolv.conf", "nameserver 10.53.0.53"); },
         [&] { write(folder / "resolv.conf", "nameserver 10.53.0.53\n"); },
         {"resolv.conf"},
         "(no newline at the end)",
         '+'},
        {"a file left in the proxy store",
         [&] { write(folder / "proxy" / "desktop-mirror.json", "{\"on\":1}\n"); },
         [&] { fs::remove(folder / "proxy" / "desktop-mirror.json"); },
         {"proxy store"},
         "desktop-mirror.json: {\"on\":1}",
         '+'},
        {"a desktop value left at the local proxy",
         [&] { desktop[1] = "http.port 8081"; },
         [&] { desktop[1] = "http.port 3128"; },
         {"desktop proxy"},
         "http.port 8081",
         '+'},
        {"a desktop that cannot be read",
         [&] { desktopUnreadable = true; },
         [&] { desktopUnreadable = false; },
         {"desktop proxy"},
         "(unreadable: `gsettings get` exited with 1)",
         '+'},
        {"a journal left",
         [&] { write(folder / "journal" / "0F1E.json", "{}"); },
         [&] { fs::remove(folder / "journal" / "0F1E.json"); },
         {"journal root"},
         "0F1E.json",
         '+'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto differences = compare(before, read());
        std::vector<std::string> kinds;
        for (const auto& difference : differences)
            kinds.push_back(difference.what);
        std::sort(kinds.begin(), kinds.end());
        std::vector<std::string> expected = c.kinds;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kinds, expected);
        const std::string diff = diffOf(differences, c.kinds.front());
        bool named = false;
        std::istringstream lines(diff);
        for (std::string line; std::getline(lines, line);) {
            named =
                named || (line.starts_with(std::string(1, c.mark) + " ") && line.find(c.named) != std::string::npos);
        }
        EXPECT_TRUE(named) << diff;
        c.undo();
        EXPECT_TRUE(compare(before, read()).empty());
    }
}

TEST(RoadLineDiff, MarksEachSideWithContextAroundEachChange) {
    struct Case {
        std::vector<std::string> before, after;
        std::string diff;
    };
    const std::vector<Case> cases{
        {{"a", "b", "c"}, {"a", "b", "c"}, ""},
        {{}, {"x"}, "+ x\n"},
        {{"a", "b", "c", "d", "e", "f", "g", "h"}, {"a", "b", "c", "d", "e", "f", "g", "X"}, "  f\n  g\n- h\n+ X\n"},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9"},
         {"0", "1", "2", "3", "4", "5", "6", "7", "8"},
         "+ 0\n  1\n  2\n  ...\n  7\n  8\n- 9\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lineDiff(c.before, c.after), c.diff);
}

// Long reads are compared without a table of their product's size (which ran out of memory): one changed line
// is named with its context, and two changes near both ends are both named.
TEST(RoadLineDiff, LongReadsAreNamedWithoutRunningOutOfMemory) {
    std::vector<std::string> before;
    for (int i = 0; i < 200000; ++i)
        before.push_back("line " + std::to_string(i));
    auto middle = before;
    middle[100000] = "changed";
    EXPECT_EQ(lineDiff(before, middle),
              "  line 99998\n  line 99999\n- line 100000\n+ changed\n  line 100001\n"
              "  line 100002\n");
    auto ends = before;
    ends[3] = "first change";
    ends[199996] = "second change";
    const auto differences = compare({.parts = {{"routes IPv4", before}}}, {.parts = {{"routes IPv4", ends}}});
    ASSERT_EQ(differences.size(), 1u);
    const std::string& diff = differences[0].diff;
    for (const char* named : {"- line 3\n", "+ first change\n", "- line 199996\n", "+ second change\n"}) {
        EXPECT_NE(diff.find(named), std::string::npos) << named;
    }
    EXPECT_EQ(diff.substr(0, 20), "  line 1\n  line 2\n- ");
}

}  // namespace
}  // namespace tovek::road
