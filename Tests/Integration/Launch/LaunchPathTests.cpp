// Each launch path of the core client in a mount sandbox, with the real install layout: the application's side
// (Driver/LaunchDriver) runs as a test user, the test broker and the test core as root, and pkexec, sudo and
// systemctl are stubs (pkexec and sudo setuid root on the sandbox's tmpfs). A launch either gives a core that
// connects back as root, or the path's error code and trace steps. Also the broker's registration state and
// registration, and the login item's two files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CodeSigning.hpp"
#include "Driver/DriverOutcome.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/AdministratorAuthorization.hpp"
#include "MacSupport/Login/LoginItem.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test builds an installation in a sandbox, sets what the stubs will answer, runs the driver
// as the test user and checks the decoded outcome against the stubs' logs. LaunchSandbox carries
// that flow: SetUp places the stubs, installBundle and installUnits lay down the files, answer and
// script choose the replies, and drive runs the application's side. The test, the stubs and the
// driver share state through files in the sandbox, so a case has to reset what the case before it
// left. Paths are written as the sandbox sees them, and host() translates them for the test's own
// file access.
const std::string bundle(layout::applicationBundle);
const std::string core = bundle + "/" + std::string(layout::bundleCore);
const std::string gateFolder = fs::path(layout::developmentGate).parent_path().string();

// Answers is-enabled from "/run/tovek/systemctl-state" ("<unit> <answer>" lines; no line: no answer and status 1)
// and enables units by rewriting their lines, unless "/run/tovek/systemctl-enable-ignored" exists. show answers
// as systemd does: the unit file state from the same lines, the file from where systemd looks first (/etc before
// /lib), and for a unit without a line or a file, empty values.
const char* const systemctlStub = R"sh(#!/bin/sh
state=/run/tovek/systemctl-state
echo "$*" >> /run/tovek/systemctl.log
[ -e /run/tovek/systemctl-silent ] && { sleep 30; exit 1; }
case "$1" in
show)
  [ "$2 $3" = "-p FragmentPath,UnitFileState" ] || exit 1
  answer=$(sed -n "s/^$4 //p" $state)
  fragment=
  for folder in /etc/systemd/system /lib/systemd/system; do
    [ -n "$answer" ] && [ -z "$fragment" ] && [ -e "$folder/$4" ] && fragment=$folder/$4
  done
  [ -n "$fragment" ] || answer=
  echo "FragmentPath=$fragment"
  echo "UnitFileState=$answer"
  exit 0 ;;
is-enabled)
  answer=$(sed -n "s/^$2 //p" $state)
  [ -n "$answer" ] || exit 1
  echo "$answer"
  [ "$answer" = enabled ] && exit 0
  exit 1 ;;
enable)
  shift
  [ "$1" = --now ] && shift
  [ -e /run/tovek/systemctl-enable-ignored ] && exit 0
  for unit; do sed -i "s/^$unit .*/$unit enabled/" $state; done
  exit 0 ;;
unmask)
  # The broker's approval: a masked unit becomes one that is merely not enabled.
  shift
  for unit; do sed -i "s/^$unit masked.*/$unit disabled/" $state; done
  exit 0 ;;
esac
exit 1
)sh";

// The developer gate: reports the digest of the core it has installed, installs one on --sync, starts it on
// --launch for the user sudo names.
const char* const gateScript = R"sh(#!/bin/sh
dir=/opt/tovek/libexec/com.tovekvpn.native.development
echo "$*" >> $dir/gate.log
case "$1" in
--status)
  [ -f $dir/TovekCore ] || exit 1
  printf 'LOCAL_DEVELOPMENT_GRANT_ACTIVE %s\n' "$(sha256sum < $dir/TovekCore | cut -d' ' -f1)"
  exit 0 ;;
--sync)
  [ -e $dir/sync-fails ] && exit 1
  [ -f "$3" ] && [ -f "$4" ] || exit 3
  cp "$2" $dir/TovekCore.new && chmod 0755 $dir/TovekCore.new && mv $dir/TovekCore.new $dir/TovekCore
  exit 0 ;;
--launch)
  setsid $dir/TovekCore --serve "$2" "$SUDO_UID" "$3" "$4" </dev/null >/dev/null 2>&1 &
  exit 0 ;;
esac
exit 2
)sh";

// A file that is missing or cannot be opened reads as an empty string. The checks that a stub was
// not called rely on this, as a log that was never written compares equal to "".
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Looks for one event with both the step and the outcome; its position and any repeats do not
// matter.
bool hasEvent(const fixtures::DriverOutcome& outcome, TraceStep step, TraceOutcome result) {
    return std::any_of(outcome.events.begin(), outcome.events.end(),
                       [&](const AttemptEvent& e) { return e.step == step && e.outcome == result; });
}

// Gives a copy of the oldest event of the step, as the events are stored oldest first, or nothing
// if the step was not reached.
std::optional<AttemptEvent> eventOf(const fixtures::DriverOutcome& outcome, TraceStep step) {
    for (const auto& event : outcome.events) {
        if (event.step == step) return event;
    }
    return std::nullopt;
}

