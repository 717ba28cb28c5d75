// The application's store end to end on the road rig: the store driver (StoreDriverMain.cpp), signed and bound
// over the installed application of a bundle installed in the sandbox (with the launch broker on its socket, as
// the road sets it up), runs the real store and control-API client as the sandbox's test user in "mac", against
// the rig's control service by the names the rig's resolver gives and under the rig's CA in the sandbox's system
// CA file, with no connect-to entries. Each row is one run of the driver from a fresh home, its steps and what the
// driver and the service must have seen.
//

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/TrafficFormat.hpp"
#include "GuardDomain/Orders/TemporaryPurchase.hpp"
#include "GuardDomain/Usage/ProcessTrafficCharge.hpp"
#include "Harness/GTest.hpp"
#include "Harness/PolicyKit.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/Sandbox.hpp"
#include "Harness/SessionBus.hpp"
#include "Harness/V2Ray.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Tabs/ProcessUsageModel.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Json/Json.hpp"
#include "Road/LeakCapture.hpp"
#include "Road/LogWatch.hpp"
#include "Road/SignedInstallation.hpp"
#include "Road/Snapshot.hpp"
#include "Support/TemporaryDirectory.hpp"

#ifdef TOVEK_STORE_DRIVER

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// Polls `done` until it holds or `bound` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// What the driver printed: each step's line, by step name.
using Seen = std::map<std::string, boost::json::object>;

class StoreRoad : public netns::NetnsTest {
protected:
    // The sandbox's tools in place of the machine's.
    std::vector<netns::Stub> stubs{{std::string(layout::systemctl), road::SignedInstallation::systemctlStub()}};
    void buildNamespaces() override {
        TOVEK_REQUIRE_SANDBOX();
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        if (const std::string reason = netns::PolicyKit::unavailableReason(); !reason.empty())
            TOVEK_INTEGRATION_SKIP(reason);
        rig.emplace(*run, rigOptions);
        sandbox.emplace(netns::SandboxOptions{.installationSettings = RoadRig::installationSettingsText(),
                                              .stubs = stubs,
                                              .extraFolders = netns::PolicyKit::folders(),
                                              .privateEtc = true});
        // The broker registered as the package registers it: its units, and the socket enabled.
        for (std::string_view unit : {layout::brokerSocketUnit, layout::brokerServiceUnit}) {
            const std::string text = RoadRig::readFile(std::string(TOVEK_UNIT_FOLDER) + "/" + std::string(unit));
            ASSERT_FALSE(text.empty()) << unit;
            sandbox->writeFile(std::string(layout::unitDirectory) + "/" + std::string(unit), text);
        }
        // As the road sets it up: the test user is the active local session's, whom polkit lets start the core,
        // with a desktop session whose proxy settings are the user's own before any connection.
        policy.emplace(*sandbox, std::vector<std::string>{sandbox->users()[0].name});
        desktop.emplace(*sandbox, sandbox->users()[0]);
        desktop->set("org.gnome.system.proxy", "mode", "'auto'");
        desktop->set("org.gnome.system.proxy.http", "host", "'proxy.store.example'");
        desktop->set("org.gnome.system.proxy.http", "port", "3128");
        desktop->set("org.gnome.system.proxy.https", "host", "'secure.store.example'");
        desktop->set("org.gnome.system.proxy.https", "port", "3129");
        desktop->set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.store.example']");
        // The host's may be a resolver manager's link; "mac" asks the rig's resolver A, which knows the service.
        std::filesystem::remove(sandbox->hostPath("/etc/resolv.conf"));
        sandbox->writeFile("/etc/resolv.conf", "nameserver " + RoadRig::domesticResolvers().front() + "\n");
        sandbox->writeFile(RoadRig::systemCAFile, RoadRig::readFile(RoadRig::systemCAFile) + rig->caPem());
        installation.emplace(*sandbox, rig->mac, scratch.path());
        installation->install(TOVEK_STORE_CORE, TOVEK_STORE_DRIVER);
        installation->startBroker();
        eventually([&] { return rig->mac.ip({"-j", "addr", "show"}).find("tentative") == std::string::npos; }, 10s);
    }
    void TearDown() override {
        if (HasFailure() && rig) {
            std::cerr << "service:\n" << rig->processOutput("service") << "\n";
            for (const auto& request : rig->serviceRequests())
                std::cerr << "  " << request.client << " " << request.host << " " << request.target << "\n";
            std::cerr << "v2ray's access log:\n" << RoadRig::readFile(rig->v2rayAccessLog()) << "\n";
        }
        installation.reset();
        desktop.reset();
        policy.reset();
        sandbox.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    // What the test does while the driver waits at its step "wait NAME", by NAME.
    using Pauses = std::map<std::string, std::function<void()>>;

    // One run of the driver as the test user in "mac" in the user's desktop session, from a home without the
    // application's files.
    Seen drive(const std::vector<std::string>& steps, const Pauses& pauses = {}) {
        const auto& user = sandbox->users()[0];
        // The desktop's settings (dconf's database under .config) stay: they are the user's, not the application's.
        sandbox->run({"rm", "-rf", user.home + "/.local", user.home + "/.config/TovekNativeMac"});
        for (const auto& [name, pause] : pauses) {
            std::filesystem::remove(sandbox->hostPath(user.home + "/" + name + ".waiting"));
            std::filesystem::remove(sandbox->hostPath(user.home + "/" + name + ".go"));
        }
        std::vector<std::string> argv{road::installedApplication};
        argv.insert(argv.end(), steps.begin(), steps.end());
        netns::CommandResult result;
        std::atomic<bool> ended = false;
        auto environment = desktop->environment();
        environment.insert(environment.end(), driverEnvironment.begin(), driverEnvironment.end());
        std::thread driver([&] {
            result = sandbox->run(argv, {.timeout = 280s,
                                         .netnsFd = rig->mac.fd(),
                                         .credentials = user.credentials(),
                                         .environment = environment});
            ended = true;
        });
        std::set<std::string> done;
        while (!ended) {
            // The broker ends itself at an idle check that finds no core, which may fall between two rows or
            // before the driver's connect; the service manager starts it again for the next request on its socket.
            installation->ensureBroker();
            for (const auto& [name, pause] : pauses) {
                if (done.count(name) ||
                    !std::filesystem::exists(sandbox->hostPath(user.home + "/" + name + ".waiting")))
                    continue;
                pause();
                done.insert(name);
                std::ofstream(sandbox->hostPath(user.home + "/" + name + ".go")).put('\n');
            }
            std::this_thread::sleep_for(50ms);
        }
        driver.join();
        EXPECT_EQ(done.size(), pauses.size()) << "the driver did not wait where the row switches the service";
        EXPECT_TRUE(result.ok()) << result.describe() << "\n" << result.out << "\n" << result.err;
        driverErrors = result.err;
        Seen seen;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            auto value = json::parse(line).as_object();
            // A step run again is "step#2", "step#3", ...
            std::string name(value.at("step").as_string());
            for (int again = 2; seen.count(name); ++again)
                name = std::string(value.at("step").as_string()) + "#" + std::to_string(again);
            seen[name] = value;
        }
        return seen;
    }

    // A row of a table of driver runs: its steps, what the test does at each pause, what it checks.
    struct Row {
        const char* name;
        std::vector<std::string> steps;
        Pauses pauses;
        std::function<void(const Seen&)> check;
    };
    // Drives each row after `prepare` has set the service up for it; the driver's lines are printed on a failure.
    void driveRows(const std::vector<Row>& rows, const std::function<void()>& prepare) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            prepare();
            Seen seen = drive(row.steps, row.pauses);
            ASSERT_TRUE(seen.count("stop")) << "the driver ended early";
            row.check(seen);
            if (HasFailure()) {
                for (const auto& [step, line] : seen)
                    std::cerr << json::serialize(line) << "\n";
            }
        }
    }

    // "mac" as the road reads it: routes, addresses, resolv.conf, the proxy store, the lease journals and the
    // desktop's proxy values.
    road::Snapshot macSnapshot() const {
        return road::Snapshot::read(rig->mac.name(),
                                    {.resolvConf = sandbox->hostPath("/etc/resolv.conf"),
                                     .proxyStore = sandbox->hostPath(std::string(layout::proxySettings)),
                                     .journalRoot = sandbox->hostPath(std::string(layout::networkJournal)),
                                     .desktopProxy = [this] { return desktop->proxyLines(); }});
    }

    // "mac" back as `before` within 10 s, each difference a failure.
    void expectMacAsBefore(const road::Snapshot& before) const {
        std::vector<road::Difference> differences;
        eventually(
            [&] {
                differences = road::compare(before, macSnapshot());
                return differences.empty();
            },
            10s);
        for (const auto& difference : differences)
            ADD_FAILURE() << "mac differs from its snapshot in " << difference.what << ":\n" << difference.diff;
    }

    // The rig of every row; the self-check's rows add the DNS-over-HTTPS fixture.
    netns::RoadRigOptions rigOptions{.doh = false, .service = true};
    // "NAME=value" entries the driver runs with besides the desktop session's.
    std::vector<std::string> driverEnvironment;
    testsupport::TemporaryDirectory scratch{"tovek-store-road"};
    std::optional<RoadRig> rig;
    std::optional<netns::Sandbox> sandbox;
    std::optional<netns::PolicyKit> policy;
    std::optional<netns::SessionBus> desktop;
    std::optional<road::SignedInstallation> installation;
    std::string driverErrors;  // the standard error of the last run of the driver (the application's)
};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

std::string errorOf(const boost::json::object& line) {
    const auto* error = line.if_contains("error");
    return error ? std::string(error->as_string()) : "";
}

