// The road rig's control service as the application and the line servers meet it: its names from both resolvers,
// HTTPS under the rig's CA from "mac" directly and from "gw" (where the line servers are), a request log naming
// each client, the rule files that extract to the rig's bundle, and the rows switched through its control socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/V2Ray.hpp"

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

class RoadService : public netns::NetnsTest {
protected:
    void buildNamespaces() override {
        if (!netns::findV2Ray()) TOVEK_INTEGRATION_SKIP(netns::v2rayMissing());
        rig.emplace(*run, netns::RoadRigOptions{.reality = false, .hysteria = false, .doh = false, .service = true});
    }
    void TearDown() override {
        if (HasFailure() && rig) std::cerr << "service:\n" << rig->processOutput("service") << "\n";
        rig.reset();
        NetnsTest::TearDown();
    }

    // curl from `from` to the service's `path` on `host`, resolved by the rig's resolver A; the HTTP status.
    std::string status(const netns::Namespace& from, const std::string& host, const std::string& path,
                       const std::string& output = "/dev/null") {
        auto answer = RoadRig::ask(from, RoadRig::domesticResolvers().front(), host);
        if (!answer || answer->empty()) return "no address";
        auto result =
            from.run({"curl", "-sS", "--max-time", "10", "--cacert", rig->caFile().string(), "--resolve",
                      host + ":443:" + answer->front(), "-o", output, "-w", "%{http_code}", "https://" + host + path},
                     15s);
        return result.out;
    }

    std::optional<RoadRig> rig;
};

TEST_F(RoadService, ServesTheApplicationAndTheLineServersUnderTheRigsNames) {
    // Both resolvers answer every service name with the service's address; the gateway name is the line address.
    const auto names = RoadRig::serviceNames();
    ASSERT_GE(names.size(), 3u);
    for (const auto& name : names) {
        EXPECT_EQ(RoadRig::ask(rig->mac, RoadRig::domesticResolvers().front(), name),
                  std::vector<std::string>{RoadRig::serviceAddress})
            << name;
        EXPECT_EQ(RoadRig::ask(rig->gw, RoadRig::proxiedResolverAddress, name),
                  std::vector<std::string>{RoadRig::serviceAddress})
            << name;
        // The service has no IPv6 address, so a client that prefers one still reaches it.
        for (const auto& resolver :
             {RoadRig::domesticResolvers().front(), std::string(RoadRig::proxiedResolverAddress)}) {
            EXPECT_EQ(RoadRig::ask(rig->gw, resolver, name, true), std::vector<std::string>{})
                << name << " " << resolver;
        }
    }
    EXPECT_EQ(RoadRig::ask(rig->mac, RoadRig::domesticResolvers().front(), RoadRig::temporaryGatewayName),
              std::vector<std::string>{RoadRig::lineAddress});
    EXPECT_EQ(RoadRig::installationSettings().temporaryGatewayHost, RoadRig::temporaryGatewayName);

    // From "mac" directly and from "gw", as a line server's connection would come: a session call without a
    // session is refused, each request logged with the address it came from.
    const std::string seed = names.front();
    EXPECT_EQ(status(rig->mac, seed, "/api/client/v1/bootstrap"), "401");
    EXPECT_EQ(status(rig->gw, seed, "/api/client/v1/bootstrap"), "401");
    const auto site = rig->folder() / "fetched-geosite.dat";
    const auto ip = rig->folder() / "fetched-geoip.dat";
    EXPECT_EQ(status(rig->mac, names.back(), "/api/client/v1/geo/geosite.dat", site.string()), "200");
    EXPECT_EQ(status(rig->mac, names.back(), "/api/client/v1/geo/geoip.dat", ip.string()), "200");
    EXPECT_EQ(rig->forwardDrops(), 0u);

    auto requests = rig->serviceRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].client, RoadRig::macAddress);
    EXPECT_EQ(requests[1].client, RoadRig::serviceGateway);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].host, seed);

    // The served files extract to the rig's own rules (and pass the download's floor of 1 KiB).
    const std::string siteBytes = RoadRig::readFile(site);
    const std::string ipBytes = RoadRig::readFile(ip);
    EXPECT_GE(siteBytes.size(), 1024u);
    EXPECT_GE(ipBytes.size(), 1024u);
    GeoBundle extracted = GeoBundle::extract(asBytes(siteBytes), asBytes(ipBytes));
    EXPECT_EQ(extracted.domains, RoadRig::geoBundle().domains);
    EXPECT_EQ(extracted.prefixes, RoadRig::geoBundle().prefixes);

    // Rows switch while it runs; a row it does not know is refused.
    EXPECT_NO_THROW(rig->setServiceRow("sign-out refuse"));
    EXPECT_NO_THROW(rig->setServiceRow("catalogue " + rig->serviceCatalogue()));
    for (const char* row :
         {"tickets bad-id", "tickets good-id", "lease-seconds 30", "lease-seconds 60,21600",
          "temporary offer {\"balanceFen\": 1000, \"purchaseRegions\": []}", "temporary exit-ip 198.51.100.7",
          "temporary deliver-after 3", "temporary order-elsewhere", "temporary refund-elsewhere", "temporary forget"}) {
        EXPECT_NO_THROW(rig->setServiceRow(row)) << row;
    }
    // A malformed row is refused, as is the extension of a lease the service never delivered.
    for (const char* row : {"no such row", "lease-seconds 60,", "lease-seconds 0", "temporary offer [1]",
                            "temporary offer {\"unitPriceFen\": \"150\"}", "temporary extend lease-9-9 30",
                            "temporary deliver-after x"}) {
        EXPECT_THROW(rig->setServiceRow(row), netns::HarnessError) << row;
    }
}

}  // namespace
}  // namespace tovek
