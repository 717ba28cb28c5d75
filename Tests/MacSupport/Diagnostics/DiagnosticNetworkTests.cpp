// The self-check's system network checks: the lookup and route checks over both systems' tool answers (scripted),
// the resolver check over real resolv.conf files, the proxy agreement over scripted proxy settings.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "ProxySettingsFixture.hpp"
#include "Support/TemporaryDirectory.hpp"

using namespace tovek;
using Tools = DiagnosticNetwork::Tools;
using Agreement = DiagnosticNetwork::ProxyAgreement;

namespace {

// Answers each run, keyed by the tool and its arguments joined with spaces, with a result or an error; a run
// without an answer is a tool that cannot start.
class ScriptedTools final : public CommandRunning {
public:
    // A key must match the whole command line exactly. A changed argument or a different order
    // therefore shows up in a test as a tool that cannot start.
    std::map<std::string, std::variant<CommandResult, MacError>> answers;
    // Every run in order, including those that end in an error, so tests can check which tools
    // were asked and where a check stopped.
    std::vector<std::string> calls;

    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        std::string line = path;
        for (const auto& argument : arguments)
            line += " " + argument;
        // Recorded before the answer is looked up, so that failed runs are counted too.
        calls.push_back(line);
        auto found = answers.find(line);
        if (found == answers.end()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        // A stored error is thrown as the real runner would throw it, for instance a timeout. An
        // exit status other than 0 is no error at this level and is returned as a result.
        if (auto* error = std::get_if<MacError>(&found->second)) throw *error;
        return std::get<CommandResult>(found->second);
    }
};

// "true", "false", the MacError's trace code, "cancelled", "launch" for a tool that could not start.
std::string outcome(const std::function<bool()>& check) {
    try {
        return check() ? "true" : "false";
    } catch (const MacError& error) {
        return error.traceCode();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    } catch (const std::system_error&) {
        return "launch";
    }
}

// The test names as a test installation would set them.
const HostContext namedHost{.testNames = {"one.test", "two.test"}};

// The command lines expected for the two test names, first for Linux and then for macOS. They
// serve both as keys of the scripted answers and as the expected list of calls.
const std::string getentOne = "/usr/bin/getent ahosts one.test";
const std::string getentTwo = "/usr/bin/getent ahosts two.test";
const std::string cacheOne = "/usr/bin/dscacheutil -q host -a name one.test";
const std::string cacheTwo = "/usr/bin/dscacheutil -q host -a name two.test";

// getent's form: every address three times, once per socket type, the name after the first.
std::string getentAnswer(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        text += address + std::string(16 - std::min<std::size_t>(address.size(), 15), ' ') + "STREAM one.test\n";
        text += address + "  DGRAM  \n" + address + "  RAW    \n";
    }
    return text;
}

}  // namespace

