// The Linux back end's argument vectors and the reading of ip's JSON, against a scripted runner. The same
// operations run against the kernel in Tests/Integration/HostNetwork.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupportTestSupport.hpp"
#include "ScriptedCommands.hpp"

using tovek::LinuxHostNetwork;
using tovek::PeerBypassRoute;
using tovek::RouteState;
using tovek::fixtures::macErrorCode;
using tovek::fixtures::ScriptedCommands;
using Arguments = std::vector<std::string>;

namespace {
const char* ip = "/usr/sbin/ip";
const Arguments defaultV4{"-j", "-4", "route", "show", "table", "main", "exact", "0.0.0.0/0"};
const Arguments defaultV6{"-j", "-6", "route", "show", "table", "main", "exact", "::/0"};
}  // namespace

TEST(LinuxHostNetwork, TheDefaultRouteWithTheLowestMetricNamesTheFamilysInterface) {
    struct Case {
        const char* output;
        std::optional<std::string> interface;
    };
    // In the second case metric 100 beats 600, so enp3s0 wins although it is listed last. In the
    // last case utun0 wins with its implied metric 0 over eth0's 9, and the answer is no interface
    // at all: the runner-up eth0 is not taken in its place.
    const Case cases[] = {
        {"[]", std::nullopt},
        {R"([{"dst":"default","gateway":"10.0.0.1","dev":"wlp2s0","metric":600,"flags":[]},)"
         R"({"dst":"default","gateway":"10.1.0.1","dev":"enp3s0","metric":100,"flags":[]}])",
         "enp3s0"},
        // No metric is metric 0; an unreachable default is no way out.
        {R"([{"type":"unreachable","dst":"default","dev":"lo","flags":[]},)"
         R"({"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":5,"flags":[]}])",
         "eth0"},
        {R"([{"dst":"default","dev":"utun0","flags":[]},{"dst":"default","dev":"eth0","metric":9,"flags":[]}])",
         std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedCommands commands;
        commands.expect(ip, defaultV4, {0, c.output});
        LinuxHostNetwork host(commands);
        EXPECT_EQ(host.defaultRouteInterface(false), c.interface) << c.output;
    }
    ScriptedCommands failing;
    // Two different failures of the same query, answered in this order: exit code 0 with text that
    // is not JSON, then exit code 1 with no output. The first is reported as bad output, the
    // second with the exit code at the end of the error's name.
    failing.expect(ip, defaultV6, {0, "Error"}).expect(ip, defaultV6, {1, ""});
    LinuxHostNetwork host(failing);
    EXPECT_EQ(macErrorCode([&] { host.defaultRouteInterface(true); }), "NETWORK_CONFIGURATION_OUTPUT");
    EXPECT_EQ(macErrorCode([&] { host.defaultRouteInterface(true); }), "NETWORK_CONFIGURATION_ROUTE_EXIT_1");
}

TEST(LinuxHostNetwork, PeerPlansReadTheRouteGetAndTheExactHostRoute) {
    ScriptedCommands commands;
    // A plan first asks which way the peer's traffic goes, then whether the main table holds a
    // host route for exactly that address. The last two plans stop after the first question, one
    // because the route leaves by utun0, the other because ip exits with 2, so five plans make
    // eight commands. Only the scoped plan adds "oif" with the interface.
    commands
        .expect(ip, {"-j", "route", "get", "203.0.113.9", "oif", "eth0"},
                {0, R"([{"dst":"203.0.113.9","gateway":"10.1.0.1","dev":"eth0","prefsrc":"10.1.0.2","flags":[]}])"})
        .expect(ip, {"-j", "-4", "route", "show", "table", "main", "exact", "203.0.113.9/32"},
                {0, R"([{"dst":"203.0.113.9","gateway":"10.1.0.1","dev":"eth0","protocol":"241","flags":[]}])"})
        .expect(ip, {"-j", "route", "get", "2001:db8::9"},
                {0, R"([{"dst":"2001:db8::9","gateway":"fe80::1","dev":"eth0","metric":1024,"flags":[]}])"})
        .expect(ip, {"-j", "-6", "route", "show", "table", "main", "exact", "2001:db8::9/128"}, {0, "[]"})
        .expect(ip, {"-j", "route", "get", "203.0.113.10"},
                {0, R"([{"dst":"203.0.113.10","gateway":"10.1.0.1","dev":"eth0","flags":[]}])"})
        .expect(ip, {"-j", "-4", "route", "show", "table", "main", "exact", "203.0.113.10/32"},
                {0, R"([{"dst":"203.0.113.10","gateway":"10.1.0.1","dev":"eth0","flags":[]}])"})
        .expect(ip, {"-j", "route", "get", "203.0.113.11"}, {0, R"([{"dst":"203.0.113.11","dev":"utun0","flags":[]}])"})
        .expect(ip, {"-j", "route", "get", "2001:db8::12"}, {2, "RTNETLINK answers: Network is unreachable\n"});
    LinuxHostNetwork host(commands);
    // An earlier route of ours is no reason to leave the peer without one.
    EXPECT_EQ(host.planPeerRoute("203.0.113.9", "eth0", true), PeerBypassRoute("203.0.113.9", "10.1.0.1", "eth0"));
    // ip reports the link-local next hop and its device apart. The plan joins them as
    // fe80::1%eth0, since a link-local address has a meaning only together with its interface.
    EXPECT_EQ(host.planPeerRoute("2001:db8::9", "eth0", false), PeerBypassRoute("2001:db8::9", "fe80::1%eth0", "eth0"));
    // This host route carries no protocol 241, so it belongs to someone else and already leads the
    // right way: there is nothing to add. The first peer's route had the mark and was planned
    // again.
    EXPECT_EQ(host.planPeerRoute("203.0.113.10", "eth0", false), std::nullopt);
    EXPECT_EQ(macErrorCode([&] { host.planPeerRoute("203.0.113.11", "eth0", false); }), "PEER_PHYSICAL_ROUTE");
    EXPECT_EQ(macErrorCode([&] { host.planPeerRoute("2001:db8::12", "eth0", false); }), "PEER_PHYSICAL_ROUTE");
    EXPECT_TRUE(commands.finished()) << commands.ran().back();
}

TEST(LinuxHostNetwork, PeerRoutesCarryProtocol241AndAreOursOnlyWithIt) {
    PeerBypassRoute linkLocal("2001:db8::9", "fe80::1%eth0", "eth0");
    PeerBypassRoute onLink("203.0.113.9", std::nullopt, "eth0");
    // The zone is cut from the gateway again for the command line: fe80::1%eth0 becomes "via
    // fe80::1 dev eth0".
    EXPECT_EQ(LinuxHostNetwork::peerArguments(linkLocal, "add"),
              (Arguments{"-6", "route", "add", "2001:db8::9/128", "via", "fe80::1", "dev", "eth0", "proto", "241"}));
    // Without a gateway there is no "via". The protocol is named on deletion too, so a route to
    // the same peer without the mark does not match.
    EXPECT_EQ(LinuxHostNetwork::peerArguments(onLink, "del"),
              (Arguments{"-4", "route", "del", "203.0.113.9/32", "dev", "eth0", "proto", "241"}));

    // The same query is answered five times, and after the empty answer and the full match each
    // answer differs in one thing: no protocol, another gateway, another interface. Any one of
    // these differences makes the route foreign, even with the mark present.
    const Arguments exact{"-j", "-6", "route", "show", "table", "main", "exact", "2001:db8::9/128"};
    ScriptedCommands commands;
    commands.expect(ip, exact, {0, "[]"})
        .expect(ip, exact, {0, R"([{"dst":"2001:db8::9","gateway":"fe80::1","dev":"eth0","protocol":"241"}])"})
        .expect(ip, exact, {0, R"([{"dst":"2001:db8::9","gateway":"fe80::1","dev":"eth0"}])"})
        .expect(ip, exact, {0, R"([{"dst":"2001:db8::9","gateway":"fe80::2","dev":"eth0","protocol":"241"}])"})
        .expect(ip, exact, {0, R"([{"dst":"2001:db8::9","gateway":"fe80::1","dev":"eth1","protocol":"241"}])"})
        .expect(ip, {"-6", "route", "add", "2001:db8::9/128", "via", "fe80::1", "dev", "eth0", "proto", "241"},
                {2, "RTNETLINK answers: File exists\n"});
    LinuxHostNetwork host(commands);
    const RouteState expected[] = {RouteState::gone, RouteState::ours, RouteState::foreign, RouteState::foreign,
                                   RouteState::foreign};
    for (auto state : expected)
        EXPECT_EQ(host.peerRouteState(linkLocal), state);
    // The exit code comes back as the status and nothing is thrown, so the caller can see that a
    // route was already there and was not added.
    EXPECT_EQ(host.addPeerRoute(linkLocal), 2);
    EXPECT_TRUE(commands.finished());
}

TEST(LinuxHostNetwork, ScopedRoutesAreHighMetricDuplicatesMarked242) {
    using tovek::ScopedPhysicalRoute;
    // Linux prefers the lower metric, so at 32000 the copy stays behind an ordinary route to the
    // same prefix, and the differing metric lets both stand in the table together.
    EXPECT_EQ(
        LinuxHostNetwork::scopedArguments(ScopedPhysicalRoute("::/1", "fe80::1%eth0", "eth0", false), "add"),
        (Arguments{"-6", "route", "add", "::/1", "via", "fe80::1", "dev", "eth0", "proto", "242", "metric", "32000"}));
    EXPECT_EQ(LinuxHostNetwork::scopedArguments(ScopedPhysicalRoute("10.1.0.0/24", "10.1.0.1", "eth0", true), "del"),
              (Arguments{"-4", "route", "del", "10.1.0.0/24", "dev", "eth0", "proto", "242", "metric", "32000", "scope",
                         "link"}));

    ScriptedCommands commands;
    commands.expect(ip, {"-j", "-4", "addr", "show", "dev", "eth0"},
                    {0, R"([{"ifindex":2,"ifname":"eth0","addr_info":[)"
                        R"({"family":"inet","local":"10.9.0.2","prefixlen":24},)"
                        R"({"family":"inet","local":"10.1.0.2","prefixlen":24}]}])"});
    LinuxHostNetwork host(commands);
    EXPECT_EQ(host.connectedSubnet("eth0", "10.1.0.1"), "10.1.0.0/24");
}

TEST(LinuxHostNetwork, GsettingsRunsAsTheUserWithOnlyItsBusInTheEnvironment) {
    // --reset-env drops the caller's variables, so those gsettings needs are handed over again
    // through env. The uid 0 asked for below appears in --reuid and in both /run/user paths.
    const Arguments prefix{"--reuid=0",
                           "--regid=0",
                           "--clear-groups",
                           "--reset-env",
                           "--",
                           "/usr/bin/env",
                           "XDG_RUNTIME_DIR=/run/user/0",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
                           "GSETTINGS_BACKEND=dconf"};
    // Copies the prefix on each call, so one command's arguments do not pile up in the next.
    const auto with = [&](Arguments tail) {
        Arguments all = prefix;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    ScriptedCommands commands;
    // A key's part before the dot selects a child schema: "https.port" is "port" in
    // org.gnome.system.proxy.https, while "mode" and "ignore-hosts" have no dot and stay in
    // org.gnome.system.proxy.
    commands
        .expect("/usr/bin/setpriv", with({"/usr/bin/gsettings", "get", "org.gnome.system.proxy.https", "port"}),
                {0, "8080\n"})
        .expect("/usr/bin/setpriv", with({"/usr/bin/gsettings", "get", "org.gnome.system.proxy", "mode"}),
                {1, "No such schema \xE2\x80\x9Corg.gnome.system.proxy\xE2\x80\x9D\n"})
        // A private bus has a runtime folder of its own: the user's may have gone with the logout.
        .expect(
            "/usr/bin/setpriv",
            {"--reuid=0", "--regid=0", "--clear-groups", "--reset-env", "--", "/usr/bin/env", "GSETTINGS_BACKEND=dconf",
             "/bin/sh", "-c", std::string(LinuxHostNetwork::privateRuntimeScript), "sh", "/usr/bin/dbus-run-session",
             "--", "/usr/bin/gsettings", "set", "org.gnome.system.proxy", "ignore-hosts", "['localhost']"})
        .expect("/usr/bin/setpriv", with({"/usr/bin/gsettings", "reset", "org.gnome.system.proxy.http", "host"}),
                {1, ""})
        // A warning beside the value is no value (the output holds standard error too).
        .expect("/usr/bin/setpriv", with({"/usr/bin/gsettings", "get", "org.gnome.system.proxy.http", "port"}),
                {0, "(process:17): dconf-CRITICAL **: unable to create directory '/run/user/0/dconf'\n8081\n"});
    LinuxHostNetwork host(commands);
    // The line feed that gsettings prints after the value is not part of the result.
    EXPECT_EQ(host.readDesktopProxy(0, "https.port", false), "8080");
    // The exit code is 1 here as well, but the "No such schema" text gives it an error of its own,
    // so a missing schema can be told from other failures.
    EXPECT_EQ(macErrorCode([&] { host.readDesktopProxy(0, "mode", false); }), "DESKTOP_PROXY_SCHEMA_MISSING");
    EXPECT_EQ(host.writeDesktopProxy(0, "ignore-hosts", "['localhost']", true), 0);
    // No value means "reset", not setting an empty string. A failed write returns its exit code,
    // whereas failed reads throw.
    EXPECT_EQ(host.writeDesktopProxy(0, "http.host", std::nullopt, false), 1);
    // The command exits with 0 and 8081 is on the last line, but the output is refused as a whole;
    // picking a line could take a warning for a setting.
    EXPECT_EQ(macErrorCode([&] { host.readDesktopProxy(0, "http.port", false); }), "PROXY_DESKTOP_MIRROR");
    EXPECT_TRUE(commands.finished()) << commands.ran().back();
}

// The private bus's runtime folder, run for real: a fresh 0700 folder of the runner's while its command runs,
// gone after, the command's status passed on and its arguments reaching it as they are.
TEST(LinuxHostNetwork, APrivateBusRunsInARuntimeFolderOfItsOwnRemovedAfterIt) {
    // A real runner, unlike the scripted one in the tests above, because the folder's mode and its
    // removal show only when the script runs.
    tovek::SystemCommands commands;
    // Prints three lines in a fixed order: mode and owner, the folder's path, and the first
    // argument. Exit code 7 cannot be mistaken for the success or the plain failure of the script
    // around it.
    const std::string probe = "stat -c '%a %u' \"$XDG_RUNTIME_DIR\"; echo \"$XDG_RUNTIME_DIR\"; echo \"$1\"; exit 7";
    // The first "sh" is the outer script's $0, and what follows is the command it has to run. In
    // that command "probe" is $0 and the last string is $1; its quotes, $HOME and backticks would
    // come out changed if the script let a shell read them again.
    const auto result = commands.run("/bin/sh", {"-c", std::string(LinuxHostNetwork::privateRuntimeScript), "sh",
                                                 "/bin/sh", "-c", probe, "probe", "'it''s' \"$HOME\" `id`"});
    EXPECT_EQ(result.code, 7);
    std::istringstream lines(result.output);
    std::string mode, folder, argument;
    std::getline(lines, mode);
    std::getline(lines, folder);
    std::getline(lines, argument);
    EXPECT_EQ(mode, "700 " + std::to_string(::getuid()));
    EXPECT_TRUE(folder.starts_with("/tmp/tovek-desktop.")) << folder;
    // The path was printed while the folder existed and is looked up after run() has returned, so
    // this checks the cleanup even though the command failed with 7.
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    EXPECT_EQ(argument, "'it''s' \"$HOME\" `id`");
}