// GoogleTest makes a new fixture object for each test, so files and stub answers carry over
// between the cases of one test but not from one test to the next.
class LaunchSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        TOVEK_REQUIRE_SANDBOX();
        // The virtual calls here and below reach a derived fixture's overrides because SetUp runs
        // on the complete object; from this class's constructor they would give the base answers.
        sandbox_ = std::make_unique<netns::Sandbox>(
            netns::SandboxOptions{.stubs = {{"/usr/bin/systemctl", systemctlStub}}, .extraFolders = extraFolders()});
        const std::string elevate = readFile(TOVEK_TEST_ELEVATE);
        // A bound path cannot be bound over again: a test that needs no runnable pkexec says so here.
        sandbox_->addStub(
            {"/usr/bin/pkexec", pkexecRunnable() ? elevate : std::string(), pkexecRunnable() ? 04755u : 0644u});
        sandbox_->addStub({"/usr/bin/sudo", elevate, 04755});
    }

    // When false, SetUp puts an empty file with mode 0644 at the path of pkexec, so it exists but
    // cannot be executed. The answer is taken before the test body starts.
    virtual bool pkexecRunnable() const { return true; }
    // Folders handed to the sandbox when it is constructed, so a fixture has to name them here and
    // not in the test body.
    virtual std::vector<std::string> extraFolders() const { return {}; }
    const netns::TestUser& user() const { return sandbox_->users()[0]; }

    // The test core without its debugging sections: a core is at most 32 MiB.
    std::string strippedCore() {
        // Kept in the scratch folder, so a test that installs the bundle for every case strips the
        // core only once.
        const std::string stripped = (scratch_.path / "tovek_test_core").string();
        if (!fs::exists(stripped)) {
            const auto result = netns::runCommand({"strip", "-o", stripped, TOVEK_TEST_CORE_PATH});
            EXPECT_TRUE(result.ok()) << result.describe();
        }
        return stripped;
    }
    std::string host(const std::string& path) const { return sandbox_->hostPath(path); }

    // The bundle at the install location: the signed test core, and a main executable signed by the same team
    // (the broker path) or unsigned (the administrator path). Root-owned, 0755.
    void installBundle(bool signedApplication) {
        // The systemd folder made here is also what installUnits looks for before it copies the
        // units into the bundle, so a test that wants them there installs the bundle first.
        for (const char* folder : {"/Contents/MacOS", "/Contents/Helpers", "/Contents/Library/systemd"}) {
            fs::create_directories(host(bundle + folder));
        }
        // A failed assertion here leaves only this helper, not the calling test.
        ASSERT_EQ(fixtures::sign(strippedCore(), host(core), fixtures::testTeam, "com.tovekvpn.native.core"), 0);
        const std::string application = host(bundle + "/Contents/MacOS/TovekMac");
        if (signedApplication) {
            ASSERT_EQ(fixtures::sign("/bin/true", application), 0);
        } else {
            // Overwriting allows a second installation over a bundle that is still in place;
            // without the option copy_file would throw on the existing file.
            fs::copy_file("/bin/true", application, fs::copy_options::overwrite_existing);
        }
        // Done last, because signing and copying create files with modes of their own. The modes
        // matter: a group-writable folder is enough to make the registration state "missing". The
        // iterator does not visit its starting folder, so the bundle's own mode is set separately
        // below.
        for (const auto& entry : fs::recursive_directory_iterator(host(bundle))) {
            fs::permissions(entry.path(), fs::perms(0755));
        }
        fs::permissions(host(bundle), fs::perms(0755));
    }

    // The units as the build configures them, in the bundle and in `folder`, and systemctl's answers.
    void installUnits(const std::string& socketAnswer, const std::string& serviceAnswer,
                      std::string_view folder = layout::unitDirectory) {
        for (std::string_view unit : {layout::brokerSocketUnit, layout::brokerServiceUnit}) {
            const std::string text = readFile(std::string(TOVEK_UNIT_FOLDER) + "/" + std::string(unit));
            // readFile returns an empty text for a missing unit, and this stops such a text from
            // being installed as if it were the unit.
            ASSERT_FALSE(text.empty()) << unit;
            sandbox_->writeFile(std::string(folder) + "/" + std::string(unit), text);
            if (fs::exists(host(bundle + "/Contents/Library/systemd"))) {
                sandbox_->writeFile(bundle + "/Contents/Library/systemd/" + std::string(unit), text);
            }
        }
        // Replaces the answers for both units, also when the call only adds copies in a second
        // folder.
        answer(socketAnswer, serviceAnswer);
    }

    // Rewrites the whole state file, so both answers have to be given each time. An empty answer
    // leaves the unit's line out: with "enabled" and "" only the socket has a line, and the
    // systemctl stub then shows the service with an empty file path and state.
    void answer(const std::string& socketAnswer, const std::string& serviceAnswer) {
        std::string state;
        if (!socketAnswer.empty()) state += std::string(layout::brokerSocketUnit) + " " + socketAnswer + "\n";
        if (!serviceAnswer.empty()) state += std::string(layout::brokerServiceUnit) + " " + serviceAnswer + "\n";
        sandbox_->writeFile("/run/tovek/systemctl-state", state);
    }

    // What the pkexec or sudo stub does next.
    void script(const std::string& tool, const std::string& actions) {
        // Actions are joined by "+", as in "sleep:200+exit:126". They stay in force for later
        // calls of the tool until the next script().
        sandbox_->writeFile("/run/tovek/" + tool + "-stub", actions + "\n");
        // Dropping the old log makes stubLog show only the calls made since this script was set.
        // Some tests set the same script again just for that.
        fs::remove(host("/run/tovek/" + tool + "-stub.log"));
    }
    // One line for a call, with the arguments separated by tabs and the tool's own name left out.
    // An empty result means that the tool was not called since the last script().
    std::string stubLog(const std::string& tool) const { return readFile(host("/run/tovek/" + tool + "-stub.log")); }

    fixtures::DriverOutcome drive(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        arguments.insert(arguments.begin(), TOVEK_LAUNCH_DRIVER);
        // The caller's entries stay ahead of these two, so a HOME given by a test comes before the
        // user's own in the list.
        environment.push_back("HOME=" + user().home);
        environment.push_back("PATH=/usr/bin:/bin");
        const auto result =
            sandbox_->run(arguments, {.timeout = 90s, .credentials = user().credentials(), .environment = environment});
        fixtures::DriverOutcome outcome;
        try {
            // Success is judged by the output alone: a driver that stopped with a usage error
            // printed nothing, which does not decode. The failure is recorded here and the result
            // becomes "no outcome", so the calling test goes on to its own comparisons instead of
            // ending in an exception.
            outcome = json::decode<fixtures::DriverOutcome>(result.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << result.describe() << "\n" << result.out << result.err;
            outcome.result = "no outcome";
        }
        return outcome;
    }

    // Declared before the sandbox and therefore destroyed after it, as members go in reverse
    // order. The sandbox pointer is null until SetUp fills it.
    fixtures::ScratchFolder scratch_{"tv-launch-"};
    std::unique_ptr<netns::Sandbox> sandbox_;
};

}  // namespace

