// The desktop proxy settings' last source, the lease's proxy store: the file of the service of the interface the
// namespace's IPv4 default route leaves by, as the host network's proxy takeover writes it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {

TEST(DesktopProxyStoreNetns, TheStoredSettingsOfTheDefaultRoutesService) {
    TOVEK_REQUIRE_NETNS();
    using Proxy = NetworkCoexistence::ProxyChoice;
    using plist::Value;
    netns::NetnsRun run;
    auto& mac = run.addNamespace("mac");
    auto& far = run.addNamespace("far");
    auto uplink = run.connect(mac, far);
    mac.addAddress(uplink.nameInA, "10.83.0.1/24");
    testsupport::TemporaryDirectory store("tv-proxy-store");
    SystemProxyPreferences preferences(store.path());
    const std::string service = SystemProxyPreferences::serviceID(uplink.nameInA);

    auto choice = [&]() -> std::optional<Proxy> {
        netns::NetnsEntry inside(mac);
        const auto configuration = DesktopProxySettings::store(store.path());
        if (!configuration) return std::nullopt;
        const DesktopProxySettings settings(DesktopProxySettings::Source::store, *configuration);
        return NetworkCoexistence::proxyChoice("https://192.0.2.53/dns-query", &settings);
    };
    preferences.write(service, ProxyPreferencesRecord::encode({{"HTTPSEnable", Value::integer(1)},
                                                               {"HTTPSProxy", Value::string("127.0.0.1")},
                                                               {"HTTPSPort", Value::integer(18080)}}));
    EXPECT_EQ(choice(), std::nullopt);  // no default route yet: no service to read
    mac.addRoute("default", uplink.nameInA, "10.83.0.2");
    EXPECT_EQ(choice(), Proxy::endpoint("127.0.0.1", 18080, true));
    preferences.write(service, ProxyPreferencesRecord::encode({{"HTTPSEnable", Value::integer(0)}}));
    EXPECT_EQ(choice(), Proxy::direct());
    preferences.write(service, ProxyPreferencesRecord::encode(
                                   {{"ProxyAutoConfigEnable", Value::integer(1)},
                                    {"ProxyAutoConfigURLString", Value::string("http://wpad.example/wpad.dat")}}));
    EXPECT_EQ(choice(), Proxy::pac());
    preferences.write(service, std::nullopt);
    EXPECT_EQ(choice(), std::nullopt);
}

}  // namespace tovek
