// The core program's command line: every mode row against argument lists that match it, miss it by one argument
// or carry a value that fails its checks, run as root and as an ordinary user (a sandbox's test user), each with
// its exit status and its exact standard output and error. The programs run inside the mount sandbox, so the
// watchdog rows touch only the sandbox's journal folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CoreHost/CoreHostRig.hpp"
#include "GuardDomain/Build/MacBuild.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#ifdef TOVEK_TEST_SIGNING_KEY
#include "CodeSigning.hpp"
#endif

namespace {

using namespace tovek;
using namespace tovek::netns;

constexpr const char* administrator = "Explicit administrator authorization required.\n";
const std::string versionLine = "TovekCore 0.1.43; standalone Linux TUN on " + std::string(MacBuild::abi) +
                                "; offline-info performs no network mutation\n";
constexpr const char* usage =
    "usage: TovekCore --offline-update-location | --offline-info | --offline-check-update-archive ARCHIVE | "
    "--offline-helper-self-check | --launch-broker | --serve SOCKET UID PID START | --update SOCKET UID PID START | "
    "--watchdog JOURNAL PID START\n";
// The second line of a refusal by this unsigned build's core.
const std::string unsignedCore = "the core at " + std::filesystem::canonical(TOVEK_CORE_PROGRAM).string() +
                                 " is not signed by the installation's key\n";
const std::string locationLine = std::string(layout::applicationBundle) + "\n";
constexpr const char* journalID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

struct Row {
    std::vector<std::string> arguments;
    Outcome root;
    Outcome user;  // the same lists run by an ordinary user
};

class CoreModes : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = sandboxUnavailableReason()) TOVEK_INTEGRATION_SKIP(*reason);
        sandbox.emplace();
        // A structurally valid update archive (the bundle's three required files) and a file that is no zip.
        const auto made = runCommand({"python3", "-c",
                                      "import sys, zipfile\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                      "    for name in ('Contents/Info.plist', 'Contents/MacOS/TovekMac',\n"
                                      "                 'Contents/Helpers/TovekCore'):\n"
                                      "        z.writestr('\u6258\u7ef4.app/' + name, 'x')\n",
                                      sandbox->hostPath("/tmp/update.zip")});
        ASSERT_TRUE(made.ok()) << made.describe();
        std::filesystem::permissions(sandbox->hostPath("/tmp/update.zip"), std::filesystem::perms(0644));
        sandbox->writeFile("/tmp/not-a-zip", "plain text\n");
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& arguments, bool asRoot) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CommandOptions options{.timeout = std::chrono::seconds(20)};
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        if (!asRoot) options.credentials = sandbox->users()[0].credentials();
        return sandbox->run(argv, options);
    }

    void check(const std::string& program, const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            std::string name;
            for (const auto& argument : row.arguments)
                name += " [" + argument + "]";
            for (bool asRoot : {true, false}) {
                SCOPED_TRACE((asRoot ? "root:" : "user:") + name);
                const Outcome& expected = asRoot ? row.root : row.user;
                const auto result = run(program, row.arguments, asRoot);
                EXPECT_EQ(result.exitCode, expected.status) << result.describe();
                EXPECT_EQ(result.out, expected.out);
                EXPECT_EQ(result.err, expected.err);
            }
        }
    }

    std::optional<Sandbox> sandbox;
};