TEST_F(LaunchSandbox, TheRegistrationStateFollowsTheInstallationAndSystemctl) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* state;
    };
    // Every damaged case starts here and then changes one thing, so the expected state has a
    // single cause. It also undoes the case before: the bundle goes with any altered owner or
    // mode, and the units and the answers are written again.
    const auto fresh = [this] {
        fs::remove_all(host(bundle));
        installBundle(true);
        // "static" is what systemd reports for a unit without an [Install] section, which the
        // broker's service does not have; only the socket is ever enabled.
        installUnits("enabled", "static");
    };
    const std::vector<Case> cases{
        {"no bundle at the install location", [&] { fs::remove_all(host(bundle)); }, "missing"},
        {"installed and enabled", fresh, "enabled"},
        {"the socket not enabled",
         [&] {
             fresh();
             answer("disabled", "static");
         },
         "notRegistered"},
        {"the socket masked",
         [&] {
             fresh();
             answer("masked-runtime", "static");
         },
         "requiresApproval"},
        {"the service masked",
         [&] {
             fresh();
             answer("enabled", "masked");
         },
         "requiresApproval"},
        {"systemctl knows no service",
         [&] {
             fresh();
             // The service's unit file is still in its folder here. The stub reports an empty path
             // and state for a unit without a line, as systemd does for one it does not know.
             answer("enabled", "");
         },
         "missing"},
        {"the service unit not installed",
         [&] {
             fresh();
             fs::remove(host(std::string(layout::unitDirectory) + "/" + std::string(layout::brokerServiceUnit)));
         },
         "missing"},
        {"a bundle folder writable by its group",
         [&] {
             fresh();
             // The core keeps its mode 0755; only a folder on the way to it is writable by the
             // group, and that alone has to change the state.
             fs::permissions(host(bundle + "/Contents"), fs::perms(0775));
         },
         "missing"},
        {"a core owned by the user",
         [&] {
             fresh();
             ASSERT_EQ(::chown(host(core).c_str(), user().uid, user().gid), 0);
         },
         "missing"},
        {"a unit file writable by others",
         [&] {
             fresh();
             fs::permissions(host(std::string(layout::unitDirectory) + "/" + std::string(layout::brokerSocketUnit)),
                             fs::perms(0666));
         },
         "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto outcome = drive({"state"});
        // The state is optional, and an empty one equals no string, so an outcome that could not
        // be decoded fails here too.
        EXPECT_EQ(outcome.state, c.state);
    }
}

// Where the package puts its units, beside the administrator's folder, which systemd reads first.
class PackagedLaunchSandbox : public LaunchSandbox {
protected:
    std::vector<std::string> extraFolders() const override { return {std::string(layout::packageUnitDirectory)}; }
};

TEST_F(PackagedLaunchSandbox, TheRegistrationStateFollowsTheUnitFilesSystemdLoads) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* state;
    };
    const std::string packaged(layout::packageUnitDirectory);
    const std::string copied(layout::unitDirectory);
    const std::string socketUnit(layout::brokerSocketUnit);
    // The units have to go from both folders: a copy left in the administrator's folder by an
    // earlier case would be found first and hide the package's file that the next case is about.
    const auto fresh = [&] {
        fs::remove_all(host(bundle));
        for (const std::string& folder : {packaged, copied}) {
            for (std::string_view unit : {layout::brokerSocketUnit, layout::brokerServiceUnit}) {
                fs::remove(host(folder + "/" + std::string(unit)));
            }
        }
        installBundle(true);
        installUnits("enabled", "static", packaged);
    };
    const std::vector<Case> cases{
        {"the package's units, the socket enabled", fresh, "enabled"},
        {"the package's units, the socket not enabled",
         [&] {
             fresh();
             answer("disabled", "static");
         },
         "notRegistered"},
        {"the package's socket unit writable by its group",
         [&] {
             fresh();
             // No copy stands over the package's unit in this case, so this is the file systemd
             // loads and its mode decides.
             fs::permissions(host(packaged + "/" + socketUnit), fs::perms(0664));
         },
         "missing"},
        {"an administrator's copy over the package's",
         [&] {
             fresh();
             installUnits("enabled", "static", copied);
         },
         "enabled"},
        {"a copy writable by others over the package's",
         [&] {
             fresh();
             installUnits("enabled", "static", copied);
             // The package's own unit is still in order underneath. The state has to follow the
             // copy, since that is the file systemd would load.
             fs::permissions(host(copied + "/" + socketUnit), fs::perms(0666));
         },
         "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(drive({"state"}).state, std::string(c.state));
    }
}