TEST_F(StoreRoad, SignInRulesAndThePlanFromTheRigsService) {
    const auto rigRules = RoadRig::geoBundle();
    std::vector<std::string> rigLines;
    const auto catalogue = json::parse(rig->serviceCatalogue());
    for (const auto& node : catalogue.at("nodes").as_array())
        rigLines.push_back(std::string(node.at("id").as_string()));

    struct Row {
        const char* name;
        std::vector<std::string> steps;
        std::function<void(const Seen&, const std::vector<netns::ServiceRequest>&)> check;
    };
    const std::vector<Row> rows{
        {"signed in: the rules the rig routes by and a plan of the rig's lines",
         {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "rules", "plan", "files"},
         [&](const Seen& seen, const std::vector<netns::ServiceRequest>& requests) {
             EXPECT_EQ(errorOf(seen.at("sign-in")), "");
             const auto& rules = seen.at("rules");
             EXPECT_EQ(errorOf(rules), "");
             EXPECT_EQ(rules.at("ready"), true);
             EXPECT_EQ(rules.at("domains"), json::parse(json::encode(rigRules.domains)));
             EXPECT_EQ(rules.at("prefixes"), json::parse(json::encode(rigRules.prefixes)));
             const auto& plan = seen.at("plan");
             std::vector<std::string> lines;
             for (const auto& id : plan.at("lines").as_array())
                 lines.push_back(std::string(id.as_string()));
             EXPECT_EQ(lines, rigLines);
             EXPECT_EQ(plan.at("email"), RoadRig::serviceEmail);
             EXPECT_EQ(plan.at("plan"), true);
             // The home is the user's alone: folders 0700, files 0600, the vault among them.
             const auto& modes = seen.at("files").at("modes").as_object();
             EXPECT_FALSE(modes.empty());
             for (const auto& [path, mode] : modes) {
                 const bool folder = std::filesystem::is_directory(sandbox->hostPath(std::string(path)));
                 EXPECT_EQ(mode.as_string(), folder ? "0700" : "0600") << path;
             }
             // Before any connection the application reaches the service directly, from "mac" itself, by the
             // service's own names; the rule files came the same way.
             int signIns = 0;
             int ruleFiles = 0;
             for (const auto& request : requests) {
                 EXPECT_EQ(request.client, RoadRig::macAddress) << request.target;
                 if (request.target.find("domain-health") == std::string::npos) {
                     EXPECT_TRUE(request.tls) << request.target;  // a health challenge may come over HTTP
                 }
                 const auto names = RoadRig::serviceNames();
                 EXPECT_NE(std::find(names.begin(), names.end(), request.host), names.end()) << request.host;
                 signIns += request.target == "/api/auth/account";
                 ruleFiles += request.target.starts_with("/api/client/v1/geo/");
             }
             EXPECT_EQ(signIns, 1);
             EXPECT_EQ(ruleFiles, 2);
         }},
        {"a refused password: no account, no lines, nothing planned",
         {"sign-in", RoadRig::serviceEmail, "not-the-password", "plan"},
         [&](const Seen& seen, const std::vector<netns::ServiceRequest>&) {
             const std::string refused = userText(std::make_exception_ptr(GuardError::invalidCredentials()));
             EXPECT_TRUE(errorOf(seen.at("sign-in")).starts_with(refused)) << errorOf(seen.at("sign-in"));
             EXPECT_TRUE(seen.at("plan").at("lines").as_array().empty());
             EXPECT_EQ(seen.at("plan").at("plan"), false);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = rig->serviceRequests().size();
        Seen seen = drive(row.steps);
        for (const auto& step : {"sign-in", "plan"}) {
            ASSERT_TRUE(seen.count(step)) << step;
        }
        auto requests = rig->serviceRequests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        row.check(seen, requests);
    }
    EXPECT_EQ(rig->forwardDrops(), 0u);
}

// The clients the origin logged for `host` after the first `seen` requests.
std::vector<std::string> originClients(const RoadRig& rig, std::size_t seen, const std::string& host) {
    std::vector<std::string> clients;
    const auto requests = rig.originRequests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
        if (requests[i].host == host || requests[i].host.starts_with(host + ":")) clients.push_back(requests[i].client);
    }
    return clients;
}

TEST_F(StoreRoad, ConnectsFetchesThroughTheLineAndStopsBackToMacAsItWas) {
    const road::Snapshot before = macSnapshot();
    const auto desktopBefore = desktop->proxyValues();
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    for (const std::string modes : {"proxy", "tun", "both"}) {
        SCOPED_TRACE(modes);
        const std::size_t seen = rig->originRequests().size();
        Seen driven = drive(
            {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", modes, "fetch", foreign, "stop"});
        ASSERT_TRUE(driven.count("stop"));
        const auto& connect = driven.at("connect");
        EXPECT_EQ(errorOf(connect), "");
        EXPECT_EQ(connect.at("restoring"), false);
        ASSERT_EQ(connect.at("phase"), "connected");
        // The core names the line it carries traffic on by the opaque id of the store's selected line.
        ASSERT_TRUE(connect.contains("activeID") && connect.contains("selectedID"));
        EXPECT_EQ(connect.at("activeID"), connect.at("selectedID"));
        const std::string active(connect.at("activeID").as_string());
        EXPECT_EQ(active.size(), 64u);
        EXPECT_EQ(active.find_first_not_of("0123456789abcdef"), std::string::npos) << active;
        EXPECT_EQ(connect.contains("systemProxyPort"), modes != "tun");
        EXPECT_EQ(driven.at("fetch").at("status"), "200");
        // The page came via the line: the origin saw the line server's uplink, never "mac".
        const auto clients = originClients(*rig, seen, RoadRig::foreignName);
        EXPECT_FALSE(clients.empty());
        for (const auto& client : clients) {
            EXPECT_TRUE(client == RoadRig::gatewayUplink || client == RoadRig::gatewayUplinkIPv6) << client;
        }
        EXPECT_EQ(driven.at("stop").at("phase"), "disconnected");
        expectMacAsBefore(before);
        EXPECT_EQ(desktop->proxyValues(), desktopBefore);
    }
}

// The account tab's sign-out while connected in both modes: the core stops and "mac" is as it was (routes,
// resolv.conf, the proxy store and the desktop's proxy values), the service is asked once and the vault holds no
// session; when the service does not confirm, the local account is cleared all the same and the alert says so.
TEST_F(StoreRoad, SignsOutWhileConnectedAndGivesMacBack) {
    const road::Snapshot before = macSnapshot();
    const auto desktopBefore = desktop->proxyValues();
    const auto signOuts = [&] {
        std::size_t count = 0;
        for (const auto& request : rig->serviceRequests())
            count += request.target == "/api/auth/logout";
        return count;
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the service refuses" : "the service confirms");
        rig->setServiceRow(refused ? "sign-out refuse" : "sign-out accept");
        const std::size_t asked = signOuts();
        Seen driven =
            drive({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "both", "sign-out", "vault"});
        ASSERT_TRUE(driven.count("vault")) << "the driver ended early";
        ASSERT_EQ(driven.at("connect").at("phase"), "connected");
        const auto& signOut = driven.at("sign-out");
        EXPECT_EQ(errorOf(signOut), "");
        EXPECT_EQ(signOut.at("phase"), "disconnected");
        EXPECT_EQ(signOut.at("signedIn"), false);
        const auto* alert = signOut.if_contains("storeError");
        EXPECT_EQ(alert ? std::string(alert->as_string()) : "",
                  refused ? "本机已退出。服务器注销未确认，请在账户设备管理中检查其他会话。" : "");
        EXPECT_EQ(driven.at("vault").at("customer"), false);
        EXPECT_EQ(signOuts(), asked + 1);
        expectMacAsBefore(before);
        EXPECT_EQ(desktop->proxyValues(), desktopBefore);
        if (HasFailure()) {
            for (const auto& [step, line] : driven)
                std::cerr << json::serialize(line) << "\n";
        }
    }
    rig->setServiceRow("sign-out accept");
}

// The commands of the core requests on a driver's line, in order.
std::vector<std::string> commands(const boost::json::object& line) {
    std::vector<std::string> found;
    for (const auto& request : line.at("requests").as_array())
        found.push_back(std::string(request.at("command").as_string()));
    return found;
}

std::vector<std::string> strings(const boost::json::value& array) {
    std::vector<std::string> found;
    for (const auto& item : array.as_array())
        found.push_back(std::string(item.as_string()));
    return found;
}

// Signed out by the service with the tunnel kept, then the Hysteria 2 line lost: the login screen's offline panel
// shows (recovering, no manual resume asked for) and its "停止守护" (the store's stopRecovery) stops the core and
// gives "mac" back. The 401 comes before the loss: while the core recovers, the guard holds all traffic, the
// control API's among it, so no answer of the service can arrive then.
TEST_F(StoreRoad, ASignedOutRecoveringGuardIsStoppedFromTheLoginScreen) {
    const road::Snapshot before = macSnapshot();
    auto catalogue = json::parse(rig->serviceCatalogue()).as_object();
    auto& nodes = catalogue.at("nodes").as_array();
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [](const boost::json::value& node) { return node.at("id") != "rig-hysteria"; }),
                nodes.end());
    ASSERT_EQ(nodes.size(), 1u);
    rig->setServiceRow("catalogue " + json::serialize(catalogue));
    Seen driven = drive({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "wait",
                         "expired", "sync", "wait", "lost", "recovering", "stop"},
                        {{"expired", [&] { rig->setServiceRow("expire"); }}, {"lost", [&] { rig->stopHysteria(); }}});
    rig->startHysteria(RoadRig::hysteriaCredential);
    rig->setServiceRow("catalogue " + rig->serviceCatalogue());
    ASSERT_TRUE(driven.count("stop")) << "the driver ended early";
    ASSERT_EQ(driven.at("connect").at("phase"), "connected");
    EXPECT_EQ(strings(driven.at("sync").at("notices")), std::vector<std::string>{"登录已失效，请重新登录。"});
    const auto& recovering = driven.at("recovering");
    EXPECT_EQ(recovering.at("signedIn"), false) << "the login screen is shown";
    EXPECT_EQ(recovering.at("recovering"), true) << "and its panel with it";
    EXPECT_EQ(recovering.at("manualResume"), false) << "the panel's action is 停止守护";
    EXPECT_EQ(driven.at("stop").at("phase"), "disconnected");
    expectMacAsBefore(before);
    if (HasFailure()) {
        for (const auto& [step, line] : driven)
            std::cerr << json::serialize(line) << "\n";
    }
}

// What the store does with a running tunnel when the service changes under it: a new catalogue, the session's
// end, and the usage the core counted (each snapshot acknowledged by the requests after it).
TEST_F(StoreRoad, KeepsARunningTunnelInStepWithTheService) {
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    auto catalogue = json::parse(rig->serviceCatalogue()).as_object();
    std::vector<std::string> before;
    for (const auto& node : catalogue.at("nodes").as_array())
        before.push_back(std::string(node.at("id").as_string()));
    ASSERT_GE(before.size(), 2u);
    // The service drops its last line.
    auto changed = catalogue;
    changed.at("nodes").as_array().pop_back();
    const std::vector<std::string> after(before.begin(), before.end() - 1);

    auto with = [](const std::vector<std::string>& more) {
        return joined({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun"}, more);
    };
    const std::vector<Row> rows{
        {"the catalogue changes at the service; a manual sync gives the tunnel the new plan, once",
         with({"fetch", "https://" + RoadRig::serviceNames().front() + "/api/client/v1/bootstrap", "wait", "changed",
               "sync", "stop"}),
         {{"changed", [&] { rig->setServiceRow("catalogue " + json::serialize(changed)); }}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             // The service is reached through the line while connected (no cookie: its 401).
             EXPECT_EQ(seen.at("fetch").at("status"), "401");
             const auto& sync = seen.at("sync");
             EXPECT_EQ(errorOf(sync), "");
             EXPECT_EQ(sync.at("applied"), true);
             EXPECT_EQ(strings(sync.at("lines")), after);
             ASSERT_EQ(commands(sync), std::vector<std::string>{"catalogue"});
             // The plan's candidates are the opaque ids of the lines the start had, less the one dropped.
             auto expected = strings(seen.at("connect").at("requests").as_array().front().at("candidates"));
             expected.pop_back();
             EXPECT_EQ(strings(sync.at("requests").as_array().front().at("candidates")), expected);
         }},
        {"the service answers 401: the account forgotten, the tunnel kept under no plan until the next sign-in",
         with({"wait", "expired", "sync", "vault", "sign-in-again", RoadRig::serviceEmail, RoadRig::servicePassword,
               "vault", "stop"}),
         {{"expired", [&] { rig->setServiceRow("expire"); }}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             const auto& sync = seen.at("sync");
             EXPECT_NE(sync.at("applied"), true);
             EXPECT_TRUE(strings(sync.at("lines")).empty());
             EXPECT_EQ(strings(sync.at("notices")), std::vector<std::string>{"登录已失效，请重新登录。"});
             // The tunnel stays, told it has no catalogue any more.
             ASSERT_EQ(commands(sync), std::vector<std::string>{"catalogue"});
             EXPECT_FALSE(sync.at("requests").as_array().front().as_object().contains("candidates"));
             EXPECT_EQ(seen.at("vault#2").at("customer"), true);
             const auto& expired = seen.at("vault");
             EXPECT_EQ(expired.at("customer"), false);
             EXPECT_EQ(expired.at("account"), false);
             EXPECT_EQ(expired.at("phase"), "connected");
             // The next sign-in stops the tunnel of the ended session before anything else reaches the core.
             const auto& again = seen.at("sign-in-again");
             EXPECT_EQ(errorOf(again), "");
             EXPECT_EQ(again.at("signedIn"), true);
             const auto asked = commands(again);
             ASSERT_FALSE(asked.empty());
             // The stop as every stop here: the core's session ended, the channel kept.
             EXPECT_EQ(asked.front(), "disconnect");
             EXPECT_EQ(again.at("phase"), "disconnected");
             EXPECT_EQ(strings(again.at("lines")), before);
         }},
        {"per-process usage: the core's snapshots end up in the account's usage database",
         with({"fetch", foreign, "stop", "usage"}),
         {},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             EXPECT_EQ(seen.at("fetch").at("status"), "200");
             std::size_t snapshots = 0;
             std::set<std::string> ids;
             for (const auto& [step, line] : seen) {
                 if (const auto* pushed = line.if_contains("snapshots")) {
                     snapshots += pushed->as_array().size();
                     for (const auto& id : pushed->as_array())
                         ids.insert(std::string(id.as_string()));
                 }
             }
             EXPECT_GT(snapshots, 1u);
             // Later requests carry the snapshot id: the core keeps a snapshot until its id comes back, so one
             // that was never acknowledged would come again under the same id.
             EXPECT_EQ(ids.size(), snapshots) << "a snapshot came twice";
             const auto& usage = seen.at("usage");
             EXPECT_EQ(errorOf(usage), "");
             ASSERT_TRUE(usage.contains("rows") && usage.contains("database")) << json::serialize(usage);
             EXPECT_EQ(usage.at("database"), true);
             EXPECT_GT(usage.at("rows").to_number<std::int64_t>(), 0);
         }},
    };
    // Each row starts from the service's first catalogue and a live session.
    driveRows(rows, [&] { rig->setServiceRow("catalogue " + json::serialize(catalogue)); });
}

// Whether one of `lines` names the foreign site (by name, or by address as a TUN fetch reaches a line) and `mark`.
bool namesForeignSite(const std::vector<std::string>& lines, std::string_view mark) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& entry) {
        const bool named = entry.find(RoadRig::foreignName) != std::string::npos ||
                           entry.find(RoadRig::foreignSite) != std::string::npos ||
                           entry.find(RoadRig::foreignSiteIPv6) != std::string::npos;
        return named && entry.find(mark) != std::string::npos;
    });
}