TEST_F(CoreModes, EveryArgumentListAsRootAndAsAnOrdinaryUser) {
    const Outcome refused{1, "", administrator};
    const Outcome noMode{64, "", usage};
    const Outcome silentFailure{1, "", ""};
    const std::string notZip = "Offline archive validation failed.\nthe archive at /tmp/not-a-zip: ZIP_SIZE\n";
    const std::string missingZip =
        "Offline archive validation failed.\nthe archive at /tmp/missing.zip: No such file or directory\n";
    const std::string session = "/tmp/tvmac-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9/control.sock";
    const std::string longPath = "/tmp/tvmac-" + std::string(100, 'a');
    const std::vector<Row> rows{
        // The offline modes, for anyone.
        {{"--offline-update-location"}, {0, locationLine, ""}, {0, locationLine, ""}},
        {{"--offline-info"}, {0, versionLine, ""}, {0, versionLine, ""}},
        {{"--offline-check-update-archive", "/tmp/update.zip"},
         {0, "OFFLINE_UPDATE_ARCHIVE_VALID entries=3\n", ""},
         {0, "OFFLINE_UPDATE_ARCHIVE_VALID entries=3\n", ""}},
        // A refusal says why in a second line where the reason is local.
        {{"--offline-check-update-archive", "/tmp/not-a-zip"}, {1, "", notZip}, {1, "", notZip}},
        {{"--offline-check-update-archive", "/tmp/missing.zip"}, {1, "", missingZip}, {1, "", missingZip}},
        // An unsigned program fails its own identity check.
        {{"--offline-helper-self-check"},
         {1, "", "Offline helper identity check failed.\n" + unsignedCore},
         {1, "", "Offline helper identity check failed.\n" + unsignedCore}},
        // One argument too many or too few is no offline mode: the administrator check, then no row.
        {{"--offline-info", "extra"}, noMode, refused},
        {{"--offline-update-location", "extra"}, noMode, refused},
        {{"--offline-check-update-archive"}, noMode, refused},
        {{"--offline-check-update-archive", "/tmp/update.zip", "/tmp/update.zip"}, noMode, refused},
        {{}, noMode, refused},
        {{"--unknown"}, noMode, refused},
        {{"--help"}, noMode, refused},
        {{"--version"}, noMode, refused},
        // The broker serves only from a checked copy of a signed program: this one is not signed.
        {{"--launch-broker"}, {1, "", "Privileged launch service could not start.\n" + unsignedCore}, refused},
        {{"--launch-broker", "extra"}, noMode, refused},
        // Sessions: four or six arguments are no row; five that fail their checks end silently with 1.
        {{"--serve", session, "1000", "2"}, noMode, refused},
        {{"--serve", session, "1000", "2", "3", "4"}, noMode, refused},
        {{"--update", session, "1000", "2"}, noMode, refused},
        {{"--serve", "/var/run/control.sock", "1000", "2", "3"}, silentFailure, refused},
        {{"--serve", session, "0", "2", "3"}, silentFailure, refused},
        {{"--serve", session, "4294967296", "2", "3"}, silentFailure, refused},
        {{"--serve", session, "-1", "2", "3"}, silentFailure, refused},
        {{"--serve", session, "1000", "1", "3"}, silentFailure, refused},
        {{"--serve", session, "1000", "2147483648", "3"}, silentFailure, refused},
        {{"--serve", session, "1000", "2", "18446744073709551616"}, silentFailure, refused},
        {{"--serve", session, "1000", "2", "+3"}, silentFailure, refused},
        {{"--serve", longPath, "1000", "2", "3"}, silentFailure, refused},
        {{"--update", session, "1000", "2", "3"}, silentFailure, refused},  // pid 2 never started at 3
        // The watchdog: three or five arguments are no row; a journal id that is no UUID keeps the journal; a
        // dead owner with no journal ends cleanly.
        {{"--watchdog", journalID, "2"}, noMode, refused},
        {{"--watchdog", journalID, "2", "3", "4"}, noMode, refused},
        {{"--watchdog", "not-a-journal", "2", "3"},
         {1, "", "Network recovery journal retained.\nthe network recovery journal not-a-journal: JOURNAL_OWNER\n"},
         refused},
        {{"--watchdog", journalID, "two", "3"}, silentFailure, refused},
        {{"--watchdog", journalID, "2", "-3"}, silentFailure, refused},
        {{"--watchdog", journalID, "2", "3"}, {0, "", ""}, refused},
    };
    check(TOVEK_CORE_PROGRAM, rows);
}