TEST_F(LaunchSandbox, TheShippedUnitsVerifyAndStartTheInstalledCoreAsTheBroker) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0)
        TOVEK_INTEGRATION_SKIP("systemd-analyze is missing (Debian package systemd)");
    // An unsigned application is enough, as this test reads the units and has the service's
    // program checked but launches nothing.
    installBundle(false);
    installUnits("enabled", "static");
    const std::string folder(layout::unitDirectory);
    const std::string socket = folder + "/" + std::string(layout::brokerSocketUnit);
    const std::string service = folder + "/" + std::string(layout::brokerServiceUnit);
    // Offline: the units are parsed and the service's program checked, no service manager is asked.
    const auto verified = sandbox_->run({analyze, "verify", "--man=no", socket, service});
    EXPECT_TRUE(verified.ok()) << verified.describe() << verified.out << verified.err;

    const std::string socketText = readFile(host(socket));
    // The line breaks on both sides make this match a whole line, so a commented-out
    // "#ListenStream=" or a longer path does not count.
    EXPECT_NE(socketText.find("\nListenStream=" + std::string(layout::brokerSocket) + "\n"), std::string::npos);
    EXPECT_NE(socketText.find("\nSocketMode=0666\n"), std::string::npos);
    EXPECT_NE(socketText.find("\nWantedBy=sockets.target\n"), std::string::npos);
    const std::string serviceText = readFile(host(service));
    // The quotes belong to the expected text: systemd splits a command line at spaces, and they
    // hold the program's path together.
    EXPECT_NE(serviceText.find("\nExecStart=\"" + core + "\" --launch-broker\n"), std::string::npos) << serviceText;
    // With this mode systemd stops only the service's main process, so a core the broker has
    // started is not killed along with it.
    EXPECT_NE(serviceText.find("\nKillMode=process\n"), std::string::npos);
    // Only the start is matched, so any value counts as present. PrivateTmp would give the broker
    // a /tmp of its own, without the application's session folder /tmp/tvmac-*, and an [Install]
    // section would end the "static" state the other tests assume.
    for (const char* absent : {"\nPrivateTmp=", "\nProtectHome=", "\n[Install]"}) {  // as settings, not in comments
        EXPECT_EQ(serviceText.find(absent), std::string::npos) << absent;
    }
}

TEST_F(LaunchSandbox, RegisteringEnablesTheSocketThroughTheAdministratorPrompt) {
    installBundle(true);
    struct Case {
        const char* name;
        const char* pkexec;
        bool enableIgnored;
        const char* result;
        const char* state;
    };
    // 126 and 127 are pkexec's own statuses for a dismissed prompt and a refused authorisation.
    // Another status comes from the program it ran and ends up in the code, so 5 gives
    // HELPER_REGISTRATION_5. The authorised case has to stay last, because the checks after the
    // loop need the socket enabled.
    const std::vector<Case> cases{
        {"the prompt dismissed", "sleep:200+exit:126", false, "ADMIN_CANCELLED", "notRegistered"},
        {"not authorised", "exit:127", false, "ADMIN_AUTHORIZATION_FAILED", "notRegistered"},
        {"systemctl fails", "exit:5", false, "HELPER_REGISTRATION_5", "notRegistered"},
        {"enabled but not yet in effect", "become", true, "HELPER_APPROVAL_REQUIRED", "notRegistered"},
        {"authorised", "become", false, "ok", "enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the socket back to "disabled", since a granted prompt makes the stub rewrite its
        // line to "enabled".
        installUnits("disabled", "static");
        if (c.enableIgnored) {
            sandbox_->writeFile("/run/tovek/systemctl-enable-ignored", "");
        } else {
            fs::remove(host("/run/tovek/systemctl-enable-ignored"));
        }
        script("pkexec", c.pkexec);
        const auto outcome = drive({"register"});
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.state, c.state);
        // The whole log is compared, so a second prompt or another unit on the command line would
        // fail, not only a wrong command.
        EXPECT_EQ(stubLog("pkexec"), "/usr/bin/systemctl\tenable\t--now\ttovek-core-launch.socket\n");
    }
    // Registered: nothing more is asked.
    script("pkexec", "exit:126");
    // The stub would now answer as a dismissed prompt, so "ok" can only come from the enabled
    // state the last case left.
    EXPECT_EQ(drive({"register"}).result, "ok");
    EXPECT_EQ(stubLog("pkexec"), "");
    // Masked or missing: refused without a prompt.
    answer("masked-runtime", "static");
    EXPECT_EQ(drive({"register"}).result, "HELPER_APPROVAL_REQUIRED");
    fs::remove_all(host(bundle));
    // The masked answers are still in place, so this also shows that a missing bundle is reported
    // ahead of a masked unit.
    EXPECT_EQ(drive({"register"}).result, "HELPER_MISSING");
    // The log was last cleared before the enabled check, so this covers the masked and the missing
    // call together.
    EXPECT_EQ(stubLog("pkexec"), "");
}

TEST_F(LaunchSandbox, TheAdministratorPathStartsTheCoreAsRootOrReportsThePrompt) {
    installBundle(false);  // no trusted team on the application: no broker
    struct Case {
        const char* name;
        const char* pkexec;
        const char* result;
        std::optional<TraceStep> stage;
        std::optional<TraceOutcome> stageOutcome;
        std::int64_t status;
    };
    // The stage is the inner step at which the prompt fails, and the status is the number its
    // cause must carry. The authorised case has neither and is checked by the steps that
    // succeeded.
    const std::vector<Case> cases{
        {"the prompt dismissed", "sleep:300+exit:126", "ADMIN_CANCELLED", TraceStep::authorizationRights,
         TraceOutcome::cancelled, NativeAdministratorAuthorization::cancelledStatus},
        {"not authorised", "exit:127", "ADMIN_AUTHORIZATION_FAILED", TraceStep::authorizationRights,
         TraceOutcome::failed, NativeAdministratorAuthorization::deniedStatus},
        {"authorised", "sleep:300+become", "ok", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("pkexec", c.pkexec);
        const auto outcome = drive({"launch", core});
        EXPECT_EQ(outcome.result, c.result);
        // Counts prompts that were asked, not those that were granted: a dismissed one is also 1.
        EXPECT_EQ(outcome.authorizations, 1);
        if (c.stage) {
            const auto event = eventOf(outcome, *c.stage);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->outcome, *c.stageOutcome);
            ASSERT_TRUE(event->cause);
            EXPECT_EQ(event->cause->domain, TraceDomain::osStatus);
            EXPECT_EQ(event->cause->number, c.status);
            // A failed prompt leaves two events, the inner step with its cause and the surrounding
            // administrator step.
            EXPECT_TRUE(hasEvent(outcome, TraceStep::administrator, TraceOutcome::failed));
        } else {
            EXPECT_TRUE(hasEvent(outcome, TraceStep::administrator, TraceOutcome::ok));
            EXPECT_TRUE(hasEvent(outcome, TraceStep::ipcAccept, TraceOutcome::ok));
            EXPECT_TRUE(outcome.core);
            // An empty optional is not equal to 0, so a core that never answered the status
            // request fails here as well.
            EXPECT_EQ(outcome.coreUID, 0u);
        }
        // The argument vector: the core, then its command line, no shell.
        const std::string log = stubLog("pkexec");
        // For user 1000 the log reads: core path, --serve, /tmp/tvmac-…/control.sock, 1000, and
        // more after it, with tabs between. The folder's name varies, so the start and the part
        // after it are matched separately.
        EXPECT_TRUE(log.starts_with(core + "\t--serve\t/tmp/tvmac-")) << log;
        EXPECT_NE(log.find("/control.sock\t" + std::to_string(user().uid) + "\t"), std::string::npos) << log;
    }

    // An update core: "--update", and no trace kept.
    script("pkexec", "become");
    const auto update = drive({"launch", core, "--updater"});
    // The driver closes an update core without a status request, so the outcome holds no process
    // or user id to check here.
    EXPECT_EQ(update.result, "ok");
    EXPECT_TRUE(update.events.empty());
    EXPECT_TRUE(stubLog("pkexec").starts_with(core + "\t--update\t")) << stubLog("pkexec");
}

