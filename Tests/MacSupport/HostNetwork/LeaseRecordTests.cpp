/*
 * Checks which lease records pass validation, which error code a bad one gives, and what the
 * record looks like as JSON. The tests start from one helper's valid record, whose fields they
 * then change directly, so a fault can be planted after construction. Validation results are
 * compared as error codes, with "none" for a record that passes. The stored form is checked both
 * by decoding it back to an equal record and by looking for exact pieces of its text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "MacSupport/Network/LeaseRecord.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::LeaseRecord;
using tovek::PeerBypassRoute;
using tovek::PhysicalInterfacePattern;
using tovek::PhysicalPath;
using tovek::PublicResolvers;
using tovek::ScopedPhysicalRoute;
using tovek::fixtures::macErrorCode;
namespace json = tovek::json;

namespace {

// The same pattern serves for building paths and routes and for validating them, so an interface
// name is judged by one rule throughout.
const auto& darwin = PhysicalInterfacePattern::darwin();

// The state right after the journal is first written: no split routes yet, DNS not pending.
LeaseRecord fresh() {
    // The assigned pair is in the order validation accepts, IPv4 first. Cases that swap it or drop
    // the second address depend on this starting point.
    return LeaseRecord("utun4", PhysicalPath("en0", "Wi-Fi", PhysicalPath::Defaults{"en0", std::nullopt}, darwin),
                       {"192.168.1.1"}, {}, false, {"198.18.0.53", "64:ff9b:1:7476::c612:35"});
}

// A stored peer route as decoding gives it, before any check.
PeerBypassRoute storedPeer(const char* address, std::optional<std::string> gateway, const char* interface) {
    // Filling the fields one by one goes round the constructor that takes a pattern, so an
    // interface like utun3 or an empty gateway reaches validate() as it stands.
    PeerBypassRoute route;
    route.address = address;
    route.gateway = std::move(gateway);
    route.interface = interface;
    return route;
}

// Each call edits a record of its own, so no case affects the next. The edit runs outside
// macErrorCode, so only what validate() throws can become the returned code.
std::string failure(const std::function<void(LeaseRecord&)>& edit) {
    auto record = fresh();
    edit(record);
    return macErrorCode([&] { record.validate(PublicResolvers(), darwin); });
}

}  // namespace

TEST(LeaseRecord, ANewRecordIsOwnedByThisProcessAndValid) {
    auto record = fresh();
    EXPECT_EQ(record.ownerPID, ::getpid());
    EXPECT_NE(record.ownerStart, 0u);
    EXPECT_EQ(macErrorCode([&] { record.validate(PublicResolvers(), darwin); }), "none");
    // The constructor refuses bad arguments by itself, before validate() is called. The next line
    // uses utun0, which validation accepts, so its LEASE comes from the server given as a name
    // instead of an address.
    EXPECT_EQ(macErrorCode([] { LeaseRecord("utun123456", fresh().physical, {}, {}, false, {}); }), "LEASE");
    EXPECT_EQ(macErrorCode([] { LeaseRecord("utun0", fresh().physical, {"dns.example"}, {}, false, {}); }), "LEASE");
}

TEST(LeaseRecord, ValidationRunsInOrderAndNamesTheFirstFault) {
    using Edit = std::function<void(LeaseRecord&)>;
    // Valid by itself, so a list holding it twice is at fault only for the repetition.
    const PeerBypassRoute peer("203.0.113.9", "192.168.1.1", "en0", darwin);
    struct Case {
        const char* what;
        Edit edit;
        const char* code;
    };
    // Some cases sit on both sides of a limit: 17 previous servers fail and 16 pass. The 257 peers
    // are each bad as well (address "x" on utun1), yet the code is PEER_ROUTES, not PEER_ROUTE:
    // the list's size is judged before its entries.
    const Case cases[] = {
        {"service with a line feed", [](auto& r) { r.physical = PhysicalPath::unchecked("en0", "a\nb", std::nullopt); },
         "PHYSICAL_PATH"},
        {"utun0", [](auto& r) { r.interface = "utun0"; }, "none"},
        {"seventeen servers", [](auto& r) { r.previousDNS.assign(17, "10.0.0.1"); }, "LEASE"},
        {"sixteen servers", [](auto& r) { r.previousDNS.assign(16, "fd00::1"); }, "none"},
        {"owner 1", [](auto& r) { r.ownerPID = 1; }, "LEASE_SCHEMA"},
        {"schema 2", [](auto& r) { r.schema = 2; }, "LEASE_SCHEMA"},
        {"no start", [](auto& r) { r.ownerStart = 0; }, "LEASE_SCHEMA"},
        {"split DNS reversed",
         [](auto& r) {
             // The same two addresses as in fresh(), swapped, so the order alone is refused.
             r.assignedDNS = {"64:ff9b:1:7476::c612:35", "198.18.0.53"};
         },
         "LEASE_SCHEMA"},
        {"split DNS v4 alone", [](auto& r) { r.assignedDNS = {"198.18.0.53"}; }, "none"},
        {"public resolver", [](auto& r) { r.assignedDNS = {LeaseRecord::publicResolver(PublicResolvers())}; }, "none"},
        {"another resolver", [](auto& r) { r.assignedDNS = {"9.9.9.9"}; }, "LEASE_SCHEMA"},
        {"route twice",
         [](auto& r) {
             r.routes = {"0.0.0.0/1", "0.0.0.0/1"};
         },
         "LEASE_SCHEMA"},
        {"whole space", [](auto& r) { r.routes = {"0.0.0.0/0"}; }, "LEASE_SCHEMA"},
        {"all four", [](auto& r) { r.routes.assign(tovek::captureRoutes.begin(), tovek::captureRoutes.end()); },
         "none"},
        {"257 peers", [&](auto& r) { r.peerRoutes.emplace(257, storedPeer("x", {}, "utun1")); }, "PEER_ROUTES"},
        {"same peer twice",
         [&](auto& r) {
             r.peerRoutes = {peer, peer};
         },
         "PEER_ROUTES"},
        {"peer on utun3", [](auto& r) { r.peerRoutes = {{storedPeer("203.0.113.9", {}, "utun3")}}; }, "PEER_ROUTE"},
        {"gateway of en1", [](auto& r) { r.peerRoutes = {{storedPeer("2001:db8::9", "fe80::1%en1", "en0")}}; },
         "PEER_GATEWAY"},
        {"empty gateway", [](auto& r) { r.peerRoutes = {{storedPeer("2001:db8::9", "", "en0")}}; }, "PEER_GATEWAY"},
        {"gateway of en0", [](auto& r) { r.peerRoutes = {{storedPeer("2001:db8::9", "fe80::1%en0", "en0")}}; }, "none"},
        {"six scoped routes",
         [](auto& r) {
             // The list is optional and unset in a fresh record, so it must be created before
             // anything is pushed. The plural code expected here concerns the list as a whole; the
             // next case gets the singular one for a single entry.
             r.physicalScopeRoutes.emplace();
             for (int i = 0; i < 6; ++i)
                 r.physicalScopeRoutes->push_back({});
         },
         "PHYSICAL_SCOPE_ROUTES"},
        {"scoped half of 10/8",
         [](auto& r) {
             ScopedPhysicalRoute bad;
             bad.prefix = "10.0.0.0/8", bad.gateway = "10.0.0.1", bad.interface = "en0";
             r.physicalScopeRoutes = {{bad}};
         },
         "PHYSICAL_SCOPE_ROUTE"},
        {"edited takeover",
         [](auto& r) {
             // Built for port 8080 and then moved to 8081, so the port no longer agrees with the
             // rest of the record, which was made for 8080.
             r.proxy = tovek::ProxyLeaseRecord({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt}, 8080);
             r.proxy->port = 8081;
         },
         "PROXY_LEASE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.edit), c.code) << c.what;
}

TEST(LeaseRecord, TheStoredFormRoundTripsAndLeavesUnsetKeysOut) {
    auto record = fresh();
    record.routes = {"0.0.0.0/1"};
    record.dnsPending = true;
    record.proxy = tovek::ProxyLeaseRecord({"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt}, 8080);
    record.peerRoutes = {{PeerBypassRoute("2001:db8::9", "fe80::1%en0", "en0", darwin),
                          PeerBypassRoute("203.0.113.9", std::nullopt, "en0", darwin)}};
    record.physicalScopeRoutes = {{ScopedPhysicalRoute("192.168.1.0/24", "192.168.1.1", "en0", true, darwin),
                                   ScopedPhysicalRoute("0.0.0.0/1", "192.168.1.1", "en0", false, darwin)}};
    const auto text = json::encode(record);
    EXPECT_EQ(json::decode<LeaseRecord>(text), record);
    // The order of the keys is part of the stored form: schema comes first, then the owner.
    EXPECT_TRUE(text.starts_with(R"({"schema":1,"ownerPID":)")) << text;
    // The brace right after the interface shows that a route that is not on-link is written
    // without any key saying so.
    EXPECT_NE(text.find(R"({"prefix":"0.0.0.0/1","gateway":"192.168.1.1","interface":"en0"})"), std::string::npos);
    EXPECT_NE(text.find(R"("previous":{"serviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"assigned":")"),
              std::string::npos);
    // A peer without a gateway has no gateway key at all, not a null or an empty string.
    EXPECT_NE(text.find(R"({"address":"203.0.113.9","interface":"en0"})"), std::string::npos);

    const auto plain = json::encode(fresh());
    for (const char* key : {"\"proxy\"", "\"peerRoutes\"", "\"physicalScopeRoutes\"", "\"ipv6\""}) {
        EXPECT_EQ(plain.find(key), std::string::npos) << key;
    }
    // Writing leaves unset keys out, but reading must also take an explicit null as unset, giving
    // the same record as when the key is absent.
    auto withNulls = json::parse(plain).as_object();
    withNulls["proxy"] = nullptr;
    withNulls["peerRoutes"] = nullptr;
    EXPECT_EQ(json::fromValue<LeaseRecord>(withNulls), json::decode<LeaseRecord>(plain));
}