// Broken installation settings stop the core before any mode with the status both programs share (78), a line of
// the code and a line naming the file and, for a bad value, its key; for root and an ordinary user alike.
TEST_F(CoreModes, BrokenInstallationSettingsNameTheFileAndTheKey) {
    const std::string file = "/etc/tovek/installation.json";
    struct Broken {
        std::string text;
        uid_t owner;
        std::string why;
    };
    const uid_t user = sandbox->users()[0].uid;
    const std::vector<Broken> rows{
        {"{", 0, file + ": not a JSON object of settings: "},
        {"{}", user, file + ": not owned by root"},
        {"{}" + std::string(70'000, ' '), 0, file + ": larger than 65536 bytes"},
        {R"({"diagnosticResolvers":"1.1.1.1"})", 0, file + ": key \"diagnosticResolvers\": "},
        {R"({"diagnosticResolvers":["1.1.1.1"]})", 0, file + ": key \"diagnosticResolvers\": needs two IPv4 addresses"},
        {R"({"domesticIPv6Resolvers":["223.5.5.5","2001:db8::1"]})", 0,
         file + ": key \"domesticIPv6Resolvers\": needs two IPv6 addresses"},
        {R"({"proxiedResolverAddress":"2001:db8::53"})", 0,
         file + ": key \"proxiedResolverAddress\": needs an IPv4 address"},
        {R"({"exitEchoURL":"http://api.ipify.org/"})", 0, file + ": key \"exitEchoURL\": needs an https URL"},
    };
    for (const auto& row : rows) {
        sandbox->writeFile(file, row.text, 0644, row.owner, row.owner);
        for (bool asRoot : {true, false}) {
            SCOPED_TRACE((asRoot ? "root: " : "user: ") + row.why);
            const auto result = run(TOVEK_CORE_PROGRAM, {"--offline-info"}, asRoot);
            EXPECT_EQ(result.exitCode, 78) << result.describe();
            EXPECT_EQ(result.out, "");
            const std::string head = "TovekCore: INSTALLATION_SETTINGS\nTovekCore: " + row.why;
            EXPECT_EQ(result.err.substr(0, head.size()), head);
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        }
    }
}

// A core built with AddressSanitizer is larger than the 32 MiB the check's private copy takes, so this runs in the
// plain build only.
#if defined(TOVEK_TEST_SIGNING_KEY) && !defined(__SANITIZE_ADDRESS__)
// A copy signed with the test build's key passes its own identity check, as root and as an ordinary user; the
// same copy with one byte of its image changed no longer does.
TEST_F(CoreModes, ASignedCorePassesItsIdentityCheck) {
    const std::filesystem::path folder = sandbox->hostPath("/opt/tovek/bin");
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string stripped = (folder / "stripped").string();
    ASSERT_TRUE(runCommand({"strip", "-o", stripped, TOVEK_CORE_PROGRAM}).ok());
    ASSERT_EQ(fixtures::sign(stripped, folder / "TovekCore", fixtures::testTeam, "com.tovekvpn.native.core"), 0);
    std::filesystem::permissions(folder / "TovekCore", std::filesystem::perms(0755));
    const Outcome passed{0, "OFFLINE_HELPER_IDENTITY_PASSED; no registration, elevation or network change\n", ""};
    check("/opt/tovek/bin/TovekCore", {{{"--offline-helper-self-check"}, passed, passed}});

    Bytes image = fixtures::readBytes(folder / "TovekCore");
    image[image.size() / 2] ^= 0x01;
    fixtures::writeBytes(folder / "Tampered", image);
    std::filesystem::permissions(folder / "Tampered", std::filesystem::perms(0755));
    const Outcome failed{1, "",
                         "Offline helper identity check failed.\nthe core at /opt/tovek/bin/Tampered is not signed by "
                         "the installation's key\n"};
    check("/opt/tovek/bin/Tampered", {{{"--offline-helper-self-check"}, failed, failed}});
}
#endif

}  // namespace