// Many rows stand on both sides of a block's edge: 172.15 and 172.32 are public while 172.16 to
// 172.31 are not, and 198.18 and 198.19 lie between the public 198.17 and 198.20. For IPv6, 3fff::
// is inside the accepted range while 1fff:: and 4000:: are outside.
TEST(DiagnosticNetworkLookup, PublicAddressesByTheirBlocks) {
    // The whole text must be one plain address: a trailing blank, a zone such as %eth0, a leading
    // zero or a host name gives false and no error. The documentation ranges 203.0.113.x and
    // 2001:db8:: count as public, and the lookup tests below depend on that for their answers.
    const std::map<std::string, bool> rows = {
        {"93.184.215.14", true},
        {"100.64.0.1", true},
        {"0.1.2.3", false},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.1", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"192.169.1.1", true},
        {"198.17.0.1", true},
        {"198.18.0.1", false},
        {"198.19.255.1", false},
        {"198.20.0.1", true},
        {"223.255.255.1", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"203.0.113.7", true},
        {"2001:db8::7", true},
        {"3fff::1", true},
        {"2606:4700::1111", true},
        {"1fff::1", false},
        {"4000::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"fe80::1", false},
        {"::1", false},
        {"::ffff:93.184.215.14", false},
        {"example.com", false},
        {"", false},
        {"93.184.215.14 ", false},
        {"2001:db8::7%eth0", false},
        {"093.184.215.14", false},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(DiagnosticNetwork::isPublicAddress(text), expected) << text;
}

// The names are asked in order until one has a public address. An empty or private answer, a
// nonzero exit status and a timeout all lead on to the next name, whereas a tool that cannot start
// or another runner error ends the check with that exception.
TEST(DiagnosticNetworkLookup, AnswersOfBothSystemsToolsByName) {
    // A run that succeeds but prints nothing, as opposed to the exit status 2 of a name that does
    // not resolve. Neither is an error to the check.
    const CommandResult none{0, ""};
    const CommandResult notFound{2, ""};
    struct Row {
        const char* what;
        // Selects the command and the way its output is read, so both systems' forms are tested
        // whatever system the tests run on.
        Tools tools;
        std::map<std::string, std::variant<CommandResult, MacError>> answers;
        std::string expected;
        // The exact runs in order. A single entry beside the result true shows that the second
        // name was not asked after a public answer to the first.
        std::vector<std::string> calls;
    };
    // In the row about line breaks, the public address comes last, after a CRLF and a U+2028
    // separator and behind a tab and a blank. It is found only if both breaks are recognized and
    // leading blanks are skipped. The macOS rows accept only labelled address lines with exactly
    // one value.
    const std::vector<Row> rows = {
        {"a public IPv4 answer to the first name ends the check",
         Tools::linuxHost,
         {{getentOne, CommandResult{0, getentAnswer({"203.0.113.7"})}}},
         "true",
         {getentOne}},
        {"only private, benchmark and unique-local answers",
         Tools::linuxHost,
         {{getentOne, CommandResult{0, getentAnswer({"198.18.0.9", "10.1.2.3"})}},
          {getentTwo, CommandResult{0, getentAnswer({"fc00::9", "fd00::1"})}}},
         "false",
         {getentOne, getentTwo}},
        {"shared address space counts as public",
         Tools::linuxHost,
         {{getentOne, CommandResult{0, getentAnswer({"100.64.0.1"})}}},
         "true",
         {getentOne}},
        {"the first name times out, the second answers with public IPv6",
         Tools::linuxHost,
         {{getentOne, MacError::timeout()}, {getentTwo, CommandResult{0, getentAnswer({"2001:db8::7"})}}},
         "true",
         {getentOne, getentTwo}},
        {"a name that does not resolve (getent's exit 2), then a public one",
         Tools::linuxHost,
         {{getentOne, notFound}, {getentTwo, CommandResult{0, getentAnswer({"203.0.113.8"})}}},
         "true",
         {getentOne, getentTwo}},
        {"a public address in a failing run is no answer",
         Tools::linuxHost,
         {{getentOne, CommandResult{1, getentAnswer({"203.0.113.7"})}}, {getentTwo, none}},
         "false",
         {getentOne, getentTwo}},
        {"lines at every kind of line break, blanks of both kinds",
         Tools::linuxHost,
         {{getentOne, CommandResult{0, "10.0.0.1\tSTREAM\r\n10.0.0.2 DGRAM\xE2\x80\xA8\t 203.0.113.9\tRAW"}}},
         "true",
         {getentOne}},
        {"a launch failure is thrown", Tools::linuxHost, {}, "launch", {getentOne}},
        {"another runner error is thrown",
         Tools::linuxHost,
         {{getentOne, MacError::system("COMMAND_OUTPUT")}},
         "COMMAND_OUTPUT",
         {getentOne}},
        {"macOS: a public ip_address line",
         Tools::darwin,
         {{cacheOne, CommandResult{0, "name: one.test\nip_address: 203.0.113.7\n\n"}}},
         "true",
         {cacheOne}},
        {"macOS: an address line with a third piece is ignored",
         Tools::darwin,
         {{cacheOne, CommandResult{0, "name: one.test\nip_address: 203.0.113.7 extra\n"}},
          {cacheTwo, CommandResult{0, "name: two.test\nipv6_address: fc00::1\n"}}},
         "false",
         {cacheOne, cacheTwo}},
        {"macOS: the first name times out, the second has public IPv6",
         Tools::darwin,
         {{cacheOne, MacError::timeout()}, {cacheTwo, CommandResult{0, "ipv6_address:  2001:db8::7\n"}}},
         "true",
         {cacheOne, cacheTwo}},
        {"macOS: a getent-like line is not an answer",
         Tools::darwin,
         {{cacheOne, CommandResult{0, "203.0.113.7 STREAM one.test\n"}}, {cacheTwo, none}},
         "false",
         {cacheOne, cacheTwo}},
    };
    for (const auto& row : rows) {
        // Made anew for each row, since the calls add up in it.
        ScriptedTools tools;
        tools.answers = row.answers;
        rt::CancelFlag flag;
        EXPECT_EQ(outcome([&] { return DiagnosticNetwork::systemLookup(namedHost, tools, flag, row.tools); }),
                  row.expected)
            << row.what;
        EXPECT_EQ(tools.calls, row.calls) << row.what;
    }
}

TEST(DiagnosticNetworkLookup, CancellationAndUnusableNamesRunNoTool) {
    ScriptedTools tools;
    rt::CancelFlag cancelled;
    // Cancelled before the check begins, so the flag must be looked at before the first tool and
    // not only between two names.
    cancelled.cancel();
    EXPECT_EQ(outcome([&] { return DiagnosticNetwork::systemLookup(namedHost, tools, cancelled); }), "cancelled");
    EXPECT_TRUE(tools.calls.empty());

    // A name with a leading hyphen would reach the tool as an option instead of a host. Such names
    // are passed over, and with none left the answer is false. Any run would show as launch here,
    // because no answers are scripted.
    const HostContext optionLike{.testNames = {"-s", "--help"}};
    rt::CancelFlag flag;
    EXPECT_EQ(outcome([&] { return DiagnosticNetwork::systemLookup(optionLike, tools, flag); }), "false");
    EXPECT_TRUE(tools.calls.empty());

    // Encoded international names and texts made only of digits and dots are usable as well.
    for (const char* name : {"example.com", "a-b.example", "xn--fiq228c.test", "1.2.3.4"}) {
        EXPECT_TRUE(DiagnosticNetwork::usableTestName(name)) << name;
    }
    // The last one has 254 characters, one above the 253 that the text of a DNS name can have. The
    // others are empty, begin with a hyphen or a dot, or contain a blank, a line break or letters
    // outside ASCII.
    for (const std::string& name : std::vector<std::string>{"", "-v", ".example", "exa mple.com", "example.com\n",
                                                            "例子.test", std::string(254, 'a')}) {
        EXPECT_FALSE(DiagnosticNetwork::usableTestName(name)) << name;
    }
}

namespace {

std::string ipGet(const std::string& destination) { return "/usr/sbin/ip -j route get " + destination; }

// One route in the JSON form of the ip tool. The check depends on dev; the remaining fields make
// the answer look like a real one.
CommandResult viaDevice(const std::string& destination, const std::string& device) {
    return {0, R"([{"dst":")" + destination + R"(","dev":")" + device +
                   R"(","prefsrc":"198.18.0.1","flags":[],"uid":0,"cache":[]}])"
                   "\n"};
}

}  // namespace

