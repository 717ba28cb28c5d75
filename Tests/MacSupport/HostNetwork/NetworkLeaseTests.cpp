// The lease's common logic against the fake host network: journal-first order, the rollback after a failure at
// any step, and the restore decisions.

#include <gtest/gtest.h>

#include <map>

#include "FakeHostNetwork.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Runtime/Runtime.hpp"

using tovek::LeaseRecord;
using tovek::MacError;
using tovek::NetworkLease;
using tovek::PeerBypassRoute;
using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::PublicResolvers;
using tovek::ScopedPhysicalRoute;
using tovek::fixtures::FakeHostNetwork;
using tovek::fixtures::macErrorCode;

namespace {

// The reference is shared by the paths, the expected peer routes and the record checks below, so
// they are built with the same interface pattern.
const auto& darwin = PhysicalInterfacePattern::darwin();

// Proxy settings kept in memory.
struct MemoryProxyPreferences final : tovek::ProxyPreferences {
    std::map<std::string, tovek::Bytes> settings;
    // A blank record is enough here, because the tests that use a plain Host never call
    // captureProxy. ProxyHost's Preferences returns a real service identifier and the stored bytes
    // instead.
    tovek::ProxyPreferencesRecord snapshot(const PhysicalPath&) override { return {}; }
    std::optional<tovek::Bytes> read(const std::string& id) override {
        auto found = settings.find(id);
        return found == settings.end() ? std::nullopt : std::optional(found->second);
    }
    // Writing nullopt erases the entry, so a later read gives nullopt as if the service had never
    // been configured. That lets a test compare the whole map with a copy taken before the
    // takeover.
    void write(const std::string& id, const std::optional<tovek::Bytes>& configuration) override {
        if (configuration)
            settings[id] = *configuration;
        else
            settings.erase(id);
    }
};

// A host on en0 (IPv4 only) with one DNS server, its connected subnet served on-link, two line peers.
struct Host {
    FakeHostNetwork host;
    MemoryProxyPreferences proxies;
    std::vector<std::optional<LeaseRecord>> journal;  // every save, in order
    // Entry i belongs to journal[i]. A save made to fail adds to the journal but not here, so the
    // two lists may be read side by side only when failSave is 0.
    std::vector<std::size_t> savedAfterCalls;         // how many host calls had been made at each save
    int failSave = 0;                                 // the save of this number (1 = the first) throws
    // The lease holds on to the host, the proxies and this object, so it is declared after them
    // and a Host must not be copied as a whole. A test that needs the same machine again copies
    // the fake network member instead.
    NetworkLease lease{host, proxies, [this](const std::optional<LeaseRecord>& record) {
                           // The journal's size plus one is the number of the save in progress, so
                           // 0 matches none. With failSave 3, two entries are present and 2 + 1
                           // matches. The blank entry pushed next makes the following save number
                           // 4, which lets the rollback's own saves succeed.
                           if (static_cast<int>(journal.size()) + 1 == failSave) {
                               journal.emplace_back();  // counted, not kept
                               throw MacError::system("JOURNAL_WRITE");
                           }
                           journal.push_back(record);
                           savedAfterCalls.push_back(host.calls.size());
                       }};
    // The IPv4 default leaves through en0 and there is no IPv6 default. Peers with an IPv6 address
    // therefore have no physical way out in these tests.
    PhysicalPath path{"en0", "Wi-Fi", PhysicalPath::Defaults{"en0", std::nullopt}, darwin};

    Host() {
        host.dnsServers["Wi-Fi"] = {"192.168.1.1"};
        host.gatewaysIPv4["en0"] = "192.168.1.1";
        host.subnets["en0"] = "192.168.1.0/24";
        host.lookups["203.0.113.9"] = {"en0", "192.168.1.1"};
        host.lookups["203.0.113.10"] = {"en0", "192.168.1.1"};
    }

    // One peer is passed twice on purpose: the capture must make one route for it, so two peer
    // routes come out of three addresses.
    void capture(bool splitDNS = true) {
        lease.capture("utun4", path, 1500, splitDNS, {"203.0.113.10", "203.0.113.9", "203.0.113.9"});
    }
};

// The changes a capture makes, as the fake names them.
std::vector<std::string> changesOf(const std::vector<std::string>& calls) {
    // Reads, plans and deletions are left out, because their names start with none of the four
    // prefixes. What remains is the list of steps that the failure test below breaks one at a
    // time.
    std::vector<std::string> changes;
    for (const auto& call : calls) {
        for (const char* kind : {"add", "address", "enableIPv6", "writeDNS"}) {
            if (call.starts_with(kind)) {
                changes.push_back(call);
                // An "addressIPv4" call matches both "add" and "address", so without the break it
                // would be listed twice.
                break;
            }
        }
    }
    return changes;
}

}  // namespace