namespace {

class LaunchSandboxWithoutPkexec : public LaunchSandbox {
protected:
    bool pkexecRunnable() const override { return false; }
};

}  // namespace

// A core built with AddressSanitizer is several times larger than the 32 MiB the private copy of the core takes,
// so the paths that copy it refuse it with "HELPER_SIZE", as they must: those run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool instrumentedCore = true;
#else
// A constant rather than a conditional around the tests, so that they are compiled in both builds
// and skip themselves when run.
constexpr bool instrumentedCore = false;
#endif

TEST_F(LaunchSandboxWithoutPkexec, TheAdministratorPathFailsAtItsFirstStage) {
    installBundle(false);
    const auto missing = drive({"launch", core});
    EXPECT_EQ(missing.result, "ADMIN_AUTHORIZATION_FAILED");
    // A refused prompt gives the same result code. Only the trace tells the two apart: here the
    // failure is at authorizationCreate, before there is a prompt to refuse.
    const auto created = eventOf(missing, TraceStep::authorizationCreate);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->outcome, TraceOutcome::failed);
}

TEST_F(LaunchSandbox, TheBrokerPathStartsTheCoreAsRootThroughTheRegisteredBroker) {
    if (instrumentedCore) GTEST_SKIP() << "the instrumented core is over the private copy's size limit";
    installBundle(true);
    installUnits("enabled", "static");
    // A launch that fell back to the prompt would end in ADMIN_AUTHORIZATION_FAILED and leave a
    // log, so it could not pass for a broker launch.
    script("pkexec", "exit:127");  // never asked
    {
        auto& broker = sandbox_->spawn({.argv = {TOVEK_TEST_BROKER}});
        // The socket file is the sign that the broker has come up; a launch started earlier could
        // find nothing to connect to.
        ASSERT_TRUE(netns::eventually([&] { return fs::exists(host(std::string(layout::brokerSocket))); }))
            << broker.output();
        const auto outcome = drive({"launch", core});
        EXPECT_EQ(outcome.result, "ok") << broker.output();
        EXPECT_TRUE(hasEvent(outcome, TraceStep::serviceHelper, TraceOutcome::ok));
        EXPECT_TRUE(hasEvent(outcome, TraceStep::ipcAccept, TraceOutcome::ok));
        EXPECT_EQ(outcome.coreUID, 0u);
        EXPECT_EQ(outcome.authorizations, 0);
        EXPECT_EQ(stubLog("pkexec"), "");

        // Not registered any more (masked): refused before the broker is asked.
        answer("masked-runtime", "static");
        // The broker is still running, so this refusal can only come from the registration state.
        const auto refused = drive({"launch", core});
        EXPECT_EQ(refused.result, "HELPER_APPROVAL_REQUIRED");
        EXPECT_TRUE(hasEvent(refused, TraceStep::serviceHelper, TraceOutcome::failed));
        broker.stop();
    }
    answer("enabled", "static");
    // A Unix socket's file can outlive the process that bound it. Left in place, it would satisfy
    // the wait below before the second broker is listening.
    fs::remove(host(std::string(layout::brokerSocket)));
    auto& busy = sandbox_->spawn({.argv = {TOVEK_TEST_BROKER, "--answer", "HELPER_BUSY"}});
    ASSERT_TRUE(netns::eventually([&] { return fs::exists(host(std::string(layout::brokerSocket))); }))
        << busy.output();
    const auto outcome = drive({"launch", core});
    // The broker's own code comes through unchanged. There is no fallback to the prompt, which
    // would have ended in ADMIN_AUTHORIZATION_FAILED.
    EXPECT_EQ(outcome.result, "HELPER_BUSY");
    EXPECT_TRUE(hasEvent(outcome, TraceStep::serviceHelper, TraceOutcome::failed));
    // The launch cleaned up: no session folder is left.
    for (const auto& entry : fs::directory_iterator(host("/tmp"))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tvmac-")) << entry.path();
    }
}

