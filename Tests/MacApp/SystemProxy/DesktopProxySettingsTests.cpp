// The desktop's system proxy settings: GNOME's schema (from gsettings-desktop-schemas) over GSettings keyfile
// backends in a scratch folder, the session's proxy variables, and the choice each gives the diagnostic rules.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using Proxy = NetworkCoexistence::ProxyChoice;
using Mode = DesktopProxySettings::Configuration::Mode;

namespace {

const std::string resolverURL = "https://192.0.2.53/dns-query";

// The choice for `url` under a configuration, as the coexistence rules read it.
Proxy choiceOf(const std::optional<DesktopProxySettings::Configuration>& configuration,
               const std::string& url = resolverURL) {
    // Unknown means the source says nothing about a proxy. It is kept apart from direct, which
    // means the source is configured and sends this URL out without one.
    if (!configuration) return Proxy::unknown();
    // The environment table passes through here too, so its rows also carry the gnome tag: the
    // tables check the configuration, and the source is checked only by the tests of current().
    const DesktopProxySettings settings(DesktopProxySettings::Source::gnome, *configuration);
    return NetworkCoexistence::proxyChoice(url, &settings);
}

// A keyfile of the GSettings keyfile backend: groups by path below the root, values in GVariant text.
std::optional<DesktopProxySettings::Configuration> gnomeFrom(const testsupport::TemporaryDirectory& folder,
                                                             const std::string& text) {
    // Naming the file by the text's hash gives the rows separate files in the one shared folder,
    // so a row does not read settings left by the row before it.
    const auto path = folder.path() / ("keyfile-" + std::to_string(std::hash<std::string>()(text)));
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before gnome() opens it.
    std::ofstream(path) << text;
    return DesktopProxySettings::gnome(path);
}

}  // namespace

