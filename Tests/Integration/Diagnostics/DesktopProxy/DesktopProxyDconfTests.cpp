// The desktop proxy settings with the core's desktop mirror in place: a test user of a mount sandbox with the
// sandbox's session bus of the user (which starts dconf-service on the first write), the mirror applied for that user
// by the Linux host network as the core applies it, and the application's reading of the user's dconf database through
// GIO's dconf backend. Our own capture then reads as GNOME's manual 127.0.0.1 endpoint, which the coexistence
// rules attribute to the guard.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/Network/DesktopProxyMirror.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/ProxyLease.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"

namespace tovek {

TEST(DesktopProxyDconf, TheMirroredSettingsReadAsTheGuardsOwnProxy) {
    TOVEK_REQUIRE_SANDBOX();
    using Use = NetworkCoexistence::PathUse;
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gsettings", "/usr/bin/setpriv"}) {
        if (::access(tool, X_OK) != 0) TOVEK_INTEGRATION_SKIP(std::string(tool) + " is not installed");
    }
    netns::Sandbox sandbox;
    const auto& user = sandbox.users()[0];
    sandbox.startSessionBus(user);

    // The core's side: the mirror for the session's user, applied from inside the sandbox.
    std::string failure;
    std::thread core([&] {
        if (::unshare(CLONE_FS) != 0 || ::setns(sandbox.mountNsFd(), CLONE_NEWNS) != 0) {
            failure = "cannot enter the sandbox: " + std::string(std::strerror(errno));
            return;
        }
        try {
            SystemCommands commands;
            LinuxHostNetwork host(commands);
            const ProxyLeaseRecord takeover({SystemProxyPreferences::serviceID("eth0"), std::nullopt}, 18080);
            DesktopProxyMirror::apply(host, DesktopProxyMirror::prepare(host, user.uid, takeover));
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    core.join();
    ASSERT_EQ(failure, "");

    // The application's side: GIO's dconf backend over the user's database (this process's first use of it).
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::setenv("XDG_CONFIG_HOME", sandbox.hostPath(user.home + "/.config").c_str(), 1);
    const auto settings = DesktopProxySettings::current();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->source(), DesktopProxySettings::Source::gnome);
    const std::string url = DiagnosticResolver(DiagnosticResolver::cloudflare).url();
    EXPECT_EQ(NetworkCoexistence::proxyChoice(url, settings.get()),
              NetworkCoexistence::ProxyChoice::endpoint("127.0.0.1", 18080, true));

    const auto ours = CaptureOwnership::live({.pid = 4242,
                                              .generation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                              .revision = 3,
                                              .interface = "utun0",
                                              .port = 18080,
                                              .listenerKnown = true});
    EXPECT_EQ(NetworkCoexistence::proxyBeforeStart(PublicResolvers(), ours, settings.get()).proxy,
              (std::vector<Use>{Use::own, Use::own}));
    EXPECT_EQ(NetworkCoexistence::proxyBeforeStart(PublicResolvers(), CaptureOwnership::idle(), settings.get()).proxy,
              (std::vector<Use>{Use::external, Use::external}));
    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace tovek