TEST_F(LaunchSandbox, TheDeveloperGateInstallsTheCoreOnceAndStartsItAsRoot) {
    if (instrumentedCore) GTEST_SKIP() << "the instrumented core is over the private copy's size limit";
    installBundle(false);
    const std::string development = bundle + "/Contents/Resources/LocalDevelopment";
    fs::create_directories(host(development));
    // The gate script only checks that these two files exist before it copies the core, so their
    // content is arbitrary.
    sandbox_->writeFile(development + "/core.json", "{}");
    sandbox_->writeFile(development + "/core.sig", "signature");
    fs::create_directories(host(gateFolder));
    sandbox_->writeFile(std::string(layout::developmentGate), gateScript, 0755);
    script("sudo", "become");
    script("pkexec", "exit:127");  // never asked
    const std::string gateLog = gateFolder + "/gate.log";
    // The gate logs its arguments joined by single spaces, so this is the exact line one
    // synchronisation leaves.
    const std::string sync = "--sync " + core + " " + development + "/core.json " + development + "/core.sig\n";

    // Nothing installed yet: status fails, the core is synchronised, then started.
    auto outcome = drive({"launch", core});
    EXPECT_EQ(outcome.result, "ok");
    EXPECT_TRUE(hasEvent(outcome, TraceStep::developmentGate, TraceOutcome::ok));
    EXPECT_EQ(outcome.coreUID, 0u);
    std::string log = readFile(host(gateLog));
    // Stops at the start of the session folder's name, since the rest of the line differs from
    // launch to launch.
    EXPECT_TRUE(log.starts_with("--status\n" + sync + "--launch /tmp/tvmac-")) << log;
    // With -n sudo fails instead of asking for a password, so this path cannot stop at a prompt.
    EXPECT_EQ(stubLog("sudo").substr(0, 3), "-n\t");

    // Installed and current: started without synchronising.
    fs::remove(host(gateLog));
    // The gate reports the digest of its installed copy, which --sync made byte for byte from the
    // bundle's core, so the two agree and no second copy is needed.
    outcome = drive({"launch", core});
    EXPECT_EQ(outcome.result, "ok");
    log = readFile(host(gateLog));
    EXPECT_TRUE(log.starts_with("--status\n--launch /tmp/tvmac-")) << log;

    // An update core never goes through the gate: the administrator prompt it is.
    fs::remove(host(gateLog));
    outcome = drive({"launch", core, "--updater"});
    // The pkexec stub still refuses with 127, so the launch fails; the log below shows that the
    // prompt was asked for the update core.
    EXPECT_EQ(outcome.result, "ADMIN_AUTHORIZATION_FAILED");
    EXPECT_FALSE(fs::exists(host(gateLog)));
    EXPECT_TRUE(stubLog("pkexec").starts_with(core + "\t--update\t")) << stubLog("pkexec");
    // Set again only to clear the log, which has to be empty for the check in the "owner.json"
    // case.
    script("pkexec", "exit:127");

    // Another core in the bundle, and the gate refuses to install it.
    ASSERT_EQ(fixtures::sign(strippedCore(), host(core), "ZYXWV98765", "com.tovekvpn.native.core"), 0);
    sandbox_->writeFile(gateFolder + "/sync-fails", "");
    outcome = drive({"launch", core});
    EXPECT_EQ(outcome.result, "DEVELOPMENT_HELPER_SYNC_FAILED");
    EXPECT_TRUE(hasEvent(outcome, TraceStep::developmentGate, TraceOutcome::failed));

    // The gate gone but claimed by "owner.json": refused, and no prompt instead.
    fs::remove(host(std::string(layout::developmentGate)));
    sandbox_->writeFile(gateFolder + "/owner.json", "{}");
    outcome = drive({"launch", core});
    EXPECT_EQ(outcome.result, "DEVELOPMENT_HELPER_MISSING_NO_PROMPT");
    EXPECT_EQ(outcome.authorizations, 0);
    // Covers the failed synchronisation too, as the log was last cleared before it: neither
    // failure of the gate turns into a prompt.
    EXPECT_EQ(stubLog("pkexec"), "");
    // Without "owner.json" the administrator prompt is the way.
    fs::remove(host(gateFolder + "/owner.json"));
    // With neither the gate nor its claim present, and no signed application for the broker, the
    // prompt is what remains, and the stub refuses it with 127.
    outcome = drive({"launch", core});
    EXPECT_EQ(outcome.result, "ADMIN_AUTHORIZATION_FAILED");
    EXPECT_EQ(outcome.authorizations, 1);
}

