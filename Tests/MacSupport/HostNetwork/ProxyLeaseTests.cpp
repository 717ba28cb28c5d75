/*
 * Tests the record kept while the system proxy settings are pointed at a local port. A
 * ProxyLeaseRecord is built from the previous preferences and a port, and derives the assigned
 * configuration by laying eight proxy keys over the old dictionary. Validation later confirms that
 * the assigned bytes still follow from those inputs. On restore, the record compares the current
 * settings with what it assigned, group by group, and returns what should be written, or nothing
 * when the settings should be absent. Configurations travel as property list bytes, so comparisons
 * decode them first.
 */
#include <gtest/gtest.h>

#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupportTestSupport.hpp"

using tovek::Bytes;
using tovek::ProxyLeaseRecord;
using tovek::ProxyPreferencesRecord;
using tovek::fixtures::macErrorCode;
namespace plist = tovek::plist;
using Dictionary = plist::Value::Dictionary;
using plist::Value;

namespace {

const std::string service = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

Bytes encoded(const Dictionary& dictionary) { return ProxyPreferencesRecord::encode(dictionary); }
Dictionary decoded(const Bytes& bytes) { return ProxyPreferencesRecord::dictionary(bytes); }

// A user's own settings: an exceptions list, a SOCKS proxy, automatic discovery on.
Dictionary userSettings() {
    // Two of these keys, HTTPEnable and ProxyAutoDiscoveryEnable, collide with the takeover, and
    // each has the opposite value there. The SOCKS keys and the exceptions list do not collide and
    // must survive unchanged.
    return {{"ExceptionsList", Value(Value::Array{Value::string("*.local"), Value::string("169.254/16")})},
            {"SOCKSEnable", Value::integer(1)},
            {"SOCKSProxy", Value::string("10.0.0.9")},
            {"SOCKSPort", Value::integer(1080)},
            {"HTTPEnable", Value::integer(0)},
            {"ProxyAutoDiscoveryEnable", Value::integer(1)}};
}

}  // namespace

TEST(ProxyLease, TheTakeoverWritesEightKeysAndKeepsTheRest) {
    // No previous configuration counts as an empty dictionary, so the result holds the eight keys
    // and nothing else.
    ProxyLeaseRecord none({service, std::nullopt}, 8080);
    const Dictionary eight{{"HTTPEnable", Value::integer(1)},
                           {"HTTPProxy", Value::string("127.0.0.1")},
                           {"HTTPPort", Value::integer(8080)},
                           {"HTTPSEnable", Value::integer(1)},
                           {"HTTPSProxy", Value::string("127.0.0.1")},
                           {"HTTPSPort", Value::integer(8080)},
                           {"ProxyAutoConfigEnable", Value::integer(0)},
                           {"ProxyAutoDiscoveryEnable", Value::integer(0)}};
    EXPECT_TRUE(plist::equal(Value(decoded(none.assigned)), Value(eight)));
    EXPECT_EQ(plist::formatOf(none.assigned), plist::Format::binary);

    ProxyLeaseRecord kept({service, encoded(userSettings())}, 8080);
    auto assigned = decoded(kept.assigned);
    EXPECT_EQ(assigned.size(), 12u);  // six of the user's, two of them replaced, and the eight
    EXPECT_EQ(assigned.at("SOCKSProxy"), Value::string("10.0.0.9"));
    EXPECT_EQ(assigned.at("ProxyAutoDiscoveryEnable"), Value::integer(0));
}