// What the user does while connected: the system proxy's sync through the line, a line switch (and one to a line
// that fails), and a diagnostic report.
TEST_F(StoreRoad, FollowsTheUserWhileConnected) {
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    const auto catalogue = json::parse(rig->serviceCatalogue()).as_object();
    // A line whose server name no resolver can be asked for (a label longer than DNS allows): the core refuses a
    // switch to it.
    auto withBroken = catalogue;
    withBroken.at("nodes").as_array().push_back(boost::json::object{{"id", "rig-broken"},
                                                                    {"name", "Broken"},
                                                                    {"host", std::string(64, 'x') + ".rig.test"},
                                                                    {"port", 443},
                                                                    {"transport", "vless"},
                                                                    {"credential", RoadRig::lineUserId},
                                                                    {"parameters", boost::json::object{
                                                                                       {"security", "tls"},
                                                                                       {"sni", RoadRig::vlessName},
                                                                                   }}});

    std::size_t serviceMark = 0;
    std::map<std::string, std::string> desktopWhileConnected;
    std::optional<road::LogWatch> v2rayMark;
    std::optional<road::LogWatch> hysteriaMark;
    auto with = [](const std::vector<std::string>& more) {
        return joined({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword}, more);
    };
    const std::vector<Row> rows{
        {"system proxy mode: the desktop names the local proxy, and a manual sync reaches the service via the line",
         with({"connect", "proxy", "wait", "connected", "sync", "stop"}),
         {{"connected",
           [&] {
               desktopWhileConnected = desktop->proxyValues();
               serviceMark = rig->serviceRequests().size();
           }}},
         [&](const Seen& seen) {
             const auto& connect = seen.at("connect");
             ASSERT_EQ(connect.at("phase"), "connected");
             ASSERT_TRUE(connect.contains("systemProxyPort"));
             const std::string port = std::to_string(connect.at("systemProxyPort").to_number<std::int64_t>());
             EXPECT_EQ(desktopWhileConnected,
                       (std::map<std::string, std::string>{{"mode", "'manual'"},
                                                           {"http.host", "'127.0.0.1'"},
                                                           {"http.port", port},
                                                           {"https.host", "'127.0.0.1'"},
                                                           {"https.port", port},
                                                           {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}}));
             const auto& sync = seen.at("sync");
             EXPECT_EQ(errorOf(sync), "");
             EXPECT_EQ(sync.at("applied"), true);
             // The control API follows the system proxy: the service sees the line server, never "mac".
             auto requests = rig->serviceRequests();
             requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(serviceMark));
             int bootstraps = 0;
             for (const auto& request : requests) {
                 EXPECT_EQ(request.client, RoadRig::serviceGateway) << request.target;
                 bootstraps += request.target.starts_with("/api/client/v1/bootstrap");
             }
             EXPECT_GE(bootstraps, 1);
         }},
        {"switch lines while connected: the next fetch is the new line's only; a failing line gives the selection "
         "back",
         with({"connect", "tun", "select", "rig-hysteria", "wait", "switched", "fetch", foreign, "select", "rig-broken",
               "stop"}),
         {{"switched",
           [&] {
               v2rayMark.emplace(rig->v2rayAccessLog());
               hysteriaMark.emplace(rig->hysteriaLog());
           }}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             EXPECT_EQ(seen.at("connect").at("selectedID"), seen.at("select").at("lineIDs").at("rig-vless-tls"));
             const auto& switched = seen.at("select");
             EXPECT_EQ(errorOf(switched), "");
             EXPECT_EQ(switched.at("phase"), "connected");
             EXPECT_EQ(switched.at("selection"), "rig-hysteria");
             const auto& hysteria = switched.at("lineIDs").at("rig-hysteria");
             EXPECT_EQ(switched.at("activeID"), hysteria);
             EXPECT_EQ(commands(switched), std::vector<std::string>{"select"});
             EXPECT_EQ(seen.at("fetch").at("status"), "200");
             ASSERT_TRUE(v2rayMark && hysteriaMark);
             EXPECT_TRUE(namesForeignSite(hysteriaMark->newLines(), "TCP stream")) << "the new line carried it";
             EXPECT_FALSE(namesForeignSite(v2rayMark->newLines(), "accepted")) << "the old line carried it too";
             // The failing line: refused by the core, the selection and the running line stay as they were.
             const auto& failed = seen.at("select#2");
             EXPECT_EQ(commands(failed), std::vector<std::string>{"select"});
             EXPECT_EQ(failed.at("phase"), "connected");
             EXPECT_EQ(failed.at("selection"), "rig-hysteria");
             EXPECT_EQ(failed.at("activeID"), hysteria);
             EXPECT_NE(errorOf(failed), "") << "the refusal is shown";
         }},
        {"diagnostics: a report received once without secrets; a bad reply id, then the check finds it",
         with({"connect", "tun", "report", "wait", "bad-id", "report", "reconcile", "stop"}),
         {{"bad-id", [&] { rig->setServiceRow("tickets bad-id"); }}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             // Each report reached the service once, and neither holds a credential of the account or its lines.
             std::vector<std::string> bodies;
             for (const auto& request : rig->serviceRequests()) {
                 if (request.target != "/api/user/tickets" || request.method != "POST") continue;
                 bodies.push_back(request.body);
                 const std::string cookie = request.cookie.substr(request.cookie.find('=') + 1);
                 ASSERT_FALSE(cookie.empty());
                 for (const std::string& secret :
                      {std::string(RoadRig::lineUserId), std::string(RoadRig::servicePassword),
                       std::string(RoadRig::hysteriaCredential), std::string(RoadRig::proxyPassword), cookie,
                       std::string("account-profile")}) {
                     EXPECT_EQ(request.body.find(secret), std::string::npos) << secret << " in " << request.body;
                 }
             }
             ASSERT_EQ(bodies.size(), 2u);
             EXPECT_EQ(json::parse(bodies[0]).at("content"), seen.at("report").at("payload"));
             const auto& sent = seen.at("report");
             EXPECT_EQ(errorOf(sent), "");
             EXPECT_EQ(sent.at("state"), "received");
             EXPECT_EQ(sent.at("message"), "服务端已收到");
             const auto& doubtful = seen.at("report#2");
             EXPECT_EQ(doubtful.at("state"), "unconfirmed");
             EXPECT_EQ(doubtful.at("cause"), "MISSING_RECEIPT");
             EXPECT_EQ(doubtful.at("message"), "接收状态未确认");
             const auto& checked = seen.at("reconcile");
             EXPECT_EQ(checked.at("state"), "received");
             EXPECT_EQ(checked.contains("serverID") ? checked.at("serverID") : nullptr, "ticket_2");
         }},
    };
    driveRows(rows, [&] {
        rig->setServiceRow("catalogue " + json::serialize(withBroken));
        rig->setServiceRow("tickets good-id");
    });
}

// The connection self-check of the store's driver over the machine's own readers in "mac".
class SelfCheckRoad : public StoreRoad {
protected:
    SelfCheckRoad() { rigOptions.doh = true; }
    // No automatic proxy of the user's own: with it the system's choice cannot be evaluated, and check 6 says so.
    void buildNamespaces() override {
        StoreRoad::buildNamespaces();
        if (desktop) desktop->set("org.gnome.system.proxy", "mode", "'none'");
    }
};

