// The application's store end to end on the road rig: the store driver (StoreDriverMain.cpp), signed and bound
// over the installed application of a bundle installed in the sandbox (with the launch broker on its socket, as
// the road sets it up), runs the real store and control-API client as the sandbox's test user in "mac", against
// the rig's control service by the names the rig's resolver gives and under the rig's CA in the sandbox's system
// CA file, with no connect-to entries. Each row is one run of the driver from a fresh home, its steps and what the
// driver and the service must have seen.
//
// Rows still to add as the store grows: connect (proxy, TUN, both) with the real core, fetch and stop against the
// "mac" snapshot; a manual sync with a changed catalogue (RoadRig::setServiceRow("catalogue ...")); temporary
// exits; a 401 (setServiceRow("expire")); diagnostics.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/Sandbox.hpp"
#include "Harness/V2Ray.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "Platform/Json/Json.hpp"
#include "Road/SignedInstallation.hpp"
#include "Support/TemporaryDirectory.hpp"

#ifdef TOVEK_STORE_DRIVER

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// What the driver printed: each step's line, by step name.
using Seen = std::map<std::string, boost::json::object>;

class StoreRoad : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        TOVEK_REQUIRE_SANDBOX();
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run, netns::RoadRigOptions{.doh = false, .service = true});
        sandbox.emplace(
            netns::SandboxOptions{.installationSettings = RoadRig::installationSettingsText(), .privateEtc = true});
        // The host's may be a resolver manager's link; "mac" asks the rig's resolver A, which knows the service.
        std::filesystem::remove(sandbox->hostPath("/etc/resolv.conf"));
        sandbox->writeFile("/etc/resolv.conf", "nameserver " + RoadRig::domesticResolvers().front() + "\n");
        sandbox->writeFile(RoadRig::systemCAFile, RoadRig::readFile(RoadRig::systemCAFile) + rig->caPem());
        installation.emplace(*sandbox, rig->mac, scratch.path());
        installation->install(TOVEK_STORE_CORE, TOVEK_STORE_DRIVER);
        installation->startBroker();
    }
    void TearDown() override {
        if (HasFailure() && rig) std::cerr << "service:\n" << rig->processOutput("service") << "\n";
        installation.reset();
        sandbox.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    // One run of the driver as the test user in "mac", from a home without the application's files.
    Seen drive(const std::vector<std::string>& steps) {
        const auto& user = sandbox->users()[0];
        sandbox->run({"rm", "-rf", user.home + "/.local", user.home + "/.config"});
        std::vector<std::string> argv{road::installedApplication};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto result =
            sandbox->run(argv, {.timeout = 100s,
                                .netnsFd = rig->mac.fd(),
                                .credentials = user.credentials(),
                                .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"}});
        EXPECT_TRUE(result.ok()) << result.describe() << "\n" << result.out << "\n" << result.err;
        Seen seen;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            auto value = json::parse(line).as_object();
            seen[std::string(value.at("step").as_string())] = value;
        }
        return seen;
    }

    testsupport::TemporaryDirectory scratch{"tovek-store-road"};
    std::optional<RoadRig> rig;
    std::optional<netns::Sandbox> sandbox;
    std::optional<road::SignedInstallation> installation;
};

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

}  // namespace
}  // namespace tovek

#endif
