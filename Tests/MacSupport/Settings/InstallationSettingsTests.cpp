// The installation settings reader both programs call at start: defaults, the keys, and a refusal for each kind
// of broken file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Probes/ExitAddressFamily.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool refused(const fs::path& path) {
    try {
        InstallationSettings::read(path);
        return false;
    } catch (const MacError& e) {
        EXPECT_EQ(e, MacError::invalid("INSTALLATION_SETTINGS"));
        return true;
    }
}

}  // namespace

TEST(InstallationSettings, DefaultsForAMissingFileOrMissingKeys) {
    fixtures::ScratchFolder folder("tv-settings-");
    const InstallationSettings defaults;
    EXPECT_EQ(defaults.diagnosticResolvers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(defaults.diagnosticResolversIPv6,
              (std::vector<std::string>{"2606:4700:4700::1111", "2001:4860:4860::8888"}));
    EXPECT_EQ(InstallationSettings::read(folder.path / "absent.json"), defaults);
    writeText(folder.path / "empty.json", R"({"futureKey": true, "diagnosticResolvers": null})");
    EXPECT_EQ(InstallationSettings::read(folder.path / "empty.json"), defaults);
    EXPECT_EQ(layout::installationSettings, "/etc/tovek/installation.json");
}

TEST(InstallationSettings, TheResolverKeysReachEveryProbeOfTheirOwnContextAlone) {
    fixtures::ScratchFolder folder("tv-settings-");
    writeText(folder.path / "s.json", R"({"diagnosticResolvers":["198.51.100.53","203.0.113.53"],)"
                                      R"("diagnosticResolversIPv6":["2001:db8::53","2001:db8::1:53"]})");
    // Two hosts in one process: the configured one built first, then one as shipped; neither sees the other's.
    const HostContext configured = InstallationSettings::read(folder.path / "s.json").context();
    const HostContext shipped = InstallationSettings().context();
    EXPECT_EQ(shipped.publicResolvers, PublicResolvers());
    struct Row {
        const HostContext& context;
        std::string first, second, firstIPv6, secondIPv6;
    };
    const std::vector<Row> rows{
        {configured, "198.51.100.53", "203.0.113.53", "2001:db8::53", "2001:db8::1:53"},
        {shipped, "1.1.1.1", "8.8.8.8", "2606:4700:4700::1111", "2001:4860:4860::8888"},
    };
    for (const auto& row : rows) {
        const PublicResolvers& resolvers = row.context.publicResolvers;
        EXPECT_EQ(resolvers.ipv4Text(0), row.first);
        EXPECT_EQ(resolvers.ipv6Text(1), row.secondIPv6);
        EXPECT_EQ(DiagnosticResolver(DiagnosticResolver::google, resolvers).rawValue(), row.second);
        EXPECT_EQ(DiagnosticResolver::allCases(resolvers)[0].url(), "https://" + row.first + "/dns-query");
        const auto destinations = ExitAddressFamily::Destinations::of(resolvers);
        EXPECT_EQ(destinations.firstIPv6, row.firstIPv6);
        EXPECT_EQ(destinations.secondIPv6, row.secondIPv6);
        EXPECT_EQ(destinations.controlIPv4, row.first);
        EXPECT_EQ(TemporaryGatewayHTTP::optionsOf(row.context).resolvers,
                  (std::array<std::string, 2>{"https://" + row.first + "/dns-query",
                                              "https://" + row.second + "/dns-query"}));
        EXPECT_EQ(LeaseRecord::publicResolver(resolvers), row.first);
    }
    // What nothing configures is the program as shipped.
    EXPECT_EQ(TemporaryGatewayHTTP::Options().resolvers, TemporaryGatewayHTTP::optionsOf(shipped).resolvers);
    EXPECT_EQ(ExitAddressFamily::Destinations().controlIPv4, "1.1.1.1");
}

TEST(InstallationSettings, TheSplitDNSResolversComeFromTheFile) {
    fixtures::ScratchFolder folder("tv-settings-");
    const InstallationSettings defaults;
    EXPECT_EQ(defaults.domesticIPv4Resolvers.size(), 2u);
    EXPECT_EQ(defaults.domesticIPv6Resolvers.size(), 2u);
    writeText(folder.path / "s.json", R"({"domesticIPv4Resolvers":["192.0.2.53","192.0.2.54"],)"
                                      R"("domesticIPv6Resolvers":["2001:db8::53","2001:db8::54"],)"
                                      R"("proxiedResolverAddress":"203.0.113.53"})");
    const InstallationSettings settings = InstallationSettings::read(folder.path / "s.json");
    EXPECT_EQ(settings.domesticIPv4Resolvers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
    EXPECT_EQ(settings.domesticIPv6Resolvers, (std::vector<std::string>{"2001:db8::53", "2001:db8::54"}));
    EXPECT_EQ(settings.proxiedResolverAddress, "203.0.113.53");
}

TEST(InstallationSettings, TheLookupTestNamesReachTheLookupCheck) {
    fixtures::ScratchFolder folder("tv-settings-");
    EXPECT_EQ(InstallationSettings().lookupTestNames, (std::vector<std::string>{"example.com", "example.net"}));
    EXPECT_EQ(InstallationSettings().context().testNames, HostContext().testNames);
    writeText(folder.path / "s.json", R"({"lookupTestNames":["lookup-one.test","lookup-two.test"]})");
    EXPECT_EQ(InstallationSettings::read(folder.path / "s.json").context().testNames,
              (std::vector<std::string>{"lookup-one.test", "lookup-two.test"}));
}

TEST(InstallationSettings, TheTemporaryGatewayHostReachesTheProfileBuilder) {
    fixtures::ScratchFolder folder("tv-settings-");
    EXPECT_EQ(InstallationSettings().temporaryGatewayHost, temporaryGatewayHost);
    EXPECT_EQ(InstallationSettings().context().temporaryGatewayHost, temporaryGatewayHost);
    writeText(folder.path / "s.json", R"({"temporaryGatewayHost":"gw.relay.test"})");
    const HostContext context = InstallationSettings::read(folder.path / "s.json").context();
    EXPECT_EQ(context.temporaryGatewayHost, "gw.relay.test");
    // The application's profile builder takes the configured name and no longer the default.
    EXPECT_NO_THROW(GuardConfiguration::temporaryHTTP(context, "gw.relay.test", std::nullopt, 3128, "u", "p",
                                                      "203.0.113.9", RoutingMode::global, std::nullopt));
    EXPECT_THROW(GuardConfiguration::temporaryHTTP(context, std::string(temporaryGatewayHost), std::nullopt, 3128, "u",
                                                   "p", "203.0.113.9", RoutingMode::global, std::nullopt),
                 GuardError);
    EXPECT_NO_THROW(GuardConfiguration::temporaryHTTP(HostContext(), std::string(temporaryGatewayHost), std::nullopt,
                                                      3128, "u", "p", "203.0.113.9", RoutingMode::global,
                                                      std::nullopt));
}

TEST(InstallationSettings, TheExitEchoReachesTheGatewaysExitCheck) {
    fixtures::ScratchFolder folder("tv-settings-");
    EXPECT_EQ(InstallationSettings().exitEchoURL, "https://api.ipify.org/");
    EXPECT_EQ(TemporaryGatewayHTTP::Options().exitEcho, "https://api.ipify.org/");
    EXPECT_EQ(TemporaryGatewayHTTP::optionsOf(InstallationSettings().context()).exitEcho, "https://api.ipify.org/");
    writeText(folder.path / "s.json", R"({"exitEchoURL":"https://198.51.100.80/ip"})");
    const HostContext context = InstallationSettings::read(folder.path / "s.json").context();
    EXPECT_EQ(TemporaryGatewayHTTP::optionsOf(context).exitEcho, "https://198.51.100.80/ip");
    EXPECT_EQ(TemporaryGatewayHTTP::Options().exitEcho, "https://api.ipify.org/");
}

TEST(InstallationSettings, EachKindOfBrokenFileIsRefused) {
    fixtures::ScratchFolder folder("tv-settings-");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::string good = R"({"diagnosticResolvers":["1.1.1.1","8.8.8.8"]})";
    const std::vector<Case> cases{
        {"not JSON", [](const fs::path& p) { writeText(p, "{diagnosticResolvers:"); }},
        {"empty", [](const fs::path& p) { writeText(p, ""); }},
        {"not an object", [](const fs::path& p) { writeText(p, "[]"); }},
        {"a key of the wrong type", [](const fs::path& p) { writeText(p, R"({"diagnosticResolvers":"1.1.1.1"})"); }},
        {"one resolver", [](const fs::path& p) { writeText(p, R"({"diagnosticResolvers":["1.1.1.1"]})"); }},
        {"three resolvers",
         [](const fs::path& p) { writeText(p, R"({"diagnosticResolvers":["1.1.1.1","8.8.8.8","9.9.9.9"]})"); }},
        {"a name for an address",
         [](const fs::path& p) { writeText(p, R"({"diagnosticResolvers":["one.one.one.one","8.8.8.8"]})"); }},
        {"an IPv6 address among the IPv4 ones",
         [](const fs::path& p) { writeText(p, R"({"diagnosticResolvers":["::1","8.8.8.8"]})"); }},
        {"an IPv4 address among the IPv6 ones",
         [](const fs::path& p) { writeText(p, R"({"diagnosticResolversIPv6":["1.1.1.1","2001:db8::1"]})"); }},
        {"one domestic resolver",
         [](const fs::path& p) { writeText(p, R"({"domesticIPv4Resolvers":["223.5.5.5"]})"); }},
        {"an IPv4 address among the domestic IPv6 ones",
         [](const fs::path& p) { writeText(p, R"({"domesticIPv6Resolvers":["223.5.5.5","2001:db8::1"]})"); }},
        {"one lookup name", [](const fs::path& p) { writeText(p, R"({"lookupTestNames":["example.com"]})"); }},
        // A name led by "-" would reach getent as an option.
        {"a lookup name led by a hyphen",
         [](const fs::path& p) { writeText(p, R"({"lookupTestNames":["-s","example.net"]})"); }},
        {"a lookup name with a blank",
         [](const fs::path& p) { writeText(p, R"({"lookupTestNames":["example com","example.net"]})"); }},
        {"an empty lookup name", [](const fs::path& p) { writeText(p, R"({"lookupTestNames":["","example.net"]})"); }},
        {"a temporary gateway host with a blank",
         [](const fs::path& p) { writeText(p, R"({"temporaryGatewayHost":"tg tovek"})"); }},
        {"an empty temporary gateway host", [](const fs::path& p) { writeText(p, R"({"temporaryGatewayHost":""})"); }},
        // The exit check's request goes out through the gateway: only a plain https URL of a host.
        {"an exit echo over plain HTTP",
         [](const fs::path& p) { writeText(p, R"({"exitEchoURL":"http://api.ipify.org/"})"); }},
        {"an exit echo with user information",
         [](const fs::path& p) { writeText(p, R"({"exitEchoURL":"https://u:p@api.ipify.org/"})"); }},
        {"an exit echo without a host", [](const fs::path& p) { writeText(p, R"({"exitEchoURL":"https:///ip"})"); }},
        {"an exit echo that is not a URL",
         [](const fs::path& p) { writeText(p, R"({"exitEchoURL":"api.ipify.org"})"); }},
        {"a proxied resolver that is not an IPv4 address",
         [](const fs::path& p) { writeText(p, R"({"proxiedResolverAddress":"2001:db8::53"})"); }},
        {"larger than 65,536 bytes",
         [&](const fs::path& p) { writeText(p, good + std::string(InstallationSettings::sizeLimit, ' ')); }},
        {"a symbolic link to a good file",
         [&](const fs::path& p) {
             writeText(p.string() + ".target", good);
             fs::create_symlink(p.string() + ".target", p);
         }},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }},
        {"owned by another user",
         [&](const fs::path& p) {
             writeText(p, good);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        if (std::string(c.what) == "owned by another user" && ::geteuid() != 0) continue;  // needs root to chown
        const fs::path path = folder.path / ("case" + std::to_string(index++) + ".json");
        c.make(path);
        EXPECT_TRUE(refused(path)) << c.what;
    }
    // Exactly at the size limit is still read.
    const fs::path edge = folder.path / "edge.json";
    writeText(edge, good + std::string(InstallationSettings::sizeLimit - good.size(), ' '));
    EXPECT_FALSE(refused(edge));
}

// Only root may have written the values the root core runs on: a file that group or others may write, or one below a
// folder another user owns or may write into (where it could be replaced), is refused; in a sticky folder such as
// /tmp others may add entries but cannot replace root's.
TEST(InstallationSettings, AFileOrFolderOthersMayChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the owners need root";
    fixtures::ScratchFolder folder("tv-settings-");
    const std::string good = R"({"diagnosticResolvers":["1.1.1.1","8.8.8.8"]})";
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        mode_t fileMode;
        bool refused;
    };
    const std::vector<Case> cases{
        {"root's file in root's folder", 0755, 0, 0644, false},
        {"a file others may write", 0755, 0, 0666, true},
        {"a file the group may write", 0755, 0, 0664, true},
        {"a folder others may write", 0777, 0, 0644, true},
        {"a folder the group may write", 0775, 0, 0644, true},
        {"a sticky folder, where others cannot replace root's file", 01777, 0, 0644, false},
        {"a folder of another user", 0755, 65534, 0644, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path sub = folder.path / ("f" + std::to_string(index++));
        fs::create_directory(sub);
        const fs::path path = sub / "installation.json";
        writeText(path, good);
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(sub.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.folderMode), 0);
        EXPECT_EQ(refused(path), c.refused) << c.what;
    }
}