// With the guard off, or a start the core was not authorised for, checks 0 to 3 pass and the run stops at check 4
// with "未连接", no cause, and rows 5 to 8 not run.
void expectStopAtTheCore(const Seen& driven) {
    ASSERT_TRUE(driven.count("self-check"));
    const auto& off = driven.at("self-check");
    EXPECT_EQ(errorOf(off), "");
    EXPECT_EQ(off.at("failedCheck"), "授权与特权 Core") << json::serialize(off);
    EXPECT_EQ(off.at("rows").at("其他网络接管").at("state"), "未见外部接管") << json::serialize(off);
    for (const char* passed : {"账号与客户端", "模式与所选线路", "本机网络"})
        EXPECT_EQ(off.at("rows").at(passed).at("state"), "通过") << passed;
    EXPECT_EQ(off.at("rows").at("授权与特权 Core").at("state"), "未连接");
    for (const char* skipped : {"当前守护线路", "utun 与系统代理", "路由与 DNS", "应用请求与线路回包"})
        EXPECT_EQ(off.at("rows").at(skipped).at("detail"), "需先完成「授权与特权 Core」。") << skipped;
    EXPECT_EQ(off.at("summary"), "检查停在「授权与特权 Core」。");
    EXPECT_FALSE(off.contains("failureCode"));
    const std::string log(off.at("logSummary").as_string());
    EXPECT_NE(log.find("\n检查 · 授权与特权 Core：未连接 "), std::string::npos) << log;
}

TEST_F(SelfCheckRoad, StopsAtTheCoreWithTheGuardOff) {
    expectStopAtTheCore(drive({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "self-check"}));
}

// The broker's socket not enabled (systemctl says so) and pkexec refusing: the start fails before any core runs.
class SelfCheckNotAuthorised : public SelfCheckRoad {
protected:
    SelfCheckNotAuthorised() {
        stubs = {{std::string(layout::systemctl), "#!/bin/sh\necho disabled\nexit 1\n"},
                 {std::string(layout::pkexec), "#!/bin/sh\nexit 126\n"}};
    }
};

TEST_F(SelfCheckNotAuthorised, StopsAtTheCore) {
    const Seen driven =
        drive({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "self-check"});
    EXPECT_EQ(driven.at("connect").at("phase"), "failed") << json::serialize(driven.at("connect"));
    expectStopAtTheCore(driven);
}

