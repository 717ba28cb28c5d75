// The engine's shared Hysteria 2 session under running traffic on the road rig: curl in "mac" fetches over HTTPS by
// address through the engine, 200 at once, and every fetch must come back whole.
//
// Two servers: one that answers at once, where hundreds of flows (each a proxied stream and a re-authentication)
// share one connection that is never replaced; and one that holds back every re-confirmation of a live session
// (--reauth-delay) while a fresh connection authenticates at once, so nearly every new flow's borrow replaces the
// session, as a loaded machine's slow re-confirmations do, and flows started earlier finish on draining sessions.
//
// The soak runs the same for longer (TOVEK_HY2_SOAK_SECONDS, off by default).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "Engine/EngineOnTun.hpp"
#include "Harness/GTest.hpp"
#include "Harness/RoadRig.hpp"
#include "Rig/RoadEngine.hpp"

#ifdef TOVEK_RIG_HAS_ORIGIN

namespace tovek {
namespace {

using netns::RoadRig;
using namespace std::chrono_literals;

// GnuTLS (QUIC) reads only the machine's CA file: the process binds the rig's CA over it in a mount namespace of
// its own, taken while it is still one thread.
const bool ownMounts = RoadRig::privateMountNamespace();

// Longer than the session's 0.35 s head start: every re-confirmation loses to a fresh connection.
constexpr int slowReconfirmation = 1500;

// The parameter: the server's --reauth-delay in ms (0: none).
class HysteriaReplacement : public netns::NetnsTest, public ::testing::WithParamInterface<int> {
protected:
    void buildNamespaces() override {
        ASSERT_TRUE(ownMounts) << "no mount namespace of its own";
        rig.emplace(*run, netns::RoadRigOptions{
                              .v2ray = false, .reality = false, .doh = false, .hysteriaReauthDelayMs = GetParam()});
        tun.emplace(rig->tunInMac("utun8"));
        rig->trustCAInThisProcess();
        startRoadEngine(road, *rig, tun->fd(),
                        RoadRig::line("hysteria2", RoadRig::hysteriaPort, {{"sni", RoadRig::hysteriaName}},
                                      RoadRig::hysteriaCredential),
                        2);
    }
    void TearDown() override {
        if (HasFailure() && rig) std::cerr << "hysteria:\n" << tail(rig->processOutput("hysteria")) << "\n";
        road.reset();
        tun.reset();
        rig.reset();
        NetnsTest::TearDown();
    }

    static std::string tail(const std::string& text) {
        return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
    }

    // Runs `count` curl fetches of `path` from the foreign site's HTTPS at once in "mac"; returns how many came back
    // with status 200 and `size` bytes, and adds every other outcome to `failures`.
    int fetchInParallel(int count, const std::string& path, std::size_t size, std::string& failures) {
        const std::string url = std::string("https://") + RoadRig::foreignSite + path;
        const std::string script = "for i in $(seq " + std::to_string(count) + "); do curl -sS --cacert '" +
                                   rig->caFile().string() + "' --max-time 60 -o /dev/null -w '%{http_code} " +
                                   "%{size_download}\\n' '" + url + "' 2>&1 & done; wait";
        const auto result = rig->mac.run({"bash", "-c", script}, 120s);
        const std::string whole = std::to_string(200) + " " + std::to_string(size);
        int intact = 0;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            if (line == whole) {
                ++intact;
            } else {
                failures += line + "\n";
            }
        }
        return intact;
    }

    // How many QUIC connections the server has completed so far.
    int handshakes() const {
        const std::string log = rig->processOutput("hysteria");
        int count = 0;
        for (auto at = log.find("handshake completed"); at != std::string::npos;
             at = log.find("handshake completed", at + 1)) {
            ++count;
        }
        return count;
    }
    // The largest proxied stream ID the server logged closed: a client's n-th bidirectional stream has ID 4(n-1).
    long long largestStreamId() const {
        const std::string log = rig->processOutput("hysteria");
        long long largest = -1;
        const std::string mark = "proxy stream ";
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            largest = std::max(largest, std::atoll(log.c_str() + at + mark.size()));
        }
        return largest;
    }

    std::optional<RoadRig> rig;
    std::optional<netns::Tun> tun;
    std::optional<netns::EngineOnTun> road;
};

// Rounds of parallel HTTPS fetches: 200 of 256 KiB, 40 slow ones that each outlive the 2 s a replaced session waits
// before it may close (and span several replacements with the slow server), 200 more. Every fetch comes back whole;
// with the prompt server a connection carries more streams than the server allows at once, with the slow one each
// round replaced the session.
TEST_P(HysteriaReplacement, ParallelFetchesComeBackWholeWhetherOrNotTheSessionIsReplaced) {
    struct Round {
        int count;
        std::string path;
        std::size_t size;
    };
    const Round rounds[] = {
        {200, "/bytes/262144", 262144},
        {40, "/slow?rate=20000&seconds=5", 100000},
        {200, "/bytes/262144", 262144},
    };
    const bool replacing = GetParam() > 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.path);
        const int before = handshakes();
        std::string failures;
        EXPECT_EQ(fetchInParallel(round.count, round.path, round.size, failures), round.count) << failures;
        if (replacing) {
            EXPECT_GE(handshakes() - before, 2) << "the session was not replaced during the round";
        }
    }
    // A re-confirmation slowed by a loaded machine may still replace the prompt server's session once in a while;
    // what counts is that a connection carried more streams than the server allows at once (256).
    if (!replacing) {
        EXPECT_GE(largestStreamId(), 4 * 256) << handshakes() << " QUIC handshakes";
    }
}

// The soak, opt-in: TOVEK_HY2_SOAK_SECONDS is its length.
class HysteriaSoak : public HysteriaReplacement {
protected:
    void buildNamespaces() override {
        if (std::getenv("TOVEK_HY2_SOAK_SECONDS") == nullptr) GTEST_SKIP() << "TOVEK_HY2_SOAK_SECONDS is not set";
        HysteriaReplacement::buildNamespaces();
    }
};

// Rounds of 100 parallel fetches, large and slow in turn, for the soak's length; not one lost.
TEST_P(HysteriaSoak, ParallelFetchesForMinutesLoseNone) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(std::getenv("TOVEK_HY2_SOAK_SECONDS")));
    int rounds = 0;
    int whole = 0;
    std::string failures;
    while (std::chrono::steady_clock::now() < end) {
        const bool large = rounds % 2 == 0;
        whole += fetchInParallel(100, large ? "/bytes/1048576" : "/slow?rate=50000&seconds=3", large ? 1048576 : 150000,
                                 failures);
        ++rounds;
    }
    std::cerr << "soak: " << rounds << " rounds, " << whole << " of " << rounds * 100 << " fetches whole, "
              << handshakes() << " QUIC handshakes\n";
    EXPECT_EQ(whole, rounds * 100) << failures;
}

std::string reconfirmationName(const ::testing::TestParamInfo<int>& info) { return info.param > 0 ? "Slow" : "Prompt"; }

INSTANTIATE_TEST_SUITE_P(Reconfirmation, HysteriaReplacement, ::testing::Values(0, slowReconfirmation),
                         reconfirmationName);
INSTANTIATE_TEST_SUITE_P(Reconfirmation, HysteriaSoak, ::testing::Values(0, slowReconfirmation), reconfirmationName);

}  // namespace
}  // namespace tovek

#endif
