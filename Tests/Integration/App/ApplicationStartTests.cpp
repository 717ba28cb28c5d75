// The start objects against a real desktop session: a test user of a mount sandbox with the sandbox's session bus
// (dconf-service on it), GNOME's proxy values written by gsettings as that user, and the control API's
// configuration, as the application builds it at its start, choosing each request's proxy from them.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "Harness/SessionBus.hpp"
#include "MacApp/Shell/ApplicationStart.hpp"

namespace tovek {
namespace {

std::string describe(const http::Proxy& proxy) {
    switch (proxy.kind) {
        case http::Proxy::Kind::direct:
            return "direct";
        case http::Proxy::Kind::http:
            return "http " + proxy.host + ":" + std::to_string(proxy.port);
        case http::Proxy::Kind::https:
            return "https " + proxy.host + ":" + std::to_string(proxy.port);
        case http::Proxy::Kind::socks5:
            return "socks5 " + proxy.host + ":" + std::to_string(proxy.port);
    }
    return "?";
}

TEST(ApplicationStart, TheControlAPIsProxyHookFollowsTheDesktopsProxyValues) {
    TOVEK_REQUIRE_SANDBOX();
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gsettings"}) {
        if (::access(tool, X_OK) != 0) TOVEK_INTEGRATION_SKIP(std::string(tool) + " is not installed");
    }
    netns::Sandbox sandbox;
    const auto& user = sandbox.users()[0];
    netns::SessionBus session(sandbox, user);
    // This thread reads the user's dconf database as the user's own application would, told of changes through
    // the flag files in the user's runtime folder: it acts on files as the user (setfsuid, this thread only), so
    // the flag file it makes is one the user's dconf-service can flag.
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::setenv("XDG_CONFIG_HOME", sandbox.hostPath(user.home + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", sandbox.hostPath(session.runtime()).c_str(), 1);
    // The session's environment names a proxy too, which GNOME's values take precedence over once "mode" is set.
    ::setenv("https_proxy", "http://environment.start.test:8118", 1);

    ::setfsgid(user.gid);
    ::setfsuid(user.uid);
    const ApplicationStart start(sandbox.hostPath(user.home + "/.local/share/TovekNativeMac"));
    const auto& hook = start.configuration().session.proxy;
    ASSERT_TRUE(hook);

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;  // "schema key", value ("" resets the key)
        const char* url;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"manual with an HTTPS proxy",
         {{"org.gnome.system.proxy.https host", "'proxy.start.test'"},
          {"org.gnome.system.proxy.https port", "3128"},
          {"org.gnome.system.proxy mode", "'manual'"}},
         "https://api.start.test/",
         "http proxy.start.test:3128"},
        {"the host among the ignored ones",
         {{"org.gnome.system.proxy ignore-hosts", "['*.start.test']"}},
         "https://api.start.test/",
         "direct"},
        {"another host still through the proxy", {}, "https://api.other.test/", "http proxy.start.test:3128"},
        {"SOCKS only",
         {{"org.gnome.system.proxy.https host", "''"},
          {"org.gnome.system.proxy.socks host", "'socks.start.test'"},
          {"org.gnome.system.proxy.socks port", "1080"}},
         "https://api.other.test/",
         "socks5 socks.start.test:1080"},
        {"mode none", {{"org.gnome.system.proxy mode", "'none'"}}, "https://api.other.test/", "direct"},
        {"no mode of the user's: the session's environment",
         {{"org.gnome.system.proxy mode", ""}},
         "https://api.other.test/",
         "http environment.start.test:8118"},
    };
    for (const auto& c : cases) {
        for (const auto& [where, value] : c.settings) {
            const auto space = where.find(' ');
            if (value.empty()) {
                const auto reset = session.gsettings({"reset", where.substr(0, space), where.substr(space + 1)});
                ASSERT_TRUE(reset.ok()) << reset.describe();
            } else {
                session.set(where.substr(0, space), where.substr(space + 1), value);
            }
        }
        // The same hook, asked again: each request takes a fresh reading of the settings.
        EXPECT_EQ(describe(hook(c.url)), c.expected) << c.what;
    }
    ::setfsuid(0);
    ::setfsgid(0);
}

}  // namespace
}  // namespace tovek