// Two kinds of bad result are kept apart. A readable answer that names another interface gives
// false, while an answer from which no interface can be read is thrown as
// DIAGNOSTIC_ROUTE_UNAVAILABLE.
TEST(DiagnosticNetworkRoutes, EveryDistinctDestinationLeavesByTheExpectedInterface) {
    // The destinations are asked in a fixed order: the first and second resolver over IPv4, the
    // first over IPv6, then the lease's servers. The run counts in the rows rely on it, and a new
    // destination or another order would change them.
    const std::string first = DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue();
    const std::string second = DiagnosticResolver(DiagnosticResolver::google).rawValue();
    const std::string firstIPv6 = PublicResolvers().ipv6Text(0);
    const std::vector<std::string> dns{"198.18.0.2", first};  // the lease's list repeats a resolver
    // Starts each row with good answers for all four destinations, so that the row's single change
    // alone decides the result.
    auto allVia = [&](const std::string& device) {
        std::map<std::string, std::variant<CommandResult, MacError>> answers;
        for (const auto& destination : {first, second, firstIPv6, std::string("198.18.0.2")}) {
            answers[ipGet(destination)] = viaDevice(destination, device);
        }
        return answers;
    };
    struct Row {
        const char* what;
        // Edits the good answers of its row. Replacing an answer scripts a different one, and
        // erasing it makes the tool fail to start.
        std::function<void(std::map<std::string, std::variant<CommandResult, MacError>>&)> change;
        std::string expected;
        // How many tools ran before the check ended. It stops at the first mismatch or error: a
        // wrong interface for the second resolver gives 2, a missing IPv6 route 3. The full pass
        // takes 4 and not 5, because the lease repeats the first resolver.
        std::size_t runs;
    };
    // Interface names are compared exactly, so UTUN7 is a different interface from utun7. A
    // timeout is thrown here, unlike in the lookup, which goes on to the next name.
    const std::vector<Row> rows = {
        {"all through utun7, the repeated resolver asked once", [](auto&) {}, "true", 4},
        {"one resolver over the Wi-Fi interface", [&](auto& a) { a[ipGet(second)] = viaDevice(second, "wlan0"); },
         "false", 2},
        {"the name differs only in case", [&](auto& a) { a[ipGet(first)] = viaDevice(first, "UTUN7"); }, "false", 1},
        {"no IPv6 route: the kernel refuses the lookup",
         [&](auto& a) {
             a[ipGet(firstIPv6)] = CommandResult{2, "RTNETLINK answers: Network is unreachable\n"};
         },
         "DIAGNOSTIC_ROUTE_UNAVAILABLE", 3},
        {"a blackhole route",
         [&](auto& a) {
             a[ipGet(second)] = CommandResult{2, "RTNETLINK answers: Invalid argument\n"};
         },
         "DIAGNOSTIC_ROUTE_UNAVAILABLE", 2},
        {"an answer without a device",
         [&](auto& a) {
             a[ipGet(first)] = CommandResult{0, R"([{"dst":"1.1.1.1","flags":[]}])"};
         },
         "DIAGNOSTIC_ROUTE_UNAVAILABLE", 1},
        {"an answer that is not JSON",
         [&](auto& a) {
             a[ipGet(first)] = CommandResult{0, "1.1.1.1 dev utun7\n"};
         },
         "DIAGNOSTIC_ROUTE_UNAVAILABLE", 1},
        {"the tool times out", [&](auto& a) { a[ipGet(second)] = MacError::timeout(); }, "TIMEOUT", 2},
        {"the tool cannot start", [&](auto& a) { a.erase(ipGet(first)); }, "launch", 1},
    };
    for (const auto& row : rows) {
        ScriptedTools tools;
        tools.answers = allVia("utun7");
        row.change(tools.answers);
        rt::CancelFlag flag;
        EXPECT_EQ(outcome([&] { return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun7", dns, tools, flag); }),
                  row.expected)
            << row.what;
        EXPECT_EQ(tools.calls.size(), row.runs) << row.what;
    }

    ScriptedTools tools;
    tools.answers = allVia("utun7");
    rt::CancelFlag cancelled;
    // All answers are good, so without the check of the flag the result would be true.
    cancelled.cancel();
    EXPECT_EQ(
        outcome([&] { return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun7", dns, tools, cancelled); }),
        "cancelled");
    EXPECT_TRUE(tools.calls.empty());
}

TEST(DiagnosticNetworkRoutes, MacOSRouteLinesAndInterfaceField) {
    const std::string first = DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue();
    const std::string second = DiagnosticResolver(DiagnosticResolver::google).rawValue();
    const std::string firstIPv6 = PublicResolvers().ipv6Text(0);
    // The text form of the macOS route tool, of which the interface line counts. The gateway and
    // the other lines stand around it as they would in a real answer.
    auto routeOutput = [](const std::string& destination, const std::string& interface) {
        return CommandResult{0, "   route to: " + destination +
                                    "\ndestination: default\n       mask: default\n"
                                    "    gateway: 198.18.0.2\n  interface: " +
                                    interface + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"};
    };
    ScriptedTools tools;
    tools.answers["/sbin/route -n get " + first] = routeOutput(first, "utun4");
    tools.answers["/sbin/route -n get " + second] = routeOutput(second, "utun4");
    // The IPv6 destination needs the -inet6 option. Without it the command line would match no key
    // and the check would end as launch.
    tools.answers["/sbin/route -n get -inet6 " + firstIPv6] = routeOutput(firstIPv6, "utun4");
    rt::CancelFlag flag;
    EXPECT_EQ(outcome([&] {
                  return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun4", {}, tools, flag, Tools::darwin);
              }),
              "true");
    // With an empty lease only the two IPv4 resolvers and the IPv6 one are asked. The same
    // scripted tools serve the rest of this test, so the calls keep adding up and are not counted
    // again.
    EXPECT_EQ(tools.calls.size(), 3u);

    // A Mac without IPv6 routes: the tool fails.
    tools.answers["/sbin/route -n get -inet6 " + firstIPv6] =
        CommandResult{1, "route: writing to routing socket: not in table\n"};
    EXPECT_EQ(outcome([&] {
                  return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun4", {}, tools, flag, Tools::darwin);
              }),
              "DIAGNOSTIC_ROUTE_UNAVAILABLE");
    // The IPv6 answer is made good again in the next line, so that en0 for the second resolver is
    // the only fault left and the result is false instead of an exception.
    tools.answers["/sbin/route -n get " + second] = routeOutput(second, "en0");
    tools.answers["/sbin/route -n get -inet6 " + firstIPv6] = routeOutput(firstIPv6, "utun4");
    EXPECT_EQ(outcome([&] {
                  return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun4", {}, tools, flag, Tools::darwin);
              }),
              "false");
    // The interface line is there but has no value. That must count as an unreadable answer and
    // not as an interface with another name.
    tools.answers["/sbin/route -n get " + second] = CommandResult{0, "   route to: 8.8.8.8\n  interface: \n"};
    EXPECT_EQ(outcome([&] {
                  return DiagnosticNetwork::routesMatch(PublicResolvers(), "utun4", {}, tools, flag, Tools::darwin);
              }),
              "DIAGNOSTIC_ROUTE_UNAVAILABLE");
}

// The nameserver lines must equal the lease's list in number and in order. Other lines are
// ignored, and blank or tab may separate the keyword from the address.
TEST(DiagnosticNetworkResolvers, TheNameserverLinesOfResolvConfInOrder) {
    testsupport::TemporaryDirectory folder("tv-resolvers");
    const auto path = folder.path() / "resolv.conf";
    const std::vector<std::string> lease{"198.18.0.2", "2001:db8::53"};
    struct Row {
        const char* what;
        // A missing file is a separate case from an empty one and gives false without an error.
        std::optional<std::string> text;  // none: no file
        bool expected;
    };
    const std::vector<Row> rows = {
        {"the lease's servers with other lines around them",
         "# written by the lease\nsearch corp.example\nnameserver 198.18.0.2\noptions "
         "edns0\nnameserver\t2001:db8::53\n",
         true},
        {"the same servers in another order", "nameserver 2001:db8::53\nnameserver 198.18.0.2\n", false},
        {"one more server", "nameserver 198.18.0.2\nnameserver 2001:db8::53\nnameserver 192.0.2.1\n", false},
        {"no servers at all", "search corp.example\n", false},
        {"systemd-resolved's stub", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", false},
        {"no file", std::nullopt, false},
    };
    for (const auto& row : rows) {
        // Removes the file of the row before, which the row without a file would otherwise read.
        std::filesystem::remove(path);
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the check opens the file.
        if (row.text) std::ofstream(path) << *row.text;
        EXPECT_EQ(DiagnosticNetwork::resolverMatches(lease, path), row.expected) << row.what;
    }
    // The same text as in the row without servers, which gave false for a lease with two. An empty
    // lease agrees with a file that names none.
    std::ofstream(path) << "search corp.example\n";
    EXPECT_TRUE(DiagnosticNetwork::resolverMatches({}, path));
}

// The proxy choice is read for both resolvers' URLs and the two results are combined. One certain
// difference decides for differs, even beside an answer that cannot be judged; otherwise one such
// answer is enough for unverified.
TEST(DiagnosticNetworkProxies, AgreementOfBothResolverChoicesWithTheExpectedPort) {
    using Type = ProxyEntry::Type;
    using Settings = fixtures::ScriptedProxySettings;
    const std::string firstURL = DiagnosticResolver(DiagnosticResolver::cloudflare).url();
    const ProxyEntry direct{Type::none, {}, {}};
    const ProxyEntry own{Type::https, "127.0.0.1", 18080};
    struct Row {
        const char* what;
        // Without a value the check receives a null pointer, which stands for settings that could
        // not be obtained.
        std::optional<Settings> settings;
        // Without a value no proxy is expected, and only direct connections agree.
        std::optional<int> port;
        Agreement expected;
    };
    // The first resolver gets an automatic configuration script, which cannot be judged, and the
    // second a direct connection. With a port expected the second is a certain difference, so the
    // result is differs.
    Settings pacThenDirect = Settings::all(direct);
    pacThenDirect.byURL[firstURL] = std::vector<ProxyEntry>{{Type::autoConfigurationURL, {}, {}}};
    // Here the second resolver uses the expected proxy, so nothing contradicts the port, but the
    // script for the first keeps the result at unverified.
    Settings pacThenOwn = Settings::all(own);
    pacThenOwn.byURL[firstURL] = std::vector<ProxyEntry>{{Type::autoConfigurationURL, {}, {}}};
    // Both answers are direct and would match without a port. Automatic discovery alone turns that
    // into unverified.
    Settings discovering = Settings::all(direct);
    discovering.discovery = true;
    // The first answer agrees and the second is missing. One good answer does not stand for both.
    Settings ownThenUnreadable = Settings::all(own);
    ownThenUnreadable.byURL[DiagnosticResolver(DiagnosticResolver::google).url()] = std::nullopt;
    // Host texts are not resolved: localhost and ::1 on the right port may lead to the same proxy,
    // so they are unverified. Another IPv4 address, another port or a SOCKS proxy is a certain
    // difference.
    const std::vector<Row> rows = {
        {"both direct, no port expected", Settings::all(direct), std::nullopt, Agreement::matches},
        {"both direct while a port is expected", Settings::all(direct), 18080, Agreement::differs},
        {"our HTTP proxy for both", Settings::all(own), 18080, Agreement::matches},
        {"an HTTP proxy entry counts as HTTP", Settings::all({Type::http, "127.0.0.1", 18080}), 18080,
         Agreement::matches},
        {"the same at localhost", Settings::all({Type::https, "localhost", 18080}), 18080, Agreement::unverified},
        {"the same at an IPv6 loopback text", Settings::all({Type::https, "::1", 18080}), 18080, Agreement::unverified},
        {"a SOCKS proxy at 127.0.0.1 on the port", Settings::all({Type::socks, "127.0.0.1", 18080}), 18080,
         Agreement::differs},
        {"our address on another port", Settings::all({Type::https, "127.0.0.1", 18081}), 18080, Agreement::differs},
        {"another IPv4 host on the port", Settings::all({Type::https, "192.0.2.9", 18080}), 18080, Agreement::differs},
        {"a proxy while none is expected", Settings::all(own), std::nullopt, Agreement::differs},
        {"PAC first, direct second, a port expected", pacThenDirect, 18080, Agreement::differs},
        {"PAC first, our proxy second", pacThenOwn, 18080, Agreement::unverified},
        {"automatic discovery on", discovering, std::nullopt, Agreement::unverified},
        {"the second answer cannot be read", ownThenUnreadable, 18080, Agreement::unverified},
        {"no settings", std::nullopt, 18080, Agreement::unverified},
        {"no settings, no port", std::nullopt, std::nullopt, Agreement::unverified},
    };
    for (const auto& row : rows) {
        const ProxySettings* settings = row.settings ? &*row.settings : nullptr;
        EXPECT_EQ(DiagnosticNetwork::proxyAgreement(PublicResolvers(), row.port, settings), row.expected) << row.what;
        // The yes-or-no form is true for matches only, so unverified counts as no agreement, just
        // like differs.
        EXPECT_EQ(DiagnosticNetwork::proxyMatches(PublicResolvers(), row.port, settings),
                  row.expected == Agreement::matches)
            << row.what;
    }
}