TEST_F(LaunchSandbox, TheLoginItemWritesBothFilesUnderTheDatabaseHome) {
    const std::string home = user().home;
    const std::string agent = home + "/Library/LaunchAgents/com.tovekvpn.native.mac.login.plist";
    const std::string autostart = home + "/.config/autostart/com.tovekvpn.native.mac.login.desktop";
    const std::vector<std::string> elsewhere{"HOME=/tmp"};  // $HOME is not where the files go

    // Disabled with nothing there: nothing is created, not even the folders.
    EXPECT_EQ(drive({"login", "off", bundle}, elsewhere).result, "ok");
    EXPECT_FALSE(fs::exists(host(home + "/Library")));

    for (int round = 0; round < 2; ++round) {  // a second save replaces the first
        EXPECT_EQ(drive({"login", "on", bundle}, elsewhere).result, "ok");
    }
    for (const auto& file : {agent, autostart}) {
        struct stat info {};
        ASSERT_EQ(::stat(host(file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, user().uid);
        // The mask drops the file type from st_mode: a regular file's 0100600 becomes 0600. What
        // is left includes the setuid, setgid and sticky bits, so those must be clear as well.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    // Compares the whole agent file with the document the library builds, so anything left over
    // from the first of the two saves would show.
    EXPECT_EQ(readFile(host(agent)), toString(LoginItem::document(bundle, "TovekMac")));
    EXPECT_NE(readFile(host(autostart)).find("\nExec=\"" + bundle + "/Contents/MacOS/TovekMac\"\n"), std::string::npos);
    // HOME was /tmp for these calls, so a save that followed it would have left its folder here.
    EXPECT_FALSE(fs::exists(host("/tmp/Library")));

    // A refused bundle leaves both files as they are.
    EXPECT_EQ(drive({"login", "on", "/opt/tovek/托维"}).result, "LOGIN_ITEM_PATH");
    EXPECT_TRUE(fs::exists(host(agent)) && fs::exists(host(autostart)));

    EXPECT_EQ(drive({"login", "off", bundle}).result, "ok");
    // False only if both files are gone; one left behind would be half a login item.
    EXPECT_FALSE(fs::exists(host(agent)) || fs::exists(host(autostart)));

    // An absolute XDG_CONFIG_HOME holds the autostart entry.
    EXPECT_EQ(drive({"login", "on", bundle}, {"XDG_CONFIG_HOME=" + home + "/xdg"}).result, "ok");
    EXPECT_TRUE(fs::exists(host(home + "/xdg/autostart/com.tovekvpn.native.mac.login.desktop")));
    // Given the same variable as the save, because the entry to remove is the one under that
    // folder. The agent file does not move with it and is checked at its usual place below.
    EXPECT_EQ(drive({"login", "off", bundle}, {"XDG_CONFIG_HOME=" + home + "/xdg"}).result, "ok");
    EXPECT_FALSE(fs::exists(host(home + "/xdg/autostart/com.tovekvpn.native.mac.login.desktop")));
    EXPECT_FALSE(fs::exists(host(agent)));
}

// The autostart entry cannot be written (a folder stands where it goes; as root, no permission would stop the
// write): the save fails and leaves the agent file as it was before, absent or the earlier document.
TEST_F(LaunchSandbox, AFailedEntryWriteTakesBackTheAgentFile) {
    const std::string home = user().home;
    const std::string agent = home + "/Library/LaunchAgents/com.tovekvpn.native.mac.login.plist";
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        std::string entry;
        bool earlierAgent;
    };
    const std::vector<Case> cases{
        {"XDG_CONFIG_HOME unset, nothing before", {}, home + "/.config/autostart", false},
        {"XDG_CONFIG_HOME set, nothing before", {"XDG_CONFIG_HOME=" + home + "/xdg"}, home + "/xdg/autostart", false},
        {"an earlier agent file", {}, home + "/.config/autostart", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string earlier = "<plist>earlier</plist>";
        // Owned by the user with mode 0600, like an agent file that a real save would have left.
        if (c.earlierAgent) sandbox_->writeFile(agent, earlier, 0600, user().uid, user().gid);
        const std::string blocker = c.entry + "/com.tovekvpn.native.mac.login.desktop";
        // Creates a folder at the very path of the entry file, so the write fails because of what
        // stands there.
        fs::create_directories(host(blocker));
        // Goes from the blocking folder up to, but not including, the home folder: the entry's
        // name, autostart, .config. The test made them as root; left so, the user's save could
        // fail for lack of permission instead of because of the blocker, and the later save would
        // fail too.
        for (fs::path folder = blocker; folder != fs::path(home); folder = folder.parent_path()) {
            ASSERT_EQ(::chown(host(folder.string()).c_str(), user().uid, user().gid), 0);  // the user's own folders
        }
        EXPECT_NE(drive({"login", "on", bundle}, c.environment).result, "ok");
        if (c.earlierAgent) {
            EXPECT_EQ(readFile(host(agent)), earlier);
        } else {
            EXPECT_FALSE(fs::exists(host(agent))) << "no half-written login item";
        }
        fs::remove_all(host(blocker));
        // Removes the earlier document where there was one, so the save below starts from nothing;
        // remove() accepts a file that is not there.
        fs::remove(host(agent));
        EXPECT_EQ(drive({"login", "on", bundle}, c.environment).result, "ok") << "the folder gone, it saves";
        // Takes away both files again, so the next case really begins with nothing before it.
        EXPECT_EQ(drive({"login", "off", bundle}, c.environment).result, "ok");
    }
}

// ---- The system settings page's authorisation card over the real PrivilegedService ----

#ifdef TOVEK_CARD_DRIVER
namespace {
// What the card's driver prints as JSON: the texts the card shows, and the registration state
// behind them.
struct CardOutcome {
    std::string status;
    std::string button;
    std::string failure;
    std::string state;
};
BOOST_DESCRIBE_STRUCT(CardOutcome, (), (status, button, failure, state))
}  // namespace

TEST_F(LaunchSandbox, TheAuthorisationCardReadsTheBrokerAndRunsItsPromptsAsTheUser) {
    // Runs the card's driver as the user, as drive() does for the launch driver, but with a fixed
    // environment. Output that does not decode is recorded as a failure and gives an outcome of
    // empty strings.
    const auto card = [this](const char* command) {
        const auto result =
            sandbox_->run({TOVEK_CARD_DRIVER, command},
                          {.timeout = 90s,
                           .credentials = user().credentials(),
                           .environment = std::vector<std::string>{"HOME=" + user().home, "PATH=/usr/bin:/bin"}});
        CardOutcome outcome;
        try {
            outcome = json::decode<CardOutcome>(result.out);
        } catch (const std::exception&) {
            ADD_FAILURE() << result.describe() << "\n" << result.out << result.err;
        }
        return outcome;
    };
    const std::string firstUse = "首次使用需要允许托维的后台连接组件。";
    const std::string enableLabel = "启用一次授权";
    struct Look {
        const char* what;
        std::function<void()> prepare;
        std::string status;
        std::string button;
    };
    // Rebuilds the bundle, the units and the answers for one case. The socket's answer is a
    // parameter because the cases differ mainly in it; the service stays "static".
    const auto fresh = [this](bool signedApplication, const char* socket) {
        fs::remove_all(host(bundle));
        installBundle(signedApplication);
        installUnits(socket, "static");
    };
    // An empty button text means that the card offers no action. That holds for the enabled broker
    // and also for the unsigned application, although its socket is enabled, since such a bundle
    // does not use the broker.
    const std::vector<Look> looks{
        {"units absent",
         [&] {
             fresh(true, "enabled");
             fs::remove(host(std::string(layout::unitDirectory) + "/" + std::string(layout::brokerSocketUnit)));
         },
         firstUse, enableLabel},
        {"masked", [&] { fresh(true, "masked"); }, "等待系统授权。允许一次后，日常启动与连接无需重复授权。",
         "打开系统授权设置"},
        {"disabled", [&] { fresh(true, "disabled"); }, firstUse, enableLabel},
        {"enabled", [&] { fresh(true, "enabled"); }, "已授权，日常启动与连接无需重复输入管理员密码。", ""},
        {"a bundle without a valid code identity", [&] { fresh(false, "enabled"); },
         "连接时由系统弹出管理员密码提示确认权限。", ""},
        {"a group-writable folder above the bundle",
         [&] {
             fresh(true, "enabled");
             fs::permissions(host(bundle + "/Contents"), fs::perms(0775));
         },
         firstUse, enableLabel},
    };
    for (const auto& c : looks) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const auto outcome = card("look");
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.button, c.button);
        // Looking on its own never reports a failure, not even for a damaged installation; that
        // text belongs to a pressed button.
        EXPECT_EQ(outcome.failure, "");
    }

    struct Press {
        const char* what;
        const char* socket;
        const char* pkexec;
        std::string failure;
        const char* state;
        const char* asked;  // what pkexec was asked to run, in turn
    };
    const std::string enableCall = "/usr/bin/systemctl\tenable\t--now\ttovek-core-launch.socket\n";
    const std::string unmaskCall = "/usr/bin/systemctl\tunmask\ttovek-core-launch.socket\ttovek-core-launch.service\n";
    // A dismissed prompt leaves no failure text, while a refused one does. A masked socket needs
    // two prompts: unmask turns the stub's answer into "disabled", and enable then into "enabled".
    // If the first is dismissed, the second is not asked.
    const std::vector<Press> presses{
        {"the prompt dismissed", "disabled", "sleep:200+exit:126", "", "notRegistered", "enable"},
        {"refused", "disabled", "exit:127", "连接组件未能启用，请确认托维位于应用程序目录后重试。", "notRegistered",
         "enable"},
        {"granted", "disabled", "become", "", "enabled", "enable"},
        {"masked, the approval granted", "masked", "become", "", "enabled", "unmask,enable"},
        {"masked, the approval dismissed", "masked", "exit:126", "", "requiresApproval", "unmask"},
    };
    for (const auto& c : presses) {
        SCOPED_TRACE(c.what);
        fresh(true, c.socket);
        // Set after the installation and before the press, so that the log holds this press alone.
        script("pkexec", c.pkexec);
        const auto outcome = card("enable");
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.state, c.state);
        const std::string asked = c.asked;
        std::string expected;
        // Builds the expected log in the order unmask, then enable. Neither word contains the
        // other, so "unmask,enable" gives both lines and "enable" just its own.
        for (const std::string_view call : {std::string_view("unmask"), std::string_view("enable")}) {
            if (asked.find(call) != std::string::npos) expected += call == "unmask" ? unmaskCall : enableCall;
        }
        EXPECT_EQ(stubLog("pkexec"), expected);
    }

    // systemctl silent past its limit: nothing can be relied on, so the broker counts as missing.
    fresh(true, "enabled");
    // Makes the stub sleep 30 seconds and then fail for every call, although the installation and
    // the answers are those of an enabled broker.
    sandbox_->writeFile("/run/tovek/systemctl-silent", "");
    const auto silent = card("look");
    // Removed before the checks, so that any later call of systemctl is answered at once again.
    fs::remove(host("/run/tovek/systemctl-silent"));
    EXPECT_EQ(silent.status, firstUse);
    EXPECT_EQ(silent.state, "missing");
}
#endif