// A connected guard in each capture mode: the probes' sockets are among those the core saw in the round, and the
// run passes; with the system proxy only, the routes and DNS are not the guard's to check.
TEST_F(SelfCheckRoad, PassesThroughTheGuardInEachCaptureMode) {
    struct Mode {
        const char* modes;
        const char* summary;
        const char* routing;  // the state of "路由与 DNS"
    };
    for (const Mode& mode : {Mode{"tun", "本次检查通过，已验证应用请求经过TUN和当前线路。", "通过"},
                             Mode{"proxy", "本次检查通过，已验证应用请求经过系统代理和当前线路。", "不适用"},
                             Mode{"both", "本次检查通过，已验证应用请求经过系统代理和当前线路。", "通过"}}) {
        SCOPED_TRACE(mode.modes);
        Seen driven =
            drive({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", mode.modes, "self-check"});
        ASSERT_EQ(driven.at("connect").at("phase"), "connected") << json::serialize(driven.at("connect"));
        ASSERT_TRUE(driven.count("self-check"));
        const auto& passed = driven.at("self-check");
        EXPECT_EQ(errorOf(passed), "");
        EXPECT_EQ(passed.at("summary"), mode.summary) << json::serialize(passed);
        EXPECT_FALSE(passed.contains("failedCheck")) << json::serialize(passed);
        EXPECT_FALSE(passed.contains("failureCode"));
        // One diagnostic round of the core per run, closed once.
        EXPECT_EQ(commands(passed), (std::vector<std::string>{"beginDiagnostic", "endDiagnostic"}));
        const auto& rows = passed.at("rows");
        for (const char* check : {"账号与客户端", "模式与所选线路", "本机网络", "授权与特权 Core", "当前守护线路",
                                  "utun 与系统代理", "应用请求与线路回包"})
            EXPECT_EQ(rows.at(check).at("state"), "通过") << check << ": " << json::serialize(rows.at(check));
        EXPECT_EQ(rows.at("路由与 DNS").at("state"), mode.routing) << json::serialize(rows.at("路由与 DNS"));
        if (std::string_view(mode.modes) != "tun") {
            const std::string capture(rows.at("utun 与系统代理").at("detail").as_string());
            EXPECT_NE(capture.find("桌面代理设置已同步到当前用户的 GNOME 设置。"), std::string::npos) << capture;
        }
        const std::string answered(rows.at("应用请求与线路回包").at("detail").as_string());
        EXPECT_NE(answered.find("已匹配代理回包"), std::string::npos) << answered;
    }
}

// The process of `program` in network namespace `space` whose arguments hold `argument` (other rigs on the
// machine run theirs in namespaces of their own).
std::optional<pid_t> processIn(const netns::Namespace& space, std::string_view program, std::string_view argument) {
    struct stat wanted {};
    if (::fstat(space.fd(), &wanted) != 0) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat found {};
        if (::stat((entry.path() / "ns" / "net").c_str(), &found) != 0 || found.st_ino != wanted.st_ino ||
            found.st_dev != wanted.st_dev) {
            continue;
        }
        const std::string arguments = RoadRig::readFile(entry.path() / "cmdline");
        if (RoadRig::readFile(entry.path() / "comm").starts_with(program) &&
            arguments.find(argument) != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// The core serving "mac": the broker and the core's watchdog run the same program; the session's core is the one
// serving.
std::optional<pid_t> coreServing(const netns::Namespace& mac) {
    return processIn(mac, "TovekCore", std::string_view("\0--serve\0", 9));
}

// A fault injected after a passing run, in "mac" or the sandbox: what the watched result and the next run show.
// Each row connects in `modes`, checks, injects at "fault", watches the passed result (by the screen's staleness
// check, or by the path watch alone), checks again, and heals at "healed" before the guard stops.
struct SelfCheckFault {
    const char* name;
    const char* modes;
    std::function<void()> inject;
    std::function<void()> heal;
    const char* watch;  // "observe" or "path"
    std::function<void(const boost::json::object& watched, const boost::json::object& after)> check;
    std::function<void()> before = nullptr;    // ahead of the driver's start
    std::vector<std::string> afterFault = {};  // driver steps between the watch and the second run
};

class SelfCheckFaults : public SelfCheckRoad {
protected:
    void driveFaults(const std::vector<SelfCheckFault>& faults) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(fault.name);
            std::vector<std::string> steps{"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword};
            const Pauses pauses{{"fault", fault.inject}, {"healed", fault.heal}};
            if (fault.before) fault.before();
            steps.insert(steps.end(), {"connect", fault.modes, "self-check", "watch", "fault", fault.watch});
            steps.insert(steps.end(), fault.afterFault.begin(), fault.afterFault.end());
            steps.insert(steps.end(), {"self-check", "wait", "healed", "stop"});
            Seen seen = drive(steps, pauses);
            ASSERT_TRUE(seen.count("stop")) << "the driver ended early";
            ASSERT_EQ(seen.at("connect").at("phase"), "connected") << json::serialize(seen.at("connect"));
            const auto& passed = seen.at("self-check");
            ASSERT_FALSE(passed.contains("failedCheck")) << "the run before the fault: " << json::serialize(passed);
            fault.check(seen.at("watch"), seen.at("self-check#2"));
            if (HasFailure()) {
                for (const auto& [step, line] : seen)
                    std::cerr << json::serialize(line) << "\n";
            }
        }
    }
    // The first failed check of a run, its state and its failure code ("" for none).
    static void expectStop(const boost::json::object& after, const char* check, const char* state, const char* code) {
        EXPECT_EQ(after.contains("failedCheck") ? after.at("failedCheck") : nullptr, check) << json::serialize(after);
        EXPECT_EQ(after.at("rows").at(check).at("state"), state) << json::serialize(after.at("rows").at(check));
        EXPECT_EQ(after.contains("failureCode") ? std::string(after.at("failureCode").as_string()) : "", code);
    }
    // Stale within one period of 0.5 s after the fault (0: the path watch had seen it before the watch began), or
    // never over the ten periods.
    static void expectStale(const boost::json::object& watched, bool stale) {
        EXPECT_EQ(watched.at("stale"), stale) << json::serialize(watched);
        EXPECT_LE(watched.at("periods").as_int64(), stale ? 1 : 10) << json::serialize(watched);
        if (stale) {
            EXPECT_EQ(watched.at("summary").as_string(), ConnectionChecklist::staleSummary);
        }
    }
    // A command in "mac" that must succeed.
    void inMac(const std::vector<std::string>& argv) const {
        const auto result = rig->mac.run(argv);
        ASSERT_TRUE(result.ok()) << result.describe() << "\n" << result.err;
    }
};

// The machine's own faults: its network, its resolvers, a tunnel beside the guard, the bundle.
TEST_F(SelfCheckFaults, EachFaultOfTheMachineAfterAPassingRun) {
    const std::string firstResolver = RoadRig::diagnosticResolvers().front();
    std::vector<std::vector<std::string>> defaults;  // "mac"'s default routes as built, each as `ip route add` args
    const std::string helper = sandbox->hostPath(road::installedCore);
    const std::vector<SelfCheckFault> faults{
        {"nothing changed: the screen's staleness check keeps the result", "tun", [] {}, [] {}, "observe",
         [](const auto& watched, const auto& after) {
             expectStale(watched, false);
             EXPECT_FALSE(after.contains("failedCheck")) << json::serialize(after);
         }},
        {"a second address on eth0: the path watch alone makes the result stale", "tun",
         [&] {
             inMac({"ip", "addr", "add", "10.1.0.77/24", "dev", "eth0"});
         },
         [&] {
             inMac({"ip", "addr", "del", "10.1.0.77/24", "dev", "eth0"});
         },
         "path", [](const auto& watched, const auto&) { expectStale(watched, true); }},
        {"a bridge added and set up: the path watch alone makes the result stale", "tun",
         [&] {
             inMac({"ip", "link", "add", "tvbr0", "type", "bridge"});
             inMac({"ip", "link", "set", "tvbr0", "up"});
         },
         [&] {
             inMac({"ip", "link", "del", "tvbr0"});
         },
         "path", [](const auto& watched, const auto&) { expectStale(watched, true); }},
        {"no physical network: the default routes removed", "tun",
         [&] {
             defaults.clear();
             for (const char* family : {"-4", "-6"}) {
                 std::istringstream routes(rig->mac.ip({family, "route", "show", "default"}));
                 for (std::string route; std::getline(routes, route);) {
                     std::vector<std::string> words{"ip", family, "route", "add"};
                     std::istringstream split(route);
                     for (std::string word; split >> word;)
                         words.push_back(word);
                     defaults.push_back(words);
                     words[3] = "del";
                     inMac(words);
                 }
             }
             ASSERT_FALSE(defaults.empty());
         },
         [&] {
             for (const auto& route : defaults)
                 rig->mac.run(route);
         },
         "observe",
         [](const auto& watched, const auto& after) {
             expectStale(watched, true);
             expectStop(after, "本机网络", "未验证", "noPhysicalPath");
         }},
        {"resolv.conf edited: DNS through a resolver not the guard's", "tun",
         [&] { sandbox->writeFile("/etc/resolv.conf", "nameserver " + RoadRig::domesticResolvers().back() + "\n"); },
         [] {}, "observe",
         [](const auto& watched, const auto& after) {
             expectStale(watched, true);
             expectStop(after, "路由与 DNS", "未验证", "resolverMismatch");
         }},
        {"a competing TUN: tun9 up with a /32 route to the first resolver", "tun",
         [&] {
             inMac({"ip", "tuntap", "add", "tun9", "mode", "tun"});
             inMac({"ip", "link", "set", "tun9", "up"});
             inMac({"ip", "route", "add", firstResolver + "/32", "dev", "tun9"});
         },
         [&] {
             inMac({"ip", "link", "del", "tun9"});
         },
         "observe",
         [](const auto&, const auto& after) {
             const std::string outside = json::serialize(after.at("rows").at("其他网络接管"));
             EXPECT_NE(outside.find("会话外隧道承载路由"), std::string::npos) << outside;
             expectStop(after, "路由与 DNS", "失败", "routeMismatch");
         }},
        {"TovekCore missing from the bundle while connected", "tun",
         [&] { std::filesystem::rename(helper, helper + ".away"); },
         [&] { std::filesystem::rename(helper + ".away", helper); }, "observe",
         [](const auto&, const auto& after) {
             EXPECT_EQ(after.contains("failedCheck") ? after.at("failedCheck") : nullptr, "授权与特权 Core");
             EXPECT_EQ(after.contains("failureCode") ? after.at("failureCode") : nullptr, "helperMissing")
                 << json::serialize(after);
         }},
    };
    driveFaults(faults);
}

// The capture and the core: the core frozen (first, so the next rows show a thawed core leaves the next
// connection whole), the desktop's proxy taken back, the mirror skipped.
TEST_F(SelfCheckFaults, EachFaultOfTheCaptureAndTheCoreAfterAPassingRun) {
    std::optional<pid_t> frozen;
    auto freeze = [&](const netns::Namespace& space, std::string_view program, std::string_view argument) {
        frozen = processIn(space, program, argument);
        ASSERT_TRUE(frozen) << program << " not found";
        ASSERT_EQ(::kill(*frozen, SIGSTOP), 0);
    };
    auto thaw = [&] {
        if (frozen) ::kill(*frozen, SIGCONT);
        frozen.reset();
    };
    const std::vector<SelfCheckFault> faults{
        {"the core frozen before a run", "tun",
         [&] { freeze(rig->mac, "TovekCore", std::string_view("\0--serve\0", 9)); }, thaw, "observe",
         [](const auto&, const auto& after) {
             // A failure of the core's client, not a finding: its error code and the store's Chinese text for it.
             EXPECT_EQ(after.contains("failedCheck") ? after.at("failedCheck") : nullptr, "授权与特权 Core");
             const auto& core = after.at("rows").at("授权与特权 Core");
             EXPECT_EQ(core.at("state"), "未验证") << json::serialize(core);
             const std::string code(after.contains("failureCode") ? after.at("failureCode").as_string() : "");
             ASSERT_TRUE(code.starts_with("generic ")) << code;
             EXPECT_EQ(std::string(core.at("detail").as_string()),
                       userText(std::make_exception_ptr(MacError::system(code.substr(8)))))
                 << json::serialize(core);
         }},
        {"capture missing: the user's GNOME proxy mode set to 'none' under the system proxy", "proxy",
         [&] { desktop->set("org.gnome.system.proxy", "mode", "'none'"); }, [] {}, "observe",
         [](const auto& watched, const auto& after) {
             expectStale(watched, true);
             expectStop(after, "utun 与系统代理", "失败", "proxyMismatch");
         }},
        {"the mirror skipped: the user's session bus stopped before the start; the proxy store decides", "proxy", [] {},
         [&] {
             desktop->login();
             desktop->set("org.gnome.system.proxy", "mode", "'none'");  // as the fixture has it
         },
         "observe",
         [](const auto&, const auto& after) {
             EXPECT_FALSE(after.contains("failedCheck")) << json::serialize(after);
             const std::string capture(after.at("rows").at("utun 与系统代理").at("detail").as_string());
             EXPECT_NE(capture.find("桌面代理设置未同步（DESKTOP_SESSION_BUS_MISSING），由系统代理存储决定。"),
                       std::string::npos)
                 << capture;
         },
         [&] {
             // No user value in GNOME and none in the environment, so the store the core writes decides.
             ASSERT_TRUE(desktop->gsettings({"reset", "org.gnome.system.proxy", "mode"}).ok());
             desktop->stopBus();
         }},
        // With no source left the settings are absent, which reads as unresolved rather than direct.
        {"capture missing with the mirror skipped: the store's entry removed", "proxy",
         [&] {
             for (const auto& entry :
                  std::filesystem::directory_iterator(sandbox->hostPath(std::string(layout::proxySettings)))) {
                 if (entry.path().extension() == ".plist") std::filesystem::remove(entry.path());
             }
         },
         [&] {
             desktop->login();
             desktop->set("org.gnome.system.proxy", "mode", "'none'");  // as the fixture has it
         },
         "observe",
         [](const auto& watched, const auto& after) {
             expectStale(watched, true);
             expectStop(after, "utun 与系统代理", "无法验证", "");
         },
         [&] {
             ASSERT_TRUE(desktop->gsettings({"reset", "org.gnome.system.proxy", "mode"}).ok());
             desktop->stopBus();
         }},
    };
    driveFaults(faults);
}

// The line server stopped under a connected guard (a rig of its own: it has no way to start the server again).
TEST_F(SelfCheckFaults, TheLineDownAfterAPassingRun) {
    driveFaults({
        {"the line down: its server stopped, the core recovering",
         "tun",
         [&] {
             const auto server = processIn(rig->gw, "v2ray", "");
             ASSERT_TRUE(server) << "v2ray not found";
             ASSERT_EQ(::kill(*server, SIGKILL), 0);
         },
         [] {},
         "observe",
         [](const auto&, const auto& after) {
             expectStop(after, "当前守护线路", "未就绪", "");
             const std::string line(after.at("rows").at("当前守护线路").at("detail").as_string());
             EXPECT_TRUE(line.starts_with("线路正在恢复（") && line.ends_with("）。")) << line;
         },
         nullptr,
         {"recovering"}},
    });
}

// The store road with the rig's DNS over HTTPS, for the temporary exits.
class StoreRoadExits : public StoreRoad {
protected:
    StoreRoadExits() { rigOptions.doh = true; }
};

// A temporary exit bought through the running line, used, and then either outlived or taken down with its core.
TEST_F(StoreRoadExits, BuysUsesAndOutlivesATemporaryExit) {
    const road::Snapshot before = macSnapshot();
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    std::optional<road::LogWatch> gatewayMark;
    bool macRestored = false;
    auto with = [](const std::vector<std::string>& more) {
        return joined(
            {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "buy", "1", "HK", "use"},
            more);
    };
    // What every row's purchase and start of the exit must have shown.
    auto bought = [&](const Seen& seen) {
        ASSERT_EQ(seen.at("connect").at("phase"), "connected");
        const auto& buy = seen.at("buy");
        EXPECT_EQ(errorOf(buy), "");
        EXPECT_EQ(strings(buy.at("messages")),
                  (std::vector<std::string>{"正在提交订单…", "订单已受理，余额已预留，正在等待分配 IP。无需再次购买。",
                                            TemporaryPurchaseProgress({"SUBMITTED"}, 1).message,
                                            TemporaryPurchaseProgress({"DELIVERED"}, 1).message}));
        ASSERT_EQ(strings(buy.at("leases")).size(), 1u);
        const auto& use = seen.at("use");
        EXPECT_EQ(errorOf(use), "");
        EXPECT_EQ(use.at("phase"), "connected");
        EXPECT_EQ(use.at("activeID"), use.at("candidate"));
        EXPECT_EQ(use.at("leaseID"), buy.at("leases").as_array().front());
    };
    const std::vector<Row> rows{
        {"bought, used, outlived: the fetch leaves through the gateway, the parent line returns without a notice",
         with({"wait", "used", "fetch", foreign, "expire", "stop"}),
         {{"used", [&] { gatewayMark.emplace(rig->v2rayAccessLog()); }}},
         [&](const Seen& seen) {
             bought(seen);
             // The order went through the line, naming the line in front of the exit.
             int orders = 0;
             for (const auto& request : rig->serviceRequests()) {
                 if (request.target != "/api/client/v1/temporary-proxies" || request.method != "POST") continue;
                 ++orders;
                 EXPECT_EQ(request.client, RoadRig::serviceGateway);
                 EXPECT_EQ(json::parse(request.body).at("front"), RoadRig::lineUserId);
             }
             EXPECT_EQ(orders, 1);
             EXPECT_EQ(seen.at("fetch").at("status"), "200");
             // The gateway (v2ray's HTTP inbound) names its client first: the line server's address.
             ASSERT_TRUE(gatewayMark);
             const std::string fromLine = " " + std::string(RoadRig::lineAddress) + ":";
             EXPECT_TRUE(namesForeignSite(gatewayMark->newLines(), fromLine)) << "not through the gateway";
             const auto& expired = seen.at("expire");
             EXPECT_EQ(errorOf(expired), "");
             EXPECT_FALSE(expired.contains("leaseID"));
             EXPECT_EQ(expired.at("phase"), "connected");
             EXPECT_EQ(expired.at("activeID"), seen.at("connect").at("activeID"));
             EXPECT_EQ(commands(expired), std::vector<std::string>{"select"});
             EXPECT_TRUE(expired.at("notices").as_array().empty());
         }},
        {"the core killed while on the exit: the watchdog restores mac; a start is refused without a front, the "
         "next takes the catalogue line",
         with({"wait", "killed", "settle", "connect", "tun", "connect", "tun", "stop"}),
         {{"killed",
           [&] {
               const auto core = coreServing(rig->mac);
               ASSERT_TRUE(core) << "no core in mac";
               ASSERT_EQ(::kill(*core, SIGKILL), 0);
               macRestored = eventually([&] { return road::compare(before, macSnapshot()).empty(); }, 10s);
           }}},
         [&](const Seen& seen) {
             bought(seen);
             EXPECT_TRUE(macRestored) << "mac differs from its snapshot 10 s after the core was killed";
             const auto& settled = seen.at("settle");
             EXPECT_EQ(settled.at("phase"), "failed");
             EXPECT_EQ(settled.contains("event") ? settled.at("event") : nullptr, "interrupted");
             const auto& refused = seen.at("connect#2");
             EXPECT_EQ(refused.at("phase"), "failed");
             EXPECT_NE(errorOf(refused).find("TEMPORARY_GATEWAY_FRONT_REQUIRED"), std::string::npos)
                 << errorOf(refused);
             const auto& again = seen.at("connect#3");
             EXPECT_EQ(errorOf(again), "");
             EXPECT_EQ(again.at("phase"), "connected");
             EXPECT_EQ(again.at("activeID"), seen.at("connect").at("activeID"));
         }},
    };
    auto lease = rows.begin();
    driveRows(rows, [&] {
        // The first row's lease ends while the test watches; the second's outlasts its row.
        rig->setServiceRow("temporary forget");
        rig->setServiceRow(lease++ == rows.begin() ? "lease-seconds 30" : "lease-seconds 3600");
    });
}

// The temporary IP page's model over the running store, the rig's service selling at 150 fen for 6 hours with 10.00
// on the account, in KR and JP; the exits are v2ray's HTTP gateway behind the running line.
class StoreRoadTemporaryPage : public StoreRoadExits {
protected:
    // What the service sells on the page: 150 fen for 6 hours, 10.00 on the account, in KR and JP.
    static constexpr const char* offer =
        R"(temporary offer {"balanceFen": 1000, "unitPriceFen": 150, "termHours": 6, )"
        R"("purchaseRegions": [{"code": "KR", "name": "韩国"}, {"code": "JP", "name": "日本"}]})";
    // A run signed in and connected through V1 with the page open on KR, then `more`.
    static std::vector<std::string> onThePage(const std::vector<std::string>& more) {
        return joined({"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "page-open",
                       "page-region", "KR"},
                      more);
    }
    // The service's temporary-exit requests from the `from`th to before the `to`th (all after it by default), as
    // "METHOD action" ("GET", "POST buy", "DELETE").
    std::vector<std::string> exitRequests(std::size_t from, std::size_t to = SIZE_MAX) const {
        std::vector<std::string> found;
        const auto requests = rig->serviceRequests();
        for (std::size_t i = from; i < std::min(to, requests.size()); ++i) {
            const auto& request = requests[i];
            if (!request.target.starts_with("/api/client/v1/temporary-proxies")) continue;
            std::string entry = request.method;
            if (request.method == "POST")
                entry += " " + std::string(json::parse(request.body).at("action").as_string());
            found.push_back(std::move(entry));
        }
        return found;
    }
};

// A card of a page line, by its lease id; an empty object when the page has none.
boost::json::object cardOf(const boost::json::object& line, const std::string& lease) {
    for (const auto& card : line.at("page").at("cards").as_array())
        if (card.at("id").as_string() == lease) return card.as_object();
    return {};
}

std::string pageText(const boost::json::object& line, const char* field) {
    return std::string(line.at("page").at(field).as_string());
}

TEST_F(StoreRoadTemporaryPage, BuysRenewsUsesOutlivesAndRemovesFromThePage) {
    const std::string foreign = std::string("https://") + RoadRig::foreignName + "/";
    // The service's request log where each pause found it, and the logs watched from the exit's use on.
    std::map<std::string, std::size_t> at;
    auto mark = [&](const std::string& name) { return [&, name] { at[name] = rig->serviceRequests().size(); }; };
    std::optional<road::LogWatch> gatewayMark;
    std::size_t originSeen = 0;
    const std::vector<Row> rows{
        {"refused quotes, a bought pair delivered live, a renewal, the exit used and outlived, a removal",
         onThePage({"page-search", "korea",
                    // Seven exits are more than the balance; two are quoted, then the guard moves to another line.
                    "page-quantity", "7", "page-prepare", "wait", "short", "page-quantity", "2", "page-prepare",
                    "select", "rig-hysteria", "page-confirm", "select", "rig-vless-tls",
                    // A quote held while an order made elsewhere is pending and the service raises its price: the
                    // page's poll brings the new price.
                    "wait", "elsewhere", "page-prepare", "wait", "raised", "page-show", "page-confirm", "wait",
                    "lowered",
                    // The fresh quote bought.
                    "page-prepare", "page-confirm", "wait", "bought", "page-renew", "lease-1-2",
                    // The short lease used; the service extends it; it is outlived.
                    "wait", "using", "page-use", "lease-1-1", "fetch", foreign, "wait", "extended", "page-refresh",
                    "expire", "page-show",
                    // The long lease used, then removed.
                    "page-use", "lease-1-2", "wait", "removing", "page-remove", "lease-1-2", "stop"}),
         {{"short", mark("short")},
          {"elsewhere", [&] { rig->setServiceRow("temporary order-elsewhere"); }},
          {"raised",
           [&] {
               rig->setServiceRow(R"(temporary offer {"unitPriceFen": 200})");
               at["raised"] = rig->serviceRequests().size();
               // Long enough for two of the page's 4 s polls while the driver runs the page.
               std::this_thread::sleep_for(9s);
               at["polled"] = rig->serviceRequests().size();
           }},
          {"lowered",
           [&] {
               at["lowered"] = rig->serviceRequests().size();
               rig->setServiceRow("temporary refund-elsewhere");
               rig->setServiceRow(R"(temporary offer {"unitPriceFen": 150})");
           }},
          {"bought", mark("bought")},
          {"using",
           [&] {
               gatewayMark.emplace(rig->v2rayAccessLog());
               originSeen = rig->originRequests().size();
           }},
          {"extended", [&] { rig->setServiceRow("temporary extend lease-1-1 30"); }},
          {"removing", mark("removing")}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             const auto v1 = seen.at("connect").at("activeID");
             const auto& opened = seen.at("page-open");
             EXPECT_EQ(pageText(opened, "balance"), "余额 ¥10.00");
             EXPECT_EQ(pageText(opened, "unitPrice"), "1.50");
             EXPECT_EQ(strings(seen.at("page-search").at("matches")), std::vector<std::string>{"KR"});
             // 1. Seven exits: the note and the preparation refuse, nothing is ordered.
             const auto& seven = seen.at("page-prepare");
             EXPECT_EQ(pageText(seven, "message"), "余额不足，本次需要 ¥10.50。");
             EXPECT_EQ(pageText(seen.at("page-quantity"), "note"), "余额不足，本次需要 ¥10.50。");
             EXPECT_FALSE(seven.at("page").as_object().contains("quote"));
             // 2. Two: quoted at 3.00; confirmed on another line, refused.
             const auto& two = seen.at("page-prepare#2");
             ASSERT_TRUE(two.at("page").as_object().contains("quote")) << json::serialize(two);
             EXPECT_EQ(two.at("page").at("quote").at("total"), "3.00");
             EXPECT_EQ(two.at("page").at("quote").at("code"), "KR");
             EXPECT_NE(seen.at("select").at("activeID"), v1);
             EXPECT_EQ(pageText(seen.at("page-confirm"), "message"), "账户或守护线路已变化，请重新确认购买。");
             EXPECT_EQ(seen.at("select#2").at("activeID"), v1);
             // The price the service raised after the quote, brought by the poll of the pending order made
             // elsewhere while the sheet stayed open: refused at confirm.
             const auto& held = seen.at("page-prepare#3");
             ASSERT_TRUE(held.at("page").as_object().contains("quote"));
             EXPECT_EQ(held.at("page").at("pending"), true);
             EXPECT_GE(exitRequests(at.at("raised"), at.at("polled")).size(), 2u) << "the page did not poll";
             const auto& polled = seen.at("page-show");
             EXPECT_EQ(pageText(polled, "unitPrice"), "2.00");
             EXPECT_TRUE(polled.at("page").as_object().contains("quote")) << "the sheet closed";
             EXPECT_EQ(pageText(seen.at("page-confirm#2"), "message"), "暂时无法确认报价，请刷新后重试。");
             for (const auto& request : exitRequests(at.at("short"), at.at("lowered")))
                 EXPECT_EQ(request.rfind("POST", 0), std::string::npos) << "ordered before a fresh quote";
             // 3. The fresh quote bought: one order with the quote's fields, followed live to its delivery.
             std::vector<std::string> orders;
             for (const auto& request : rig->serviceRequests()) {
                 if (request.method != "POST" || request.target != "/api/client/v1/temporary-proxies") continue;
                 const auto body = json::parse(request.body);
                 if (body.at("action") != "buy") continue;
                 orders.push_back(request.body);
                 EXPECT_EQ(body.at("quantity"), "2");
                 EXPECT_EQ(body.at("region"), "KR");
                 EXPECT_EQ(body.at("front"), RoadRig::lineUserId);
                 EXPECT_FALSE(std::string(body.at("key").as_string()).empty());
             }
             EXPECT_EQ(orders.size(), 1u);
             const auto& confirmed = seen.at("page-confirm#3");
             EXPECT_EQ(confirmed.at("pendingSeen"), true);
             const auto states = strings(confirmed.at("orderStates"));
             ASSERT_FALSE(states.empty());
             // The history lists the order made elsewhere too (refunded by then).
             EXPECT_NE(states.back().find("已交付,已交付"), std::string::npos)
                 << json::serialize(confirmed.at("orderStates"));
             EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const std::string& state) {
                 return state.find("交付中,交付中") != std::string::npos;
             })) << "the history did not show the order while it was delivered";
             EXPECT_EQ(confirmed.at("page").at("pending"), false);
             EXPECT_EQ(pageText(confirmed, "balance"), "余额 ¥7.00");
             const auto shortLease = cardOf(confirmed, "lease-1-1");
             const auto longLease = cardOf(confirmed, "lease-1-2");
             ASSERT_FALSE(shortLease.empty() || longLease.empty()) << json::serialize(confirmed);
             const auto bought = static_cast<std::int64_t>(Date::now().unixSeconds());
             EXPECT_NEAR(static_cast<double>(shortLease.at("end").as_int64()), static_cast<double>(bought), 400);
             EXPECT_GT(longLease.at("end").as_int64() - shortLease.at("end").as_int64(), 6 * 3600 - 120);
             // Polling stopped with the delivery: no listing between the delivery and the renewal's.
             EXPECT_EQ(exitRequests(at.at("bought")).front(), "POST renew");
             // 4. The renewal: accepted, noted, the end six hours later after the refresh.
             const auto& renewed = seen.at("page-renew");
             EXPECT_EQ(errorOf(renewed), "");
             EXPECT_EQ(strings(renewed.at("notices")), std::vector<std::string>{"续期申请已受理"});
             EXPECT_EQ(cardOf(renewed, "lease-1-2").at("end").as_int64(), longLease.at("end").as_int64() + 6 * 3600);
             // 5. The short lease in use: the route panel shows its exit, the fetch left through the gateway behind
             // the line, and the exit check's "/ip" reached the origin from the lease's exit address.
             const auto& used = seen.at("page-use");
             EXPECT_EQ(used.at("leaseID"), "lease-1-1") << json::serialize(used);
             EXPECT_EQ(pageText(used, "routeBadge"), "临时 IP 使用中");
             EXPECT_EQ(pageText(used, "routeValue"), RoadRig::gatewayUplink);
             EXPECT_EQ(seen.at("fetch").at("status"), "200");
             ASSERT_TRUE(gatewayMark);
             const std::string fromLine = " " + std::string(RoadRig::lineAddress) + ":";
             EXPECT_TRUE(namesForeignSite(gatewayMark->newLines(), fromLine)) << "not through the gateway";
             bool checked = false;
             const auto origin = rig->originRequests();
             for (std::size_t i = originSeen; i < origin.size(); ++i)
                 checked =
                     checked || (origin[i].head.starts_with("GET /ip ") && origin[i].client == RoadRig::gatewayUplink);
             EXPECT_TRUE(checked) << "no exit check reached the origin from the exit";
             // 6. Extended at the service by 30 s: the page's refresh moved the watch, so the exit is left at the
             // new end, not the old, back on the line without a notice; the card reads ended.
             const auto& expired = seen.at("expire");
             EXPECT_EQ(errorOf(expired), "");
             EXPECT_EQ(expired.at("activeID"), v1);
             EXPECT_TRUE(expired.at("notices").as_array().empty());
             const std::int64_t oldEnd = shortLease.at("end").as_int64();
             EXPECT_GE(expired.at("leftAt").as_int64(), oldEnd + 29) << "left at the old end";
             EXPECT_LE(expired.at("leftAt").as_int64(), oldEnd + 45);
             EXPECT_EQ(cardOf(seen.at("page-show#2"), "lease-1-1").at("countdown"), "已到期");
             // 7. The long lease used, then removed: back on the line, one DELETE, the list without it.
             EXPECT_EQ(seen.at("page-use#2").at("leaseID"), "lease-1-2");
             const auto& removed = seen.at("page-remove");
             EXPECT_EQ(errorOf(removed), "");
             EXPECT_FALSE(removed.contains("leaseID"));
             EXPECT_EQ(removed.at("activeID"), v1);
             EXPECT_EQ(commands(removed), std::vector<std::string>{"select"});
             EXPECT_TRUE(cardOf(removed, "lease-1-2").empty());
             const auto afterRemoval = exitRequests(at.at("removing"));
             EXPECT_EQ(std::count(afterRemoval.begin(), afterRemoval.end(), "DELETE"), 1);
         }},
        {"an exit its echo does not confirm, the page reopened from its saved catalogue, a corrupt record rewritten",
         onThePage({"page-prepare", "page-confirm", "page-use", "lease-1-1", "wait", "refused", "fetch", foreign,
                    "page-close", "wait", "reopening", "page-open", "wait", "reopened", "page-corrupt", "page-close",
                    "page-open", "stop"}),
         {{"refused", [&] { gatewayMark.emplace(rig->v2rayAccessLog()); }},
          {"reopening", mark("reopening")},
          {"reopened", mark("reopened")}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             const auto v1 = seen.at("connect").at("activeID");
             ASSERT_FALSE(cardOf(seen.at("page-confirm"), "lease-1-1").empty())
                 << json::serialize(seen.at("page-confirm"));
             // 8. The exit check fails: the card says so, the guard stays on the line and carries the fetch.
             const auto& refused = seen.at("page-use");
             EXPECT_FALSE(refused.contains("leaseID"));
             EXPECT_EQ(refused.at("activeID"), v1);
             EXPECT_NE(cardOf(refused, "lease-1-1").at("feedback"), "");
             EXPECT_EQ(seen.at("fetch").at("status"), "200");
             ASSERT_TRUE(gatewayMark);
             EXPECT_TRUE(namesForeignSite(gatewayMark->newLines(), "accepted")) << "the line did not carry it";
             EXPECT_FALSE(namesForeignSite(gatewayMark->newLines(), " " + std::string(RoadRig::lineAddress) + ":"))
                 << "the fetch went through the refused exit";
             // 9. Reopened: the saved catalogue, no listing. Corrupted: the next opening lists and rewrites it.
             EXPECT_TRUE(exitRequests(at.at("reopening"), at.at("reopened")).empty()) << "reopening listed again";
             EXPECT_FALSE(cardOf(seen.at("page-open#2"), "lease-1-1").empty());
             EXPECT_EQ(seen.at("page-corrupt").at("cacheReadable"), false);
             const auto relisted = exitRequests(at.at("reopened"));
             EXPECT_EQ(relisted, std::vector<std::string>{"GET"});
             EXPECT_EQ(seen.at("page-open#3").at("cacheReadable"), true);
             EXPECT_EQ(pageText(seen.at("page-open#3"), "error"), "");
             EXPECT_FALSE(cardOf(seen.at("page-open#3"), "lease-1-1").empty());
         }},
    };
    auto row = rows.begin();
    driveRows(rows, [&] {
        rig->setServiceRow("temporary forget");
        rig->setServiceRow(offer);
        // The first row's short lease ends while the test watches; the second's exit is not the echo's.
        const bool first = row++ == rows.begin();
        rig->setServiceRow(first ? "lease-seconds 60,21600" : "lease-seconds 3600");
        // Long enough pending for the page's own 4 s poll to list the order before its delivery.
        rig->setServiceRow(first ? "temporary deliver-after 4" : "temporary deliver-after 1");
        rig->setServiceRow(std::string("temporary exit-ip ") + (first ? RoadRig::gatewayUplink : "198.51.100.77"));
    });
}

