// The Hysteria test server's --auth-delay: its first authentication is answered at once, every later one that much
// later (what the engine's race of a fresh session against a slow one is tested with).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/GTest.hpp"
#include "HysteriaPeers.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

TEST(HysteriaAuthDelay, OnlyAuthenticationsAfterTheFirstAreHeldBack) {
    if (!hytest::HysteriaServer::available()) {
        TOVEK_INTEGRATION_SKIP("the Hysteria test server is not built: " << hytest::HysteriaServer::path());
    }
    constexpr auto delay = 400ms;
    hytest::HysteriaServer server({"--auth-delay", std::to_string(delay.count())});
    rt::Runtime runtime{{.ioThreads = 2}};
    auto connectTimed = [&] {
        auto session =
            HysteriaSession::create(runtime.executor(), std::make_shared<PhysicalSelection>(), "127.0.0.1", server.port,
                                    hytest::serverName, hytest::credential, server.certificate());
        const auto started = std::chrono::steady_clock::now();
        rt::blockOn(runtime, session->connect());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(session->isAuthenticated());
        session->close();
        return took;
    };
    connectTimed();
    EXPECT_GE(connectTimed(), delay) << server.log();
    EXPECT_GE(connectTimed(), delay) << server.log();
    const std::string log = server.log();
    std::size_t held = 0;
    for (auto at = log.find("authentication answer held back"); at != std::string::npos;
         at = log.find("authentication answer held back", at + 1))
        ++held;
    EXPECT_EQ(held, 2u) << log;
}

}  // namespace
}  // namespace tovek