TEST_F(LaunchSandbox, BothProgramsRefuseToStartOnBrokenInstallationSettings) {
    std::vector<std::vector<std::string>> programs{{TOVEK_CORE_PROGRAM, "--offline-info"}};
#ifdef TOVEK_APP_PROGRAM
    programs.push_back({TOVEK_APP_PROGRAM});
#endif
    // Each case overwrites the same file, so none depends on the one before. The large one is "{}"
    // with 70,000 spaces, 70,002 bytes in all: still well-formed JSON, so it is the size that is
    // refused.
    const std::vector<std::pair<const char*, std::function<void()>>> broken{
        {"not JSON", [&] { sandbox_->writeFile("/etc/tovek/installation.json", "{"); }},
        {"owned by a user",
         [&] { sandbox_->writeFile("/etc/tovek/installation.json", "{}", 0644, user().uid, user().gid); }},
        {"too large", [&] { sandbox_->writeFile("/etc/tovek/installation.json", "{}" + std::string(70'000, ' ')); }},
        {"a bad resolver",
         [&] { sandbox_->writeFile("/etc/tovek/installation.json", R"({"diagnosticResolvers":["1.1.1.1"]})"); }},
    };
    for (const auto& program : programs) {
        for (const auto& [name, make] : broken) {
            SCOPED_TRACE(program.front() + ": " + name);
            make();
            const auto result = sandbox_->run(program);
            // 78 is EX_CONFIG of sysexits.h, a configuration error. The message is checked as
            // well, so that the status alone does not decide.
            EXPECT_EQ(result.exitCode, 78);
            EXPECT_NE(result.err.find("INSTALLATION_SETTINGS"), std::string::npos) << result.err;
        }
    }
    // A good file: the core runs its offline mode.
    sandbox_->writeFile("/etc/tovek/installation.json", R"({"diagnosticResolvers":["192.0.2.1","192.0.2.2"]})");
    // Shows that the refusals came from the broken settings and not from the sandbox; only the
    // core is run, as the offline mode is its own.
    EXPECT_EQ(sandbox_->run({TOVEK_CORE_PROGRAM, "--offline-info"}).exitCode, 0);
}
