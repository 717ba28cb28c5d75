// The system readers the self-check adds: the path watch's digest of a netlink dump and the reader of the core's
// "desktop-mirror.json".

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"

namespace tovek {
namespace {

using platform::net::NetlinkSnapshot;
namespace ip = boost::asio::ip;

NetlinkSnapshot macNetwork() {
    NetlinkSnapshot snapshot;
    snapshot.links = {{1, "lo", 772, IFF_UP | IFF_LOOPBACK, "", "", 0}, {2, "eth0", 1, IFF_UP, "veth", "", 0}};
    snapshot.addresses = {{1, ip::make_address("127.0.0.1"), 8, 254, 0}, {2, ip::make_address("10.0.0.2"), 24, 0, 0}};
    snapshot.routes = {{AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 100, {2}, ip::make_address("10.0.0.1")}};
    return snapshot;
}

// Each row makes one edit and states separately whether the digest and the fingerprint may move.
// The digest has to notice a new interface that is up, yet stay still for edits that leave the
// usable paths alone.
TEST(PathDigest, ChangesForAnInterfaceBesideThePrimaryOrASecondAddressWhereTheFingerprintDoesNot) {
    const NetlinkSnapshot base = macNetwork();
    const std::string digest = PhysicalNetworkFingerprint::pathDigest(base);
    struct Row {
        const char* name;
        std::function<void(NetlinkSnapshot&)> change;
        bool digestChanges;
        bool fingerprintChanges;
    };
    for (const Row& row : std::vector<Row>{
             {"a bridge set up",
              [](NetlinkSnapshot& s) {
                  s.links.push_back({3, "br0", 1, IFF_UP, "bridge", "", 0});
              },
              true, false},
             {"a bridge added but down",
              [](NetlinkSnapshot& s) {
                  // The same link as the row above with flags 0: without IFF_UP it must not count.
                  s.links.push_back({3, "br0", 1, 0, "bridge", "", 0});
              },
              false, false},
             {"a second address on eth0",
              [](NetlinkSnapshot& s) {
                  s.addresses.push_back({2, ip::make_address("10.0.0.9"), 24, 0, 0});
              },
              true, true},
             {"an address of a down link",
              [](NetlinkSnapshot& s) {
                  // The link is added along with its address, so the address has an owner and is
                  // left out only because that owner is down.
                  s.links.push_back({3, "br0", 1, 0, "bridge", "", 0});
                  s.addresses.push_back({3, ip::make_address("10.9.0.1"), 24, 0, 0});
              },
              false, false},
             {"the default route gone", [](NetlinkSnapshot& s) { s.routes.clear(); }, true, true},
             {"a tunnel's split route",
              [](NetlinkSnapshot& s) {
                  // Prefix length 1 covers half the address space, so this is not a default route
                  // (length 0) and neither value may move.
                  s.routes.push_back({AF_INET, 1, RT_TABLE_MAIN, RTN_UNICAST, 0, {2}, std::nullopt});
              },
              false, false},
             {"the address's flags (its lifetime renewed)", [](NetlinkSnapshot& s) { s.addresses[1].flags = 0x80; },
              false, false},
             {"the same dump in another order", [](NetlinkSnapshot& s) { std::swap(s.links[0], s.links[1]); }, false,
              false},
         }) {
        SCOPED_TRACE(row.name);
        // A fresh copy per row keeps one edit from leaking into the next.
        NetlinkSnapshot changed = base;
        row.change(changed);
        // Comparing the inequality with the expected flag checks both directions: a missed change
        // fails, and so does a needless one.
        EXPECT_EQ(PhysicalNetworkFingerprint::pathDigest(changed) != digest, row.digestChanges);
        EXPECT_EQ(PhysicalNetworkFingerprint::of(changed) != PhysicalNetworkFingerprint::of(base),
                  row.fingerprintChanges);
    }
}

// Writes through the preferences object and reads back through the static reader, so the file on
// disk is the only link between the two.
TEST(MirrorStatus, ReadsWhatTheCoreWroteAndNothingFromAMissingOrBrokenFile) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto store = std::filesystem::temp_directory_path() / ("tv-mirror-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store);
    SystemProxyPreferences preferences(store);
    DesktopMirrorRecord skipped;
    skipped.uid = 1001;
    skipped.state = "skipped";
    skipped.reason = "DESKTOP_SESSION_BUS_MISSING";
    preferences.mirrorStatus("SERVICE-1", skipped);
    EXPECT_EQ(SystemProxyPreferences::readMirrorStatus(store),
              (DesktopMirrorStatus{"SERVICE-1", 1001, "skipped", "DESKTOP_SESSION_BUS_MISSING"}));
    // No reason is set here, so the second write must also clear the reason left by the first.
    DesktopMirrorRecord mirrored;
    mirrored.uid = 1001;
    mirrored.state = "mirrored";
    preferences.mirrorStatus("SERVICE-1", mirrored);
    EXPECT_EQ(SystemProxyPreferences::readMirrorStatus(store),
              (DesktopMirrorStatus{"SERVICE-1", 1001, "mirrored", std::nullopt}));
    // In turn: an array instead of an object, an object without the uid, cut-off JSON and an empty
    // file.
    for (const char* text : {"[]", "{\"serviceID\":\"S\",\"state\":\"mirrored\"}", "{", ""}) {
        // Opening the stream truncates the old text, and the temporary closes at the end of the
        // statement, before the read.
        std::ofstream(store / "desktop-mirror.json") << text;
        EXPECT_EQ(SystemProxyPreferences::readMirrorStatus(store), std::nullopt) << text;
    }
    // The file has to go first, since create_symlink throws when the name is taken.
    std::filesystem::remove(store / "desktop-mirror.json");
    std::filesystem::create_symlink("/etc/hostname", store / "desktop-mirror.json");
    EXPECT_EQ(SystemProxyPreferences::readMirrorStatus(store), std::nullopt);
    // Passing no record is the writer's way to say there is no status; the reader must then return
    // nothing.
    preferences.mirrorStatus("SERVICE-1", std::nullopt);
    EXPECT_EQ(SystemProxyPreferences::readMirrorStatus(store), std::nullopt);
    std::filesystem::remove_all(store);
}

}  // namespace
}  // namespace tovek