TEST(ProxyLease, RefusedTakeovers) {
    struct Case {
        ProxyPreferencesRecord previous;
        int port;
        const char* code;
    };
    // Settings that carry proxy credentials are refused rather than taken over. Ports must lie
    // from 1024 to 65535, and the service has to be a UUID. The last case is a well-formed
    // property list, but its root is an array, not a dictionary.
    const Case cases[] = {
        {{service, encoded({{"HTTPUser", Value::string("x")}, {"HTTPSUserName", Value::string("me")}})},
         8080,
         "AUTHENTICATED_PROXY_ALREADY_CONFIGURED"},
        {{service, encoded({{"SOCKSPassword", Value::string("x")}})}, 8080, "AUTHENTICATED_PROXY_ALREADY_CONFIGURED"},
        {{service, std::nullopt}, 1023, "PROXY_PORT"},
        {{service, std::nullopt}, 65536, "PROXY_PORT"},
        {{"not-a-uuid", std::nullopt}, 8080, "PROXY_PREFERENCES"},
        {{service, Bytes(16385, 0)}, 8080, "PROXY_PREFERENCES"},
        {{service, plist::write(Value(Value::Array{}), plist::Format::binary)}, 8080, "PROXY_PREFERENCES"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(macErrorCode([&] { ProxyLeaseRecord(c.previous, c.port); }), c.code) << c.port;
    }
    // Both ends of the port range are accepted, while 1023 and 65536 above fall just outside it.
    EXPECT_EQ(macErrorCode([] { ProxyLeaseRecord({service, std::nullopt}, 1024); }), "none");
    EXPECT_EQ(macErrorCode([] { ProxyLeaseRecord({service, std::nullopt}, 65535); }), "none");
}

TEST(ProxyLease, AHandEditedTakeoverFailsValidation) {
    ProxyLeaseRecord lease({service, encoded(userSettings())}, 8080);
    EXPECT_EQ(macErrorCode([&] { lease.validate(); }), "none");
    // Another encoding of the same dictionary is the same takeover.
    lease.assigned = plist::write(Value(decoded(lease.assigned)), plist::Format::xml);
    EXPECT_EQ(macErrorCode([&] { lease.validate(); }), "none");
    auto edited = decoded(lease.assigned);
    // The list is still well formed, but 8081 no longer follows from the record's port of 8080.
    // Validation therefore has to derive the takeover again rather than merely parse the bytes.
    edited["HTTPPort"] = Value::integer(8081);
    lease.assigned = encoded(edited);
    EXPECT_EQ(macErrorCode([&] { lease.validate(); }), "PROXY_LEASE");
}

TEST(ProxyLease, RestoreGivesBackOnlyTheGroupsStillOurs) {
    const auto previous = encoded(userSettings());
    ProxyLeaseRecord lease({service, previous}, 8080);

    // Untouched: the previous bytes themselves.
    EXPECT_EQ(lease.restoredConfiguration(lease.assigned), previous);
    // Removed meanwhile: nothing to write.
    EXPECT_EQ(lease.restoredConfiguration(std::nullopt), std::nullopt);

    // The user moved HTTPS elsewhere: that group stays theirs, the others come back, new keys go.
    auto current = decoded(lease.assigned);
    // Only one of the three HTTPS keys changes, yet the whole group counts as the user's.
    // Restoring the other two would leave their new proxy without its enable flag and port.
    current["HTTPSProxy"] = Value::string("10.0.0.7");
    auto restored = decoded(*lease.restoredConfiguration(encoded(current)));
    auto expected = userSettings();
    // userSettings has no HTTPS keys, so all three come from the current configuration: the edited
    // proxy plus the enable flag and port that the takeover wrote. HTTPEnable returns to 0 and
    // ProxyAutoDiscoveryEnable to 1 from the previous settings.
    expected["HTTPSEnable"] = Value::integer(1);
    expected["HTTPSProxy"] = Value::string("10.0.0.7");
    expected["HTTPSPort"] = Value::integer(8080);
    EXPECT_TRUE(plist::equal(Value(restored), Value(expected)));
    // The user had neither of these keys before, so restoring their groups means removing the
    // keys, not writing a default value.
    EXPECT_FALSE(restored.contains("HTTPProxy"));
    EXPECT_FALSE(restored.contains("ProxyAutoConfigEnable"));

    // No previous settings and every current key in an untouched group: absent, so the settings go.
    ProxyLeaseRecord fresh({service, std::nullopt}, 8080);
    auto touched = decoded(fresh.assigned);
    touched["HTTPPort"] = Value::real(8080.0);  // the same number in another type is no change
    // The erased key has no previous value to bring back, so it adds nothing to the result. With
    // the other seven removed, the dictionary is empty and the answer is nullopt rather than an
    // encoded empty dictionary.
    touched.erase("ProxyAutoDiscoveryEnable");
    EXPECT_EQ(fresh.restoredConfiguration(encoded(touched)), std::nullopt);
}

TEST(ProxyLease, EqualityDecodesAndComparesDictionaries) {
    Dictionary settings = userSettings();
    const auto binary = encoded(settings);
    const auto xml = plist::write(Value(settings), plist::Format::xml);
    // The two encodings differ as bytes, so this holds only because both sides are decoded.
    EXPECT_TRUE(ProxyPreferencesRecord::equal(binary, xml));
    EXPECT_TRUE(ProxyPreferencesRecord::equal(std::nullopt, std::nullopt));
    // Absent settings equal only absent settings, not a configuration that exists.
    EXPECT_FALSE(ProxyPreferencesRecord::equal(binary, std::nullopt));
    settings["SOCKSPort"] = Value::integer(1081);
    EXPECT_FALSE(ProxyPreferencesRecord::equal(binary, encoded(settings)));
    EXPECT_EQ(macErrorCode([] { ProxyPreferencesRecord::dictionary(Bytes(16385, '<')); }), "PROXY_PREFERENCES");
}