TEST(NetworkLease, CaptureJournalsEachChangeBeforeMakingIt) {
    Host h;
    h.capture();
    EXPECT_EQ(changesOf(h.host.calls),
              (std::vector<std::string>{"enableIPv6", "addPeerRoute 203.0.113.10", "addPeerRoute 203.0.113.9",
                                        "addScopedRoute 0.0.0.0/1", "addScopedRoute 128.0.0.0/1", "addressIPv4",
                                        "addressIPv6 fd42:7476::1", "addressIPv6 64:ff9b:1:7476::c612:1",
                                        "addTunnelSourceGuard 198.18.0.1", "addTunnelSourceGuard fd42:7476::1",
                                        "addTunnelSourceGuard 64:ff9b:1:7476::c612:1", "addSplitRoute 0.0.0.0/1",
                                        "addSplitRoute 128.0.0.0/1", "addSplitRoute ::/1", "addSplitRoute 8000::/1",
                                        "writeDNS"}));
    // The subnet is served on-link: not added, not recorded.
    auto record = *h.lease.record();
    EXPECT_EQ(record.physicalScopeRoutes->size(), 2u);
    // Three addresses were given, and the repeated one counts once.
    EXPECT_EQ(record.peerRoutes->size(), 2u);
    EXPECT_EQ(record.routes.size(), 4u);
    EXPECT_TRUE(record.dnsPending);
    EXPECT_EQ(record.previousDNS, std::vector<std::string>{"192.168.1.1"});
    // With split DNS on, the servers assigned are the lease's own list. TheDNSSnapshot covers the
    // other choice, a single public resolver.
    EXPECT_EQ(record.assignedDNS, NetworkLease::dns());
    EXPECT_EQ(h.host.dnsServers["Wi-Fi"], NetworkLease::dns());
    EXPECT_EQ(h.host.advertisements, 1);
    EXPECT_EQ(h.journal.back(), record);

    // Every change was covered by a save made before it: the journal as saved just before the second split route
    // lists the first two with DNS not yet pending, and dnsPending was saved before the DNS change.
    const auto saveBefore = [&](const std::string& change) {
        // The position of the change in the call list is also the number of calls made before it,
        // which is the unit savedAfterCalls uses. The text must match the fake's wording exactly.
        const auto at = std::find(h.host.calls.begin(), h.host.calls.end(), change) - h.host.calls.begin();
        std::optional<LeaseRecord> last;
        for (std::size_t i = 0; i < h.journal.size(); ++i) {
            // A save made after 3 calls precedes the call at index 3, hence "less than or equal".
            // Later matches overwrite earlier ones, so the newest save before the change is
            // returned.
            if (h.savedAfterCalls[i] <= static_cast<std::size_t>(at)) last = h.journal[i];
        }
        return last;
    };
    auto beforeSecond = saveBefore("addSplitRoute 128.0.0.0/1");
    EXPECT_EQ(beforeSecond->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_FALSE(beforeSecond->dnsPending);
    EXPECT_TRUE(saveBefore("writeDNS")->dnsPending);
    // The peer about to be added is already the last one in the saved list. If the process died
    // between the save and the change, the journal would name one route too many rather than one
    // too few.
    EXPECT_EQ(saveBefore("addPeerRoute 203.0.113.9")->peerRoutes->back().address, "203.0.113.9");
    EXPECT_EQ(saveBefore("addTunnelSourceGuard fd42:7476::1")->sourceGuards,
              (std::vector<std::string>{"198.18.0.1", "fd42:7476::1"}));
    // At the last guard no split route has been recorded yet, so the guards are complete before
    // traffic is drawn into the tunnel.
    EXPECT_TRUE(saveBefore("addTunnelSourceGuard 64:ff9b:1:7476::c612:1")->routes.empty());

    // The guards go last, once nothing routes into the tunnel.
    h.host.calls.clear();
    // With nullopt the lease restores from the record it holds in memory. The true asks it to
    // remove the split routes as well; RestoreFromARecordLeavesTheSplitRoutesToTheDeadCore shows
    // what false does.
    h.lease.restore(std::nullopt, true);
    const auto firstGuard = std::find_if(h.host.calls.begin(), h.host.calls.end(), [](const std::string& call) {
        return call.starts_with("deleteTunnelSourceGuard");
    });
    ASSERT_NE(firstGuard, h.host.calls.end());
    // From the first guard deletion on, other calls may still follow, but a deletion of any other
    // kind fails the test.
    for (auto call = firstGuard; call != h.host.calls.end(); ++call) {
        EXPECT_FALSE(call->starts_with("delete") && !call->starts_with("deleteTunnelSourceGuard")) << *call;
    }
    EXPECT_EQ(std::count_if(h.host.calls.begin(), h.host.calls.end(),
                            [](const std::string& call) { return call.starts_with("deleteTunnelSourceGuard"); }),
              3);
    EXPECT_EQ(h.lease.record(), std::nullopt);
    // Saving nullopt is how a finished restore clears the journal, so a later start finds nothing
    // to undo.
    EXPECT_EQ(h.journal.back(), std::nullopt);
    Host untouched;
    // The comparison is with a host on which no capture ran, so a leftover route, address or
    // server list that hostState reports would show up here.
    EXPECT_EQ(h.host.hostState(), untouched.host.hostState());
}

TEST(NetworkLease, AFailureAtAnyStepIsRolledBack) {
    Host reference;
    reference.capture();
    // The steps come from a capture that worked, so a change added to the capture is tested here
    // without a list to maintain, as long as its name starts with one of the prefixes in
    // changesOf.
    const auto changes = changesOf(reference.host.calls);
    for (const auto& change : changes) {
        // A step can go wrong in two ways: the call throws, as on a timeout, or it runs and
        // reports a failing exit status. Both must end in the same rollback.
        for (const bool thrown : {false, true}) {
            Host h;
            const auto before = h.host.hostState();
            if (thrown) {
                // The hook compares the full call text, so the deletions and reads that the
                // rollback makes still go through.
                h.host.before = [&](const std::string& call) {
                    if (call == change) throw MacError::timeout();
                };
            } else {
                // The 1 is the exit status the fake reports, and it returns as the ending of codes
                // such as NETWORK_CONFIGURATION_ROUTE_EXIT_1.
                h.host.failing[change] = 1;
            }
            const auto code = macErrorCode([&] { h.capture(); });
            EXPECT_NE(code, "none") << change;
            if (change == "enableIPv6") {
                // Before anything is journaled: nothing to roll back.
                EXPECT_TRUE(h.journal.empty()) << change;
            } else {
                EXPECT_EQ(h.lease.record(), std::nullopt) << change << " " << code;
                // ASSERT stops the test here, since calling back() on an empty journal is
                // undefined.
                ASSERT_FALSE(h.journal.empty());
                EXPECT_EQ(h.journal.back(), std::nullopt) << change;
            }
            // For a step late in the list, such as writeDNS, this means that the routes, addresses
            // and guards made before it were all undone.
            EXPECT_EQ(h.host.hostState(), before) << change << (thrown ? " thrown" : " failed");
            // A thrown timeout must reach the caller unchanged. The rollback runs in between and
            // must not replace the code with one of its own.
            std::string expected = "TIMEOUT";
            if (!thrown) {
                // Commands that fail are named after the tool and its exit status, while peer and
                // scoped routes have codes of their own without a number. Each change matches
                // exactly one prefix, so the loop below needs no break.
                const std::pair<const char*, const char*> codes[] = {
                    {"addSplitRoute", "NETWORK_CONFIGURATION_ROUTE_EXIT_1"},
                    {"addTunnelSourceGuard", "NETWORK_CONFIGURATION_ROUTE_EXIT_1"},
                    {"address", "NETWORK_CONFIGURATION_IFCONFIG_EXIT_1"},
                    {"enableIPv6", "NETWORK_CONFIGURATION_IFCONFIG_EXIT_1"},
                    {"writeDNS", "NETWORK_CONFIGURATION_NETWORKSETUP_EXIT_1"},
                    {"addPeerRoute", "PEER_ROUTE_ADD"},
                    {"addScopedRoute", "PHYSICAL_SCOPE_ADD_FAILED"},
                };
                for (const auto& [prefix, text] : codes) {
                    if (change.starts_with(prefix)) expected = text;
                }
            }
            EXPECT_EQ(code, expected) << change;
        }
    }
}

TEST(NetworkLease, AFailedSaveIsRolledBackButTheFirstChangesNothing) {
    Host reference;
    reference.capture();
    // Counting the saves of an undisturbed capture gives the range to break, so the loop follows
    // the capture if it starts to save more often.
    const int saves = static_cast<int>(reference.journal.size());
    for (int failing = 1; failing <= saves; ++failing) {
        Host h;
        const auto before = h.host.hostState();
        h.failSave = failing;
        // The caller sees the error of the save itself, not one from the rollback that followed
        // it.
        EXPECT_EQ(macErrorCode([&] { h.capture(); }), "JOURNAL_WRITE") << failing;
        EXPECT_EQ(h.host.hostState(), before) << failing;
        // The first save failing leaves the record in memory, for a restore to clear.
        EXPECT_EQ(h.lease.record().has_value(), failing == 1) << failing;
    }
}

TEST(NetworkLease, CaptureRefusals) {
    struct Case {
        std::string interface;
        int mtu;
        std::vector<std::string> peers;
        const char* code;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 257; ++i)
        many.push_back("10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200));
    // The first 256 addresses plus a copy of the first make 257 entries but 256 different peers,
    // which is exactly the limit.
    std::vector<std::string> limit(many.begin(), many.begin() + 256);
    limit.push_back(limit.front());  // a repeated address counts once
    // The MTU values sit just outside the accepted range of 1280 to 9000. A host name is refused
    // as a peer because a route needs a literal address, and the interface name that is too long
    // has a code of its own.
    const Case cases[] = {
        {"utun4", 1279, {}, "LEASE_STATE"},   {"utun4", 9001, {}, "LEASE_STATE"},
        {"utun4", 1500, many, "PEER_ROUTES"}, {"utun4", 1500, {"line.example"}, "PEER_ROUTES"},
        {"utun123456", 1500, {}, "LEASE"},
    };
    for (const auto& c : cases) {
        Host h;
        EXPECT_EQ(macErrorCode([&] { h.lease.capture(c.interface, h.path, c.mtu, true, c.peers); }), c.code)
            << c.interface << " " << c.mtu;
        // A refusal comes before the first save, so there is nothing to restore after it.
        EXPECT_TRUE(h.journal.empty());
    }
    // Both ends of the MTU range are accepted. The second capture on the same lease then fails,
    // because a lease holds one record at a time and a second one would lose track of the first
    // one's changes.
    for (int mtu : {1280, 9000}) {
        Host h;
        EXPECT_EQ(macErrorCode([&] { h.lease.capture("utun4", h.path, mtu, true, {}); }), "none") << mtu;
        EXPECT_EQ(macErrorCode([&] { h.lease.capture("utun4", h.path, mtu, true, {}); }), "LEASE_STATE");
    }
    Host accepted;
    // Each peer needs an answer to its route lookup, because its bypass route is built from the
    // gateway and interface found there.
    for (const auto& peer : limit)
        accepted.host.lookups[peer] = {"en0", "192.168.1.1"};
    EXPECT_EQ(macErrorCode([&] { accepted.lease.capture("utun4", accepted.path, 1500, true, limit); }), "none");
    EXPECT_EQ(accepted.lease.record()->peerRoutes->size(), 256u);
}

TEST(NetworkLease, TheDNSSnapshot) {
    Host failed;
    // If the current servers can't be read, there would be nothing to give back later, so the
    // capture stops instead of going on with an empty list.
    failed.host.dnsReadFailure = 4;
    EXPECT_EQ(macErrorCode([&] { failed.capture(); }), "DNS_SNAPSHOT");
    Host none;
    // No servers configured is a valid state, distinct from a failed read, and is recorded as an
    // empty list.
    none.host.dnsServers["Wi-Fi"] = {};
    none.capture(false);
    EXPECT_TRUE(none.lease.record()->previousDNS.empty());
    // Without split DNS a single public resolver is assigned, written in the form that
    // LeaseRecord::publicResolver gives.
    EXPECT_EQ(none.lease.record()->assignedDNS,
              std::vector<std::string>{LeaseRecord::publicResolver(PublicResolvers())});
    Host unreadable;
    // One entry that isn't an address spoils the whole answer. Keeping just the good one would
    // make a later restore hand back a list the user never had.
    unreadable.host.dnsServers["Wi-Fi"] = {"192.168.1.1", "There aren't any"};
    EXPECT_EQ(macErrorCode([&] { unreadable.capture(); }), "DNS_SNAPSHOT_FORMAT");
    EXPECT_TRUE(unreadable.journal.empty());
}

TEST(NetworkLease, WithoutIPv6TheTunnelIsIPv4Only) {
    Host h;
    // The host refuses IPv6 for the tunnel device, which is not an error: the capture goes on and
    // leaves out the IPv6 addresses, guards, halves and DNS server.
    h.host.ipv6 = false;
    h.capture();
    EXPECT_EQ(h.lease.record()->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(h.lease.record()->assignedDNS, std::vector<std::string>{"198.18.0.53"});
    for (const auto& call : h.host.calls)
        EXPECT_FALSE(call.starts_with("addressIPv6")) << call;
    EXPECT_EQ(h.lease.record()->sourceGuards, std::vector<std::string>{"198.18.0.1"});
    // The shorter record must still pass validation, so a lease without IPv6 is not mistaken for a
    // damaged one.
    EXPECT_EQ(macErrorCode([&] { h.lease.record()->validate(PublicResolvers(), darwin); }), "none");
}

TEST(NetworkLease, RestoreUndoesOnlyWhatIsStillOurs) {
    Host h;
    h.capture();
    // The user set DNS servers of their own; another tunnel took the IPv4 upper half over.
    h.host.dnsServers["Wi-Fi"] = {"9.9.9.9"};
    // The map leads from destination to device. The lease recorded this destination for utun4, so
    // finding utun9 there means the route now belongs to someone else.
    h.host.splitRoutes["128.0.0.0/1"] = "utun9";
    h.host.calls.clear();
    h.lease.restore(std::nullopt, true);
    EXPECT_EQ(h.host.dnsServers["Wi-Fi"], std::vector<std::string>{"9.9.9.9"});
    // Three of the four halves are gone, and the one that changed hands is neither deleted nor
    // turned back.
    EXPECT_EQ(h.host.splitRoutes, (std::map<std::string, std::string>{{"128.0.0.0/1", "utun9"}}));
    EXPECT_EQ(h.host.advertisements, 0);
    std::vector<std::string> deleted;
    for (const auto& call : h.host.calls) {
        if (call.starts_with("delete")) deleted.push_back(call);
    }
    // Last recorded first.
    EXPECT_EQ(deleted,
              (std::vector<std::string>{
                  "deleteSplitRoute 8000::/1", "deleteSplitRoute ::/1", "deleteSplitRoute 0.0.0.0/1",
                  "deleteScopedRoute 128.0.0.0/1", "deleteScopedRoute 0.0.0.0/1", "deletePeerRoute 203.0.113.9",
                  "deletePeerRoute 203.0.113.10", "deleteTunnelSourceGuard 64:ff9b:1:7476::c612:1",
                  "deleteTunnelSourceGuard fd42:7476::1", "deleteTunnelSourceGuard 198.18.0.1"}));
    EXPECT_EQ(h.journal.back(), std::nullopt);
}

TEST(NetworkLease, RestoreFromARecordLeavesTheSplitRoutesToTheDeadCore) {
    Host h;
    // The service starts without servers of its own, so giving DNS back means clearing the list
    // rather than writing addresses.
    h.host.dnsServers["Wi-Fi"] = {};
    h.capture();
    const auto record = *h.lease.record();
    // The second Host stands for a new process on the same machine: it takes over the state of the
    // network, but its lease holds no record and its journal is empty.
    Host other;
    other.host = h.host;
    other.host.calls.clear();
    // The record comes from outside, as if read back from the journal. With false the split routes
    // are left alone, since they belonged to the tunnel device of the process that is gone.
    other.lease.restore(record, false);
    // Searching for "Split" anywhere in the text rules out additions, deletions and other calls
    // that name a split route, not just deletions.
    for (const auto& call : other.host.calls)
        EXPECT_FALSE(call.find("Split") != std::string::npos) << call;
    EXPECT_TRUE(other.host.installed.empty());
    // The guards are rules of the host, not of the dead core's device: they go too, after the sockets its tunnel
    // carried were closed.
    EXPECT_TRUE(other.host.sourceGuards.empty());
    const auto closed = std::find(other.host.calls.begin(), other.host.calls.end(), "closeTunnelSockets fd42:7476::1");
    ASSERT_NE(closed, other.host.calls.end());
    EXPECT_LT(closed - other.host.calls.begin(),
              std::find(other.host.calls.begin(), other.host.calls.end(), "deleteTunnelSourceGuard fd42:7476::1") -
                  other.host.calls.begin());
    EXPECT_TRUE(other.host.dnsServers["Wi-Fi"].empty());  // "Empty" cleared them
    // One save, and it clears the journal. The record handed in is not written a second time
    // before the work starts.
    EXPECT_EQ(other.journal, std::vector<std::optional<LeaseRecord>>{std::nullopt});
}

TEST(NetworkLease, APendingRestoreKeepsTheJournalAndASecondOneFinishes) {
    Host h;
    h.capture();
    const auto saves = h.journal.size();
    // A single question about one scoped route times out. The lease then can't tell whether that
    // route is still its own, so it must not report the restore as done.
    h.host.before = [](const std::string& call) {
        if (call == "scopedRouteState 128.0.0.0/1") throw MacError::timeout();
    };
    EXPECT_EQ(macErrorCode([&] { h.lease.restore(std::nullopt, true); }), "NETWORK_RESTORE_PENDING");
    // No save at all was made, so the journal still holds the full record and another attempt can
    // start from it.
    EXPECT_EQ(h.journal.size(), saves);
    EXPECT_TRUE(h.lease.record().has_value());
    // Everything else went on.
    EXPECT_TRUE(h.host.installed.empty());
    // The scoped route whose state couldn't be read stays, and the other one has been removed.
    EXPECT_EQ(h.host.installedScoped.size(), 1u);

    h.host.before = nullptr;
    // Dropping the earlier calls makes the check below look at the second restore alone; the first
    // one did write DNS.
    h.host.calls.clear();
    h.lease.restore(std::nullopt, true);
    EXPECT_EQ(h.lease.record(), std::nullopt);
    EXPECT_EQ(h.journal.back(), std::nullopt);
    for (const auto& call : h.host.calls)
        EXPECT_NE(call, "writeDNS");  // the service no longer shows ours

    // Nothing held, nothing given: nothing runs, nothing is saved.
    const auto count = h.journal.size();
    h.lease.restore(std::nullopt, true);
    EXPECT_EQ(h.journal.size(), count);
}

TEST(NetworkLease, AddPeersAddsOnlyNewPeersAndSkipsAFamilyWithoutDefault) {
    Host h;
    h.capture();
    const auto saves = h.journal.size();
    // The capture already holds this peer, so there is nothing to add and no reason to save.
    h.lease.addPeers({"203.0.113.9"}, std::nullopt);
    EXPECT_EQ(h.journal.size(), saves);

    // While the tunnel is up, an ordinary lookup would find the split routes. The way out for a
    // new peer is therefore looked up scoped to the physical interface, and the answer is kept in
    // a separate map.
    h.host.scopedLookups["203.0.113.11"] = {"en0", "192.168.1.1"};
    // The IPv6 peer is passed over without an error, because the path has no IPv6 default, and the
    // IPv4 peer after it is still added.
    h.lease.addPeers({"2001:db8::9", "203.0.113.11"}, std::nullopt);
    const auto peers = *h.lease.record()->peerRoutes;
    // Two peers from the capture and one new one. ASSERT guards the back() that follows.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers.back(), PeerBypassRoute("203.0.113.11", "192.168.1.1", "en0", darwin));
    EXPECT_NE(std::find(h.host.calls.begin(), h.host.calls.end(), "planPeerRoute 203.0.113.11 en0 scoped"),
              h.host.calls.end());

    Host empty;
    // Peers can be added only to a lease that is held; without one the call is refused instead of
    // starting a record.
    EXPECT_EQ(macErrorCode([&] { empty.lease.addPeers({"203.0.113.9"}, std::nullopt); }), "LEASE_STATE");
}

namespace {

// The proxies of a service named by a fixed identifier, in memory.
const std::string serviceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The proxy tests use proxyLease and leave the inherited lease alone. Both would work on the same
// fake host and journal, but saves made through proxyLease pay no heed to failSave and add nothing
// to savedAfterCalls.
struct ProxyHost : Host {
    struct Preferences final : tovek::ProxyPreferences {
        MemoryProxyPreferences& memory;
        bool failWrite = false;
        explicit Preferences(MemoryProxyPreferences& memory) : memory(memory) {}
        tovek::ProxyPreferencesRecord snapshot(const PhysicalPath&) override {
            // The configuration is read at the time of the call, so the snapshot holds whatever
            // the service has just then, or nullopt if it has none.
            return {serviceID, memory.read(serviceID)};
        }
        std::optional<tovek::Bytes> read(const std::string& id) override { return memory.read(id); }
        void write(const std::string& id, const std::optional<tovek::Bytes>& configuration) override {
            // The throw comes before the store is touched, so a failed write leaves the earlier
            // settings in place.
            if (failWrite) throw MacError::system("PROXY_CONFIGURATION_APPLY");
            memory.write(id, configuration);
        }
    } preferences{proxies};
    NetworkLease proxyLease{host, preferences,
                            [this](const std::optional<LeaseRecord>& record) { journal.push_back(record); }};
};

}  // namespace

TEST(NetworkLease, TheSystemProxyAloneIsTakenOverAndGivenBack) {
    ProxyHost h;
    // The service starts with a setting of its own, so the test can tell giving it back from
    // merely removing the takeover.
    h.proxies.settings[serviceID] =
        tovek::ProxyPreferencesRecord::encode({{"SOCKSEnable", tovek::plist::Value::integer(1)}});
    const auto before = h.proxies.settings;
    h.proxyLease.captureProxy("utun4", h.path, 8080);
    auto record = *h.proxyLease.record();
    EXPECT_TRUE(record.routes.empty());
    EXPECT_FALSE(record.dnsPending);
    EXPECT_EQ(h.journal.back(), record);
    EXPECT_TRUE(tovek::ProxyPreferencesRecord::equal(h.proxies.settings[serviceID], record.proxy->assigned));
    // A second takeover is refused while one is held; otherwise its snapshot would record the
    // local proxy as the user's own setting.
    EXPECT_EQ(macErrorCode([&] { h.proxyLease.captureProxy("utun4", h.path, 8080); }), "PROXY_LEASE_ACTIVE");
    h.host.calls.clear();
    h.proxyLease.restore(std::nullopt, true);
    EXPECT_EQ(h.proxies.settings, before);
    // DNS was not part of this lease, so the restore has no reason even to read it.
    for (const auto& call : h.host.calls)
        EXPECT_NE(call, "readDNS");

    ProxyHost refused;
    // A user name alone, without a host or port, is enough to have the takeover refused.
    refused.proxies.settings[serviceID] =
        tovek::ProxyPreferencesRecord::encode({{"HTTPUsername", tovek::plist::Value::string("me")}});
    EXPECT_EQ(macErrorCode([&] { refused.proxyLease.captureProxy("utun4", refused.path, 8080); }),
              "AUTHENTICATED_PROXY_ALREADY_CONFIGURED");
    EXPECT_EQ(refused.proxyLease.record(), std::nullopt);
    EXPECT_TRUE(refused.journal.empty());
}

TEST(NetworkLease, AFailedProxyWriteRollsTheTunnelCaptureBackToo) {
    ProxyHost h;
    // The state is taken before the tunnel capture, so the comparison at the end covers both
    // halves of the lease.
    const auto before = h.host.hostState();
    // The proxy is added to the record that already holds the tunnel. When that second part fails,
    // the lease is undone as a whole, not returned to the tunnel alone.
    h.proxyLease.capture("utun4", h.path, 1500, true, {"203.0.113.9"});
    h.preferences.failWrite = true;
    EXPECT_EQ(macErrorCode([&] { h.proxyLease.captureProxy("utun4", h.path, 8080); }), "PROXY_CONFIGURATION_APPLY");
    EXPECT_EQ(h.proxyLease.record(), std::nullopt);
    EXPECT_EQ(h.journal.back(), std::nullopt);
    EXPECT_EQ(h.host.hostState(), before);
}

TEST(NetworkLease, RebindMovesTheBypassRoutesToTheNewPath) {
    Host h;
    h.capture();  // peers .9 and .10 on en0
    // The answers are scoped lookups, since the tunnel stays up during the rebind. They lead to
    // en1 through its gateway, 10.0.0.1.
    const auto fresh = [&](const char* peer) { h.host.scopedLookups[peer] = {"en1", "10.0.0.1"}; };
    fresh("203.0.113.9");
    fresh("203.0.113.10");
    fresh("203.0.113.11");
    h.host.gatewaysIPv4["en1"] = "10.0.0.1";
    h.host.subnets["en1"] = "10.0.0.0/24";
    // The system already dropped the old route of .10.
    std::erase_if(h.host.installed, [](const auto& route) { return route.address == "203.0.113.10"; });
    const PhysicalPath wired("en1", "Ethernet", PhysicalPath::Defaults{"en1", std::nullopt}, darwin);
    h.host.calls.clear();
    const auto saves = h.journal.size();
    h.lease.rebindPhysicalRoutes(wired, {"203.0.113.9", "203.0.113.11", "2001:db8::9"});

    const auto record = *h.lease.record();
    std::vector<std::string> peers;
    for (const auto& route : *record.peerRoutes) {
        EXPECT_EQ(route.interface, "en1");
        peers.push_back(route.address);
    }
    // The caller's peers first, the lease's earlier ones after; the IPv6 peer has no way out and no route.
    EXPECT_EQ(peers, (std::vector<std::string>{"203.0.113.11", "203.0.113.9", "203.0.113.10"}));
    EXPECT_EQ(record.physicalScopeRoutes->size(), 2u);
    EXPECT_EQ(record.physicalScopeRoutes->front().interface, "en1");
    EXPECT_EQ(record.physical, h.path);  // DNS and proxy restore stay on the service they changed
    EXPECT_EQ(h.host.installed.size(), 3u);
    EXPECT_EQ(std::count(h.host.calls.begin(), h.host.calls.end(), "deletePeerRoute 203.0.113.10"), 0);
    // The journal forgot the old scoped routes only once they were gone, as an empty list.
    bool sawEmpty = false;
    // Looking from the old size onward leaves out the saves the capture made, which may have had
    // no scoped routes yet for other reasons.
    for (std::size_t i = saves; i < h.journal.size(); ++i) {
        if (h.journal[i]->physicalScopeRoutes && h.journal[i]->physicalScopeRoutes->empty()) sawEmpty = true;
    }
    EXPECT_TRUE(sawEmpty);
    // The limit of 256 less the three peers now held.
    EXPECT_EQ(h.lease.peerRoomLeft(), 253u);

    Host proxyOnly;
    proxyOnly.lease.rebindPhysicalRoutes(wired, {"203.0.113.9"});  // no lease: nothing
    EXPECT_TRUE(proxyOnly.host.calls.empty());
}

TEST(NetworkLease, ARebindKeepsTheLimitByDroppingEarlierPeersFirst) {
    Host h;
    std::vector<std::string> first, second;
    for (int i = 0; i < 256; ++i)
        first.push_back("10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100));
    for (int i = 0; i < 10; ++i)
        second.push_back("10.2.0." + std::to_string(i));
    for (const auto& peer : first)
        h.host.lookups[peer] = {"en0", "192.168.1.1"};
    // Both groups need scoped answers, because the rebind looks up the peers it keeps as well as
    // the new ones.
    for (const auto& list : {first, second}) {
        for (const auto& peer : list)
            h.host.scopedLookups[peer] = {"en0", "192.168.1.1"};
    }
    h.lease.capture("utun4", h.path, 1500, true, first);
    // Ten new peers and 256 earlier ones make 266. The caller's ten all stay, and ten of the
    // earlier ones give way, which leaves 246.
    h.lease.rebindPhysicalRoutes(h.path, second);
    const auto peers = *h.lease.record()->peerRoutes;
    ASSERT_EQ(peers.size(), 256u);
    // The new addresses end in a single digit, so their text order is the order in which they were
    // made and the indexes match.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(peers[i].address, second[i]);
    EXPECT_EQ(h.lease.peerRoomLeft(), 0u);
    std::vector<std::string> tooMany(257);
    for (int i = 0; i < 257; ++i)
        tooMany[i] = "10.3." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    // The caller's own 257 peers exceed the limit by themselves, so dropping earlier ones can't
    // help and the call is refused.
    EXPECT_EQ(macErrorCode([&] { h.lease.rebindPhysicalRoutes(h.path, tooMany); }), "PEER_ROUTES");
}

namespace {

constexpr std::uint32_t desktopUser = 1500;

// A proxy host whose lease mirrors the takeover into desktop user 1500's settings; the status file is kept.
struct DesktopHost : ProxyHost {
    // The wrapper passes the store calls on to Preferences, so failWrite keeps working, and adds
    // mirrorStatus, which receives the state of the desktop mirror.
    struct Status final : tovek::ProxyPreferences {
        ProxyHost::Preferences& inner;
        std::optional<tovek::DesktopMirrorRecord> shown;
        bool everShown = false;
        explicit Status(ProxyHost::Preferences& inner) : inner(inner) {}
        tovek::ProxyPreferencesRecord snapshot(const PhysicalPath& path) override { return inner.snapshot(path); }
        std::optional<tovek::Bytes> read(const std::string& id) override { return inner.read(id); }
        void write(const std::string& id, const std::optional<tovek::Bytes>& configuration) override {
            inner.write(id, configuration);
        }
        void mirrorStatus(const std::string&, const std::optional<tovek::DesktopMirrorRecord>& mirror) override {
            // The latest status replaces the one before it, and nullopt clears it, as happens
            // after a finished restore.
            shown = mirror;
            everShown = everShown || mirror.has_value();
        }
    } status{preferences};
    NetworkLease mirrored{host, status,
                          [this](const std::optional<LeaseRecord>& record) { journal.push_back(record); }};
    DesktopHost() {
        // Mirroring is switched on before any takeover, so the captures in the tests below include
        // the desktop.
        mirrored.mirrorDesktopOf(desktopUser);
        // The values are in the text form gsettings uses: strings carry their own single quotes,
        // numbers don't. Three of the six keys are set, and the rest stand at their defaults.
        host.desktop[desktopUser] = {{"mode", "'auto'"}, {"https.host", "'proxy.corp'"}, {"https.port", "3128"}};
    }
    std::map<std::string, std::string> settings() {
        std::map<std::string, std::string> values;
        // Asking for each key gives the value in effect, defaults included, while host.desktop
        // holds what the user set. A test picks one or the other depending on whether that
        // difference matters.
        for (const auto& key : tovek::DesktopMirrorRecord::keys())
            values[key] = host.readDesktopProxy(desktopUser, key, true);
        return values;
    }
};

}  // namespace

TEST(NetworkLease, TheDesktopFollowsTheTakeoverAndGetsItsOwnSettingsBack) {
    DesktopHost h;
    const auto before = h.host.desktop;
    h.mirrored.captureProxy("utun4", h.path, 8080);
    const auto mirror = *h.mirrored.record()->proxy->desktop;
    EXPECT_EQ(mirror.state, "mirrored");
    EXPECT_EQ(h.settings(),
              (std::map<std::string, std::string>{{"mode", "'manual'"},
                                                  {"http.host", "'127.0.0.1'"},
                                                  {"http.port", "8080"},
                                                  {"https.host", "'127.0.0.1'"},
                                                  {"https.port", "8080"},
                                                  {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}}));
    // Mode is set last, once everything it switches on points at the local proxy.
    std::vector<std::string> sets;
    for (const auto& call : h.host.calls) {
        if (call.starts_with("writeDesktopProxy")) sets.push_back(call);
    }
    // One write for each of the six keys.
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets.back(), "writeDesktopProxy mode 'manual'");
    EXPECT_EQ(h.status.shown, mirror);
    EXPECT_EQ(macErrorCode([&] { h.journal.back()->validate(PublicResolvers(), darwin); }), "none");

    h.mirrored.restore(std::nullopt, true);
    EXPECT_EQ(h.host.desktop, before);  // the defaults reset, not set: no user value where there was none
    EXPECT_EQ(h.status.shown, std::nullopt);
}

TEST(NetworkLease, TheDesktopMirrorsDecisions) {
    {
        // No usable bus: skipped, the store still written, the reason recorded and shown.
        DesktopHost h;
        // A desktop that can't be reached doesn't fail the takeover, since the system's proxy
        // store is the main part and still works.
        h.host.desktopReason = "DESKTOP_SESSION_BUS_MISSING";
        h.mirrored.captureProxy("utun4", h.path, 8080);
        const auto mirror = *h.mirrored.record()->proxy->desktop;
        EXPECT_EQ(mirror.state, "skipped");
        EXPECT_EQ(mirror.reason, "DESKTOP_SESSION_BUS_MISSING");
        EXPECT_EQ(h.status.shown, mirror);
        EXPECT_TRUE(h.proxies.settings.count(serviceID));
    }
    {
        DesktopHost h;
        h.host.desktopSchemaMissing = true;
        h.mirrored.captureProxy("utun4", h.path, 8080);
        // A missing schema is handled like a missing bus: the takeover succeeds and the record
        // says why the desktop was left out.
        EXPECT_EQ(h.mirrored.record()->proxy->desktop->reason, "DESKTOP_PROXY_SCHEMA_MISSING");
    }
    {
        // A proxy with a user name is refused before anything is recorded or written.
        DesktopHost h;
        h.host.desktop[desktopUser]["http.authentication-user"] = "'me'";
        EXPECT_EQ(macErrorCode([&] { h.mirrored.captureProxy("utun4", h.path, 8080); }),
                  "AUTHENTICATED_PROXY_ALREADY_CONFIGURED");
        EXPECT_TRUE(h.journal.empty());
        EXPECT_TRUE(h.proxies.settings.empty());
        for (const auto& call : h.host.calls)
            EXPECT_FALSE(call.starts_with("writeDesktopProxy")) << call;
    }
    // A key the user changed while connected stays theirs; every other key, its group's included, comes back
    // (a port left at the dead local proxy beside the user's host would point nowhere).
    const std::vector<std::pair<std::string, std::string>> changedByTheUser{{"https.host", "'other.corp'"},
                                                                            {"http.host", "'proxy.home'"},
                                                                            {"http.port", "3129"},
                                                                            {"mode", "'none'"},
                                                                            {"ignore-hosts", "['intranet']"}};
    for (const auto& [key, value] : changedByTheUser) {
        DesktopHost h;
        h.mirrored.captureProxy("utun4", h.path, 8081);
        // The previous values cover all the keys, defaults included, so changing one entry gives
        // the full result expected after the restore.
        auto expected = *h.mirrored.record()->proxy->desktop->previous;
        // The change is made while the takeover is active. For "http.host", the user's host must
        // survive while http.port goes from 8081 back to its earlier value.
        h.host.desktop[desktopUser][key] = value;
        h.mirrored.restore(std::nullopt, true);
        expected[key] = value;
        EXPECT_EQ(h.settings(), expected) << key;
        EXPECT_EQ(h.mirrored.record(), std::nullopt) << key;
    }
    {
        // The bus went with the logout: restored through a private bus.
        DesktopHost h;
        const auto before = h.host.desktop;
        h.mirrored.captureProxy("utun4", h.path, 8080);
        // The capture wrote through the user's session bus, and that bus is gone by the time of
        // the restore.
        h.host.desktopBusGone = true;
        h.mirrored.restore(std::nullopt, true);
        EXPECT_EQ(h.host.desktop, before);
        // The fake marks calls made through a private bus with this ending. Comparing the settings
        // alone wouldn't show which way they went.
        EXPECT_NE(std::find(h.host.calls.begin(), h.host.calls.end(), "writeDesktopProxy mode 'auto' private"),
                  h.host.calls.end());
    }
}

// gsettings exits 0 while dconf takes nothing (a private bus without a runtime folder): the restore is pending
// and the journal kept for the next core, not called done.
TEST(NetworkLease, ADesktopRestoreThatDoesNotReadBackIsPending) {
    DesktopHost h;
    h.mirrored.captureProxy("utun4", h.path, 8080);
    h.host.desktopBusGone = true;
    // Sets report success but change nothing, so only reading the keys back can reveal that the
    // restore didn't take effect.
    h.host.desktopSetsLost = true;
    EXPECT_EQ(macErrorCode([&] { h.mirrored.restore(std::nullopt, true); }), "NETWORK_RESTORE_PENDING");
    // The last save must still hold the desktop part, because the next restore needs the earlier
    // values from it.
    EXPECT_TRUE(h.journal.back() && h.journal.back()->proxy && h.journal.back()->proxy->desktop);
    EXPECT_EQ(h.settings().at("http.host"), "'127.0.0.1'");
}

TEST(NetworkLease, ADesktopSetThatDoesNotReadBackFailsTheTakeover) {
    DesktopHost h;
    h.host.desktopSetsLost = true;
    EXPECT_EQ(macErrorCode([&] { h.mirrored.captureProxy("utun4", h.path, 8080); }), "PROXY_DESKTOP_MIRROR");
    // The lost sets never changed the desktop, so it still holds the user's values and the
    // rollback can finish. In the test before, the takeover's values were in place and couldn't be
    // removed.
    EXPECT_EQ(h.mirrored.record(), std::nullopt);
    EXPECT_TRUE(h.proxies.settings.empty());  // the store was rolled back too
    EXPECT_EQ(h.journal.back(), std::nullopt);

    // A set that fails at any key leaves the desktop as it was after the rollback.
    for (const auto& key : tovek::DesktopMirrorRecord::keys()) {
        DesktopHost each;
        const auto before = each.host.desktop;
        // The fake matches a planned failure by the full call text, so the value must be spelled
        // exactly as the takeover writes it.
        const std::string value = key == "mode"           ? "'manual'"
                                  : key.ends_with("port") ? "8080"
                                  : key == "ignore-hosts" ? "['localhost', '127.0.0.0/8', '::1']"
                                                          : "'127.0.0.1'";
        // Mode is written last, so a failure there finds the other five keys already changed and
        // tests the longest rollback.
        each.host.failing["writeDesktopProxy " + key + " " + value] = 1;
        EXPECT_EQ(macErrorCode([&] { each.mirrored.captureProxy("utun4", each.path, 8080); }), "PROXY_DESKTOP_MIRROR")
            << key;
        EXPECT_EQ(each.host.desktop, before) << key;
        EXPECT_EQ(each.mirrored.record(), std::nullopt) << key;
    }
}

TEST(NetworkLease, AFailedCaptureIsTracedStepByStep) {
    Host h;
    // The third of the four split routes fails, so the rollback has two split routes and the
    // earlier changes to undo.
    h.host.failing["addSplitRoute ::/1"] = 1;
    auto trace = std::make_shared<tovek::AttemptTrace>(tovek::Uuid::random(), tovek::TraceLayer::core, std::nullopt);
    tovek::rt::Runtime runtime;
    // The capture runs inside a coroutine bound to the trace, so its steps are recorded there
    // without passing the trace along. The lambda is a temporary that lives to the end of this
    // statement, and blockOn returns only after the coroutine has finished with it.
    tovek::rt::blockOn(runtime, tovek::AttemptTrace::bind(trace, [&]() -> tovek::rt::Awaitable<void> {
                           EXPECT_EQ(macErrorCode([&] { h.capture(); }), "NETWORK_CONFIGURATION_ROUTE_EXIT_1");
                           co_return;
                       }()));
    const auto snapshot = trace->snapshot();
    std::vector<tovek::AttemptEvent> events;
    // The snapshot keeps its events in three parts, and the first may be missing. They are joined
    // so that the checks don't depend on where an event was stored.
    if (snapshot.first) events.push_back(*snapshot.first);
    events.insert(events.end(), snapshot.recent.begin(), snapshot.recent.end());
    events.insert(events.end(), snapshot.followup.begin(), snapshot.followup.end());
    std::vector<std::pair<tovek::TraceStep, tovek::TraceOutcome>> steps;
    for (const auto& event : events)
        steps.emplace_back(event.step, event.outcome);
    using tovek::TraceOutcome;
    using tovek::TraceStep;
    // The checks look for each pair of step and outcome, not for an order. The failed route, the
    // failed capture around it and the cleanup that worked must each be there.
    EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair{TraceStep::routeAdd, TraceOutcome::failed}), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair{TraceStep::captureTUN, TraceOutcome::failed}),
              steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair{TraceStep::cleanup, TraceOutcome::ok}), steps.end());
    for (const auto& event : events) {
        if (event.step == TraceStep::routeAdd) {
            // The cause must carry the exit status 1 planted above, so the trace names the
            // command's own result and not just the error code the caller saw.
            EXPECT_EQ(event.cause, (tovek::TraceCause{.domain = tovek::TraceDomain::exit, .number = 1}));
        }
    }
}

TEST(NetworkLease, TheDesktopBypassListIsTheTakeoversExceptionsLeftPlain) {
    DesktopHost h;
    namespace plist = tovek::plist;
    // Three of the five entries can't stand plainly in the quoted text list: one has a space, one
    // a single quote and one a backslash.
    h.proxies.settings[serviceID] = tovek::ProxyPreferencesRecord::encode(
        {{"ExceptionsList",
          plist::Value(plist::Value::Array{plist::Value::string("*.local"), plist::Value::string("bad entry"),
                                           plist::Value::string("x'y"), plist::Value::string("a\\b"),
                                           plist::Value::string("10.0.0.0/8")})}});
    h.mirrored.captureProxy("utun4", h.path, 8080);
    // The unfit entries are dropped instead of escaped, and the others keep their order. They
    // replace the loopback list that the takeover used when the service had no exceptions.
    EXPECT_EQ(h.mirrored.record()->proxy->desktop->assigned->at("ignore-hosts"), "['*.local', '10.0.0.0/8']");
    EXPECT_EQ(h.settings().at("ignore-hosts"), "['*.local', '10.0.0.0/8']");
}