// The same page drawn on a display (Qt's offscreen one, reduce motion on) while the flow runs: the purchase panel,
// the quote sheet, the delivered pair and the exit in use, saved beside the display tests' screenshots.
TEST_F(StoreRoadTemporaryPage, ShowsThePurchaseFlowOnThePage) {
    const auto& user = sandbox->users()[0];
    const std::string shots = user.home + "/shots";
    driverEnvironment = {"TOVEK_DRIVER_SHOTS=" + shots};
    const std::vector<std::string> names{"panel", "quote", "delivered", "in-use"};
    const std::vector<Row> rows{
        {"bought and used with the page on screen",
         onThePage({"page-quantity", "2", "page-shot", "panel", "page-prepare", "page-shot", "quote", "page-confirm",
                    "page-shot", "delivered", "page-use", "lease-1-1", "page-shot", "in-use", "stop"}),
         {},
         [&](const Seen& seen) {
             EXPECT_EQ(errorOf(seen.at("page-open")), "") << "the page's QML did not load";
             EXPECT_EQ(seen.at("page-prepare").at("page").at("quote").at("total"), "3.00");
             EXPECT_FALSE(cardOf(seen.at("page-confirm"), "lease-1-2").empty());
             EXPECT_EQ(pageText(seen.at("page-use"), "routeBadge"), "临时 IP 使用中");
             std::filesystem::create_directories(TOVEK_GUI_ARTIFACTS);
             for (std::size_t i = 0; i < names.size(); ++i) {
                 const std::string step = i == 0 ? "page-shot" : "page-shot#" + std::to_string(i + 1);
                 EXPECT_EQ(seen.at(step).at("saved"), true) << names[i];
                 const auto shot = sandbox->hostPath(shots + "/" + names[i] + ".png");
                 ASSERT_TRUE(std::filesystem::exists(shot)) << names[i];
                 std::filesystem::copy_file(
                     shot, std::string(TOVEK_GUI_ARTIFACTS) + "/store-road-temporary-" + names[i] + ".png",
                     std::filesystem::copy_options::overwrite_existing);
             }
         }},
    };
    driveRows(rows, [&] {
        rig->setServiceRow(offer);
        rig->setServiceRow("lease-seconds 60,21600");
    });
}

