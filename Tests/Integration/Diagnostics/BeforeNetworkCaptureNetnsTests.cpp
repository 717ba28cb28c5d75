// The before-capture sample of a real machine: a namespace whose default route leaves by an Ethernet uplink and
// whose first resolver is carried by a foreign VPN's "tun9". The quick evidence holds only the proxy uses; the
// refinement, sampled on the worker pool (made inside the namespace), attributes the routes under the idle
// owner given at the start of the attempt.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "DoHPeers.hpp"
#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Diagnostics/BeforeNetworkCapture.hpp"
#include "MacSupport/Diagnostics/ProxySettingsFixture.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

TEST(BeforeNetworkCaptureNetns, TheRefinementAttributesTheRoutesOfTheNamespace) {
    TOVEK_REQUIRE_NETNS();
    using Use = NetworkCoexistence::PathUse;
    using namespace std::chrono_literals;
    const PublicResolvers resolvers = dohpeers::documentationResolvers();
    netns::NetnsRun run;
    auto& mac = run.addNamespace("mac");
    auto& far = run.addNamespace("far");
    auto uplink = run.connect(mac, far);
    mac.addAddress(uplink.nameInA, "10.82.0.1/24");
    mac.addRoute("default", uplink.nameInA, "10.82.0.2");
    auto foreign = mac.createTun("tun9");
    mac.setUp("tun9");
    mac.addRoute(dohpeers::firstResolver + "/32", "tun9");

    std::unique_ptr<rt::Runtime> runtime;
    {
        netns::NetnsEntry inside(mac);
        runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.ioThreads = 1});
    }
    auto settings = std::make_shared<fixtures::ScriptedProxySettings>(
        fixtures::ScriptedProxySettings::all({ProxyEntry::Type::none, {}, {}}));
    auto copy = [settings] { return std::shared_ptr<const ProxySettings>(settings); };
    const Uuid attempt = *Uuid::parse("6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
    auto before = BeforeNetworkCapture::make(runtime->executor(), attempt, CaptureOwnership::idle(), copy, resolvers);

    const std::vector<Use> sampled{Use::ordinary, Use::noRoute, Use::external, Use::ordinary};
    auto read = [&] {
        auto body = [before]() -> rt::Awaitable<NetworkCoexistence> { co_return before->evidence(); };
        return rt::blockOn(*runtime, body);
    };
    NetworkCoexistence evidence = read();
    EXPECT_EQ(evidence.proxy, (std::vector<Use>{Use::direct, Use::direct}));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         evidence.routes != sampled && std::chrono::steady_clock::now() < until; evidence = read()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(evidence.report(),
              "coexist proxy[1,2]=direct,direct route[v4,v6,1,2]=ordinary,noRoute,external,ordinary line=unchecked");
    auto freeze = [before]() -> rt::Awaitable<void> {
        before->freeze();
        co_return;
    };
    rt::blockOn(*runtime, freeze);
    EXPECT_EQ(read(), evidence);
}

}  // namespace tovek