TEST(DesktopProxySettingsGnome, ModesEndpointsAndIgnoredHostsOfTheSchema) {
    testsupport::TemporaryDirectory folder("tv-gnome-proxy");
    // This text ends inside the https group, so a row that appends to it must open a group of its
    // own. Repeating [system/proxy] is fine: GKeyFile merges groups of the same name, so
    // ignore-hosts joins the mode='manual' given here.
    const std::string manualHttps =
        "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='127.0.0.1'\nport=18080\n";
    struct Row {
        const char* what;
        std::string keyfile;
        std::string url;
        Proxy expected;
    };
    const std::vector<Row> rows = {
        {"no user value for mode: not configured", "[system/proxy/https]\nhost='127.0.0.1'\nport=18080\n", resolverURL,
         Proxy::unknown()},
        {"none", "[system/proxy]\nmode='none'\n", resolverURL, Proxy::direct()},
        {"manual with an HTTPS proxy (our own mirror's form)", manualHttps, resolverURL,
         Proxy::endpoint("127.0.0.1", 18080, true)},
        {"manual with the resolver's range ignored",
         manualHttps + "[system/proxy]\nignore-hosts=['localhost', '192.0.2.0/24']\n", resolverURL, Proxy::direct()},
        {"manual with another range ignored", manualHttps + "[system/proxy]\nignore-hosts=['198.51.100.0/24']\n",
         resolverURL, Proxy::endpoint("127.0.0.1", 18080, true)},
        {"manual with the resolver's address ignored", manualHttps + "[system/proxy]\nignore-hosts=['192.0.2.53']\n",
         resolverURL, Proxy::direct()},
        {"manual with a suffix ignored", manualHttps + "[system/proxy]\nignore-hosts=['*.example.com']\n",
         "https://api.example.com/v1", Proxy::direct()},
        {"manual with a name ignored, another name asked",
         manualHttps + "[system/proxy]\nignore-hosts=['example.com']\n", "https://example.net/",
         Proxy::endpoint("127.0.0.1", 18080, true)},
        {"manual with only a SOCKS proxy",
         "[system/proxy]\nmode='manual'\n[system/proxy/socks]\nhost='192.0.2.9'\nport=1080\n", resolverURL,
         Proxy::endpoint("192.0.2.9", 1080, false)},
        {"manual with both: HTTPS first", manualHttps + "[system/proxy/socks]\nhost='192.0.2.9'\nport=1080\n",
         resolverURL, Proxy::endpoint("127.0.0.1", 18080, true)},
        {"manual with an HTTPS host but port 0",
         "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='127.0.0.1'\n", resolverURL, Proxy::direct()},
        {"manual with nothing set", "[system/proxy]\nmode='manual'\n", resolverURL, Proxy::direct()},
        {"automatic with a URL", "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.example/wpad.dat'\n",
         resolverURL, Proxy::pac()},
        {"automatic discovery", "[system/proxy]\nmode='auto'\n", resolverURL, Proxy::pac()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(choiceOf(gnomeFrom(folder, row.keyfile), row.url), row.expected) << row.what;
    }
    // Both automatic rows above expect the same pac() choice, so the table cannot tell discovery
    // from a given script URL. This asks for the difference directly, with mode 'auto' and no
    // autoconfig-url.
    const auto discovery = gnomeFrom(folder, "[system/proxy]\nmode='auto'\n");
    ASSERT_TRUE(discovery);
    EXPECT_EQ(DesktopProxySettings(DesktopProxySettings::Source::gnome, *discovery).autoDiscovery(), true);
}

// The variables are handed over as NAME=value strings, so the rows need no setenv and leave
// nothing behind for the tests of current().
TEST(DesktopProxySettingsEnvironment, TheSessionsProxyVariablesInEitherCase) {
    struct Row {
        const char* what;
        std::vector<std::string> environment;
        std::string url;
        Proxy expected;
    };
    // Direct needs both a proxy and a no_proxy entry covering the host; no_proxy alone stays
    // unknown, as do an empty value and an unsupported scheme. The order of the list does not
    // count: all_proxy stands first in its row, yet https_proxy wins. A leading dot or space in a
    // no_proxy name makes no difference, so ".example.com" and " example.com" both cover
    // api.example.com.
    const std::vector<Row> rows = {
        {"no proxy variable", {"PATH=/usr/bin", "no_proxy=localhost"}, resolverURL, Proxy::unknown()},
        {"an empty one", {"https_proxy="}, resolverURL, Proxy::unknown()},
        {"https_proxy",
         {"https_proxy=http://127.0.0.1:18080/"},
         resolverURL,
         Proxy::endpoint("127.0.0.1", 18080, true)},
        {"HTTPS_PROXY without a scheme",
         {"HTTPS_PROXY=192.0.2.9:3128"},
         resolverURL,
         Proxy::endpoint("192.0.2.9", 3128, true)},
        {"without a port: curl's 1080",
         {"https_proxy=http://192.0.2.9"},
         resolverURL,
         Proxy::endpoint("192.0.2.9", 1080, true)},
        {"all_proxy as SOCKS",
         {"ALL_PROXY=socks5h://127.0.0.1:1080"},
         resolverURL,
         Proxy::endpoint("127.0.0.1", 1080, false)},
        {"https_proxy before all_proxy",
         {"all_proxy=socks5://192.0.2.9:1080", "https_proxy=http://127.0.0.1:8080"},
         resolverURL,
         Proxy::endpoint("127.0.0.1", 8080, true)},
        {"no_proxy names the resolver",
         {"https_proxy=http://127.0.0.1:8080", "no_proxy=localhost,192.0.2.53"},
         resolverURL,
         Proxy::direct()},
        {"NO_PROXY with the resolver's range",
         {"https_proxy=http://127.0.0.1:8080", "NO_PROXY=192.0.2.0/24"},
         resolverURL,
         Proxy::direct()},
        {"no_proxy's name covers its subdomains",
         {"https_proxy=http://127.0.0.1:8080", "no_proxy=.example.com"},
         "https://api.example.com/",
         Proxy::direct()},
        {"no_proxy's bare name too",
         {"https_proxy=http://127.0.0.1:8080", "no_proxy= example.com"},
         "https://api.example.com/",
         Proxy::direct()},
        {"no_proxy everything", {"https_proxy=http://127.0.0.1:8080", "no_proxy=*"}, resolverURL, Proxy::direct()},
        {"a scheme this reader does not know", {"https_proxy=quic://127.0.0.1:8080"}, resolverURL, Proxy::unknown()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(choiceOf(DesktopProxySettings::environment(row.environment), row.url), row.expected) << row.what;
    }
}

TEST(DesktopProxySettingsCurrent, GnomeWinsOverTheSessionsVariables) {
    // The process's default GSettings backend becomes a keyfile in a scratch configuration home; this must come
    // before anything in this process uses the default backend.
    testsupport::TemporaryDirectory home("tv-gnome-home");
    // The keyfile backend looks for glib-2.0/settings/keyfile below the configuration home. An
    // ofstream creates no folders and fails silently without them, so they are made first.
    std::filesystem::create_directories(home.path() / "glib-2.0" / "settings");
    std::ofstream(home.path() / "glib-2.0" / "settings" / "keyfile")
        << "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='127.0.0.1'\nport=18080\n";
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    ::setenv("https_proxy", "http://192.0.2.9:3128", 1);
    const auto settings = DesktopProxySettings::current();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->source(), DesktopProxySettings::Source::gnome);
    EXPECT_EQ(NetworkCoexistence::proxyChoice(resolverURL, settings.get()), Proxy::endpoint("127.0.0.1", 18080, true));
    // The HTTP sessions' hook follows the same settings.
    const http::Proxy proxy = DesktopProxySettings::proxyHook()(resolverURL);
    // The kind describes how the proxy itself is spoken to, not the scheme of the URL asked for,
    // hence http for an https address.
    EXPECT_EQ(proxy.kind, http::Proxy::Kind::http);
    EXPECT_EQ(proxy.host, "127.0.0.1");
    EXPECT_EQ(proxy.port, 18080);
    ::unsetenv("https_proxy");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GSETTINGS_BACKEND");
}

TEST(DesktopProxySettingsCurrent, WithoutTheSchemaTheSessionsVariablesDecide) {
    // GSettings aborts a process that opens a schema it does not have: the reader must look it up first. GIO keeps
    // its schema source for the life of a process, so the case runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so its environment changes do not reach the other tests.
    // Failed expectations there would not be counted here either, so both results are folded into
    // the exit code. If gnome() aborted over the missing schema, the child would end by a signal
    // instead of with code 0 and the test would fail. _Exit leaves at once, without running exit
    // handlers or static destructors.
    EXPECT_EXIT(
        {
            ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);
            ::setenv("XDG_DATA_HOME", "/nonexistent", 1);
            ::unsetenv("GSETTINGS_SCHEMA_DIR");
            ::setenv("https_proxy", "http://192.0.2.9:3128", 1);
            const bool noSchema = !DesktopProxySettings::gnome();
            const auto settings = DesktopProxySettings::current();
            const bool fromEnvironment = settings && settings->source() == DesktopProxySettings::Source::environment &&
                                         NetworkCoexistence::proxyChoice(resolverURL, settings.get()) ==
                                             Proxy::endpoint("192.0.2.9", 3128, true);
            std::_Exit(noSchema && fromEnvironment ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