// The routes tab's latency column over the real physical network of "mac": the VLESS line measured direct, three
// Hysteria 2 lines behind fault relays that delay each way in front of ngtcp2's example server (in "gw" on the line
// address's UDP 443, where the Hysteria 2 server would be; it answers the probe's unknown version with Version
// Negotiation), and two whose relays' packets nftables drops in "gw".
class StoreRoadLatency : public StoreRoad {
protected:
    StoreRoadLatency() {
        rigOptions.faultRelays = 5;
        rigOptions.hysteria = false;
    }
};

// The most probes a capture shows in flight at once, and how many lines it shows probed. A line's probe is in
// flight from its first packet out to one of the line's addresses until the first packet back from one of them;
// a probe never answered stays in flight to the capture's end, which can only count more.
struct ProbesSeen {
    std::size_t most = 0;
    std::size_t probed = 0;
};
ProbesSeen probesInFlight(const std::vector<std::string>& packets,
                          const std::vector<std::vector<std::string>>& lineAddresses) {
    auto lineOf = [&](const std::string& address) -> std::optional<std::size_t> {
        for (std::size_t line = 0; line < lineAddresses.size(); ++line) {
            const auto& addresses = lineAddresses[line];
            if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return line;
        }
        return std::nullopt;
    };
    std::set<std::size_t> started, answered;
    ProbesSeen seen;
    for (const auto& packet : packets) {
        const road::PacketEnds ends = road::packetEnds(packet);
        if (const auto out = lineOf(ends.destination)) {
            started.insert(*out);
        } else if (const auto back = lineOf(ends.source); back && started.count(*back)) {
            answered.insert(*back);
        }
        seen.most = std::max(seen.most, started.size() - answered.size());
    }
    seen.probed = started.size();
    return seen;
}

TEST_F(StoreRoadLatency, TheRoutesTabReadsEachLinesDirectRoundTrip) {
    const std::string key = (scratch.path() / "quic-key.pem").string();
    const std::string certificate = (scratch.path() / "quic-cert.pem").string();
    auto made = netns::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate,
                                   "-subj", "/CN=" + std::string(RoadRig::hysteriaName), "-days", "1"});
    ASSERT_TRUE(made.ok()) << made.describe();
    rig->gw.spawn(
        {"/usr/sbin/gtlsserver", "-q", RoadRig::lineAddress, std::to_string(RoadRig::hysteriaPort), key, certificate});
    rig->gw.waitForListener(netns::Transport::Udp, RoadRig::hysteriaPort);

    auto catalogue = json::parse(rig->serviceCatalogue()).as_object();
    auto& nodes = catalogue.at("nodes").as_array();
    const boost::json::object hysteria{{"transport", "hysteria2"},
                                       {"credential", RoadRig::hysteriaCredential},
                                       {"parameters", {{"sni", RoadRig::hysteriaName}}}};
    auto relayed = [&](const std::string& id, int relay) {
        auto node = hysteria;
        node["id"] = id;
        node["name"] = id;
        node["host"] = RoadRig::faultRelayAddress(relay);
        node["port"] = RoadRig::faultRelayPort(RoadRig::hysteriaPort);
        return node;
    };
    // After the rig's two lines, so that measure-all's batches of three are {VLESS, REALITY, slow-150},
    // {dropped, dropped-2, slow-350} and {slow-600}: the amber line waits behind two that never answer.
    struct Relayed {
        const char* id;
        int relay;
        int delay;  // each way; 0: the relay's packets are dropped
    };
    for (const Relayed& line : {Relayed{"slow-150", 0, 150}, Relayed{"dropped", 3, 0}, Relayed{"dropped-2", 4, 0},
                                Relayed{"slow-350", 1, 350}, Relayed{"slow-600", 2, 600}}) {
        nodes.push_back(relayed(line.id, line.relay));
        if (line.delay) rig->setFaultRelay(line.relay, "delay " + std::to_string(line.delay));
    }
    for (const std::vector<std::string>& nft : {
             std::vector<std::string>{"nft", "add", "table", "inet", "latency"},
             std::vector<std::string>{"nft", "add", "chain", "inet", "latency", "input",
                                      "{ type filter hook input priority 0 ; }"},
             std::vector<std::string>{
                 "nft", "add", "rule", "inet", "latency", "input", "ip", "daddr",
                 "{ " + RoadRig::faultRelayAddress(3) + ", " + RoadRig::faultRelayAddress(4) + " }", "drop"},
         }) {
        auto result = rig->gw.run(nft);
        ASSERT_TRUE(result.ok()) << result.describe();
    }
    rig->setServiceRow("catalogue " + json::serialize(catalogue));
    // The addresses each probe may reach: the rig's two lines (VLESS over TLS and REALITY) share the line server's,
    // of both families, and count as one there (so the capture can only count fewer of them at once); a relay has
    // one address.
    std::vector<std::vector<std::string>> probeAddresses{{RoadRig::lineAddress, RoadRig::lineAddressIPv6}};
    std::vector<std::string> probed(probeAddresses[0]);
    for (int relay = 0; relay < 5; ++relay) {
        probeAddresses.push_back({RoadRig::faultRelayAddress(relay)});
        probed.push_back(RoadRig::faultRelayAddress(relay));
    }
    // The first row's uplink, captured from before the driver starts; the second's TUN, once the guard runs.
    std::optional<road::LeakCapture> uplink;
    std::optional<road::LeakCapture> tun;

    const std::vector<Row> rows{
        {"measure all: green direct and at 150 ms each way, amber at 350, red at 600, the dropped lines unavailable",
         {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "latency", "stop"},
         {},
         [&](const Seen& seen) {
             const auto& latency = seen.at("latency");
             ASSERT_EQ(errorOf(latency), "");
             const auto& of = latency.at("latencies").as_object();
             auto tone = [&](const std::string& id) { return std::string(of.at(id).at("tone").as_string()); };
             auto text = [&](const std::string& id) { return std::string(of.at(id).at("text").as_string()); };
             EXPECT_EQ(tone("rig-vless-tls"), "green") << text("rig-vless-tls");
             EXPECT_TRUE(text("rig-vless-tls").ends_with(" ms")) << text("rig-vless-tls");
             EXPECT_EQ(tone("slow-150"), "green") << text("slow-150");
             EXPECT_EQ(tone("slow-350"), "amber") << text("slow-350");
             EXPECT_EQ(tone("slow-600"), "red") << text("slow-600");
             EXPECT_TRUE(text("slow-600").ends_with(" ms")) << text("slow-600");
             for (const std::string dropped : {"dropped", "dropped-2"}) {
                 EXPECT_EQ(text(dropped), "超时 / 不可用");
                 EXPECT_EQ(tone(dropped), "red");
             }
             EXPECT_LE(latency.at("mostProbing").to_number<int>(), 3);
             EXPECT_GE(latency.at("mostProbing").to_number<int>(), 1);
             // What left "mac" agrees: every probe address reached, never more than three at once (two, today: the
             // probes' blocking sockets take the application's two worker threads).
             ASSERT_TRUE(uplink);
             const auto packets = uplink->touching(probed);
             const ProbesSeen probes = probesInFlight(packets, probeAddresses);
             EXPECT_EQ(probes.probed, probeAddresses.size());
             EXPECT_LE(probes.most, 3u) << testing::PrintToString(packets);
             EXPECT_GE(probes.most, 2u) << testing::PrintToString(packets);
         }},
        {"with the guard running the probes go around the tunnel: none enters the TUN or reaches the line's server "
         "through it",
         {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "wait", "guarded", "latency",
          "stop"},
         {{"guarded",
           [&] {
               const auto links = json::parse(rig->mac.ip({"-j", "link", "show", "type", "tun"})).as_array();
               ASSERT_EQ(links.size(), 1u) << json::serialize(links);
               tun.emplace(rig->mac, std::string(links[0].at("ifname").as_string()), scratch.path() / "tun.pcap");
           }}},
         [&](const Seen& seen) {
             ASSERT_EQ(seen.at("connect").at("phase"), "connected");
             const auto& of = seen.at("latency").at("latencies").as_object();
             EXPECT_EQ(of.at("slow-600").at("tone"), "red");
             EXPECT_EQ(of.at("dropped").at("text"), "超时 / 不可用");
             ASSERT_TRUE(tun);
             EXPECT_EQ(tun->touching(probed), std::vector<std::string>{});
             const std::string tunnelled = RoadRig::readFile(rig->v2rayAccessLog());
             for (int relay = 0; relay < 5; ++relay)
                 EXPECT_EQ(tunnelled.find(RoadRig::faultRelayAddress(relay)), std::string::npos)
                     << "a probe to relay " << relay << " went through the tunnel:\n"
                     << tunnelled;
         }},
    };
    driveRows(rows, [&] {
        if (!uplink) uplink.emplace(rig->mac, "eth0", scratch.path() / "probes.pcap");
    });
}

// The usage tab's per-process page and the privacy page's "App 不保存查询历史" over the real core's TUN: a program
// of a name of its own, run as the test user, fetches a known amount of the foreign site through the tunnel and
// the domestic site beside it.
class StoreRoadUsage : public StoreRoad {};

// The files below `folder` (a path in the sandbox) that hold `text`.
// The files under `folder` written since `since` that hold `text`. Older files are not the run's: the sandbox shares
// the machine's /tmp and /var/tmp, where a checkout of these very tests may lie.
std::vector<std::string> filesHolding(const netns::Sandbox& sandbox, const std::string& folder, const std::string& text,
                                      std::filesystem::file_time_type since) {
    std::vector<std::string> found;
    // Paths kept as they are: made canonical, /proc/<pid>/root would lead out of the sandbox.
    const std::filesystem::path root = sandbox.hostPath(folder);
    std::error_code failure;
    for (std::filesystem::recursive_directory_iterator
             entry(root, std::filesystem::directory_options::skip_permission_denied, failure),
         end;
         !failure && entry != end; entry.increment(failure)) {
        if (!entry->is_regular_file(failure) || entry->is_symlink(failure)) continue;
        if (entry->last_write_time(failure) < since) continue;
        if (RoadRig::readFile(entry->path()).find(text) != std::string::npos)
            found.push_back(folder + entry->path().string().substr(root.string().size()));
    }
    return found;
}

TEST_F(StoreRoadUsage, TodayListsAProgramsFetchAndNothingKeepsTheNamesItLookedUp) {
    const auto began = std::filesystem::file_time_type::clock::now();
    constexpr std::int64_t fetched = 1'000'000;
    // A copy of curl: the page names a program by its executable's file name.
    const std::string program = "/var/tmp/tovek-usage-fetch";
    std::filesystem::copy_file(netns::findExecutable("curl"), sandbox->hostPath(program));
    std::filesystem::permissions(sandbox->hostPath(program), std::filesystem::perms(0755));
    const std::string foreign = "https://" + std::string(RoadRig::foreignName) + "/bytes/" + std::to_string(fetched);
    const std::string domestic = "http://" + std::string(RoadRig::domesticName) + "/";
    const std::vector<std::string> looked{RoadRig::foreignName, RoadRig::domesticName};

    // The serving core's standard error, read while it runs: the broker's output and the journal get only what
    // reaches it.
    std::string coreErrors;
    Seen seen = drive(
        {"sign-in", RoadRig::serviceEmail, RoadRig::servicePassword, "connect", "tun", "fetch-with", program, foreign,
         "fetch-with", program, domestic, "wait", "fetched", "stop", "process-usage", "vault-holding", looked[0],
         "vault-holding", looked[1]},
        {{"fetched", [&] {
              const auto core = coreServing(rig->mac);
              ASSERT_TRUE(core) << "no core in mac";
              std::error_code failure;
              coreErrors = std::filesystem::read_symlink("/proc/" + std::to_string(*core) + "/fd/2", failure).string();
          }}});
    ASSERT_EQ(seen.at("connect").at("phase"), "connected") << json::serialize(seen.at("connect"));
    EXPECT_EQ(seen.at("fetch-with").at("status"), "200");
    EXPECT_EQ(seen.at("fetch-with#2").at("status"), "200");

    // "今日" lists the program with the billed estimates of its own row, its download at least what it fetched.
    const auto& usage = seen.at("process-usage");
    EXPECT_EQ(errorOf(usage), "");
    std::optional<ProcessUsageRow> row;
    for (const auto& shown : usage.at("rows").as_array()) {
        if (shown.at("name") != "tovek-usage-fetch") continue;
        row = ProcessUsageRow{std::string(shown.at("owner").as_string()), "tovek-usage-fetch",
                              shown.at("upload").to_number<std::int64_t>(),
                              shown.at("download").to_number<std::int64_t>()};
        const auto billed = ProcessTrafficCharge::directions(row->upload, row->download);
        EXPECT_EQ(std::string(shown.at("amounts").as_string()), "上传 " + TrafficFormat::decimalBytes(billed.upload) +
                                                                    " · 下载 " +
                                                                    TrafficFormat::decimalBytes(billed.download))
            << json::serialize(shown);
    }
    ASSERT_TRUE(row) << "no row of the program: " << json::serialize(usage);
    EXPECT_GE(row->download, fetched);
    EXPECT_GT(row->upload, 0);

    // No name the program looked up is kept: not in a vault record, a file the application or the core wrote (the
    // user's data folder, caches and settings, the journal root, the core's state and run folders; the installation
    // settings are the test's and name the rig's sites), nor what either printed (the application's standard error,
    // the broker's; the cores it starts print to the null device).
    for (const char* step : {"vault-holding", "vault-holding#2"}) {
        EXPECT_EQ(errorOf(seen.at(step)), "");
        EXPECT_FALSE(seen.at(step).at("records").as_array().empty()) << "no vault record opened";
        EXPECT_TRUE(seen.at(step).at("holding").as_array().empty()) << json::serialize(seen.at(step));
    }
    EXPECT_EQ(coreErrors, "/dev/null") << "what the core prints would reach the broker's output";
    ASSERT_TRUE(installation->broker());
    const std::string brokerOutput = installation->broker()->output();
    for (const auto& name : looked) {
        SCOPED_TRACE(name);
        for (const std::string& folder :
             std::vector<std::string>{"/home", "/var/lib/tovek", "/run/tovek", "/run/user", "/var/tmp", "/tmp"}) {
            EXPECT_EQ(filesHolding(*sandbox, folder, name, began), std::vector<std::string>{});
        }
        EXPECT_EQ(driverErrors.find(name), std::string::npos) << driverErrors;
        EXPECT_EQ(brokerOutput.find(name), std::string::npos) << brokerOutput;
    }
}

}  // namespace
}  // namespace tovek

#endif
