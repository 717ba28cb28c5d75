// The discovery race with scripted probes on a manual clock: probing order and the three in flight, each failure
// starting the next host, the deadline, identity, cancellations, and a refused certificate as a TLS failure.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "GuardDomain/ControlAPI/EntranceDiscovery.hpp"
#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/URLError.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "ServiceSigning.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using controlservice::HealthDocument;
using controlservice::ServiceKey;
using Kind = EntranceFailure::Kind;

std::string host(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%020d.com", i);
    return text;
}

const Date signedNow = *encoding::parseInternetDate("2026-12-27T08:00:00.000Z");

// Scripted probes: each host answers after its delay with a verified document or a failure.
struct Script {
    struct Step {
        rt::Duration delay = 1s;
        std::exception_ptr failure;  // none: a document signed for `documentHost`
        std::string documentHost;
    };
    ServiceKey key;
    std::map<std::string, Step> steps;
    std::mutex mutex;
    std::vector<std::string> started;
    int inFlight = 0;
    int peak = 0;

    EntranceDiscovery::Verified document(const std::string& documentHost) const {
        HealthDocument d;
        d.host = documentHost;
        d.issuedAt = "2026-12-27T07:59:00.000Z";
        d.expiresAt = "2026-12-27T08:04:00.000Z";
        d.keyId = std::string(EntranceTrust::keyID);
        d.signature = key.sign(controlservice::canonicalText(d, std::nullopt));
        return {documentHost, json::decode<EntranceHealth>(controlservice::json(d)), std::nullopt};
    }

    rt::Awaitable<EntranceDiscovery::Verified> fetch(std::string name) {
        Step step = steps.count(name) ? steps[name] : Step{1s, std::make_exception_ptr(URLError(URLError::timedOut))};
        {
            std::lock_guard lock(mutex);
            started.push_back(name);
            peak = std::max(peak, ++inFlight);
        }
        struct Leave {
            Script& script;
            ~Leave() {
                std::lock_guard lock(script.mutex);
                --script.inFlight;
            }
        } leave{*this};
        co_await rt::sleepFor(step.delay);
        if (step.failure) std::rethrow_exception(step.failure);
        auto verified = document(step.documentHost.empty() ? name : step.documentHost);
        verified.host = name;
        co_return verified;
    }
};

struct Race {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 2, .timeSource = clock}};
    Script script;

    rt::Task<EntranceDiscovery::Verified> start(std::vector<std::string> hosts) {
        EntranceTrust trust(script.key.publicKey(), std::string(EntranceTrust::keyID));
        return rt::spawn(runtime.executor(),
                         EntranceDiscovery::findProof(
                             std::move(hosts), trust, 0, 0, EntranceDiscovery::deadline, [] { return signedNow; },
                             [this](std::string name) { return script.fetch(std::move(name)); }));
    }

    // Moves the clock a second at a time until the race has ended, each time once every started probe sleeps
    // beside the deadline (so no probe's wait starts late).
    void drive(rt::Task<EntranceDiscovery::Verified>& task) {
        for (int i = 0; i < 60 && !task.isFinished(); ++i) {
            int settled = 0;
            for (int wait = 0; wait < 200 && settled < 3; ++wait) {
                std::this_thread::sleep_for(1ms);
                std::size_t probes = 0;
                {
                    std::lock_guard lock(script.mutex);
                    probes = static_cast<std::size_t>(script.inFlight);
                }
                settled = clock->sleeperCount() == probes + 1 ? settled + 1 : 0;
            }
            clock->advance(1s);
        }
    }

    // The race's outcome: the winner's host, or the failure's kinds, or another code.
    std::string outcome(rt::Task<EntranceDiscovery::Verified>& task) {
        try {
            return "won " + rt::blockOn(runtime, task.value()).host;
        } catch (const EntranceDiscoveryFailure& failure) {
            std::string kinds;
            for (const auto& f : failure.failures())
                kinds += std::string(f.what()).substr(18) + " ";
            return kinds;
        } catch (...) {
            return testsupport::codeOf(std::current_exception());
        }
    }
};

std::exception_ptr url(long code) { return std::make_exception_ptr(URLError(code)); }

TEST(EntranceDiscovery, EachFailureStartsTheNextHostWithAtMostThreeInFlight) {
    Race race;
    std::vector<std::string> hosts;
    for (int i = 1; i <= 5; ++i) {
        hosts.push_back(host(i));
        race.script.steps[host(i)] = {std::chrono::seconds(i),
                                      url(i % 2 ? URLError::timedOut : URLError::cannotFindHost)};
    }
    auto task = race.start(hosts);
    race.drive(task);
    EXPECT_EQ(race.outcome(task), "dns timeout ");
    EXPECT_EQ(race.script.started, hosts) << "in candidate order";
    EXPECT_EQ(race.script.peak, 3);
}

TEST(EntranceDiscovery, OutcomesOfSmallRaces) {
    struct Row {
        const char* what;
        std::vector<Script::Step> steps;  // for hosts 1, 2, …
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"one failing candidate ends the race at once", {{1s, url(URLError::cannotConnectToHost)}}, "connection "},
        {"the deadline before any answer", {{30s, nullptr}, {30s, nullptr}}, "timeout "},
        {"a document for another host", {{1s, nullptr, host(9)}}, "identity "},
        {"a refused certificate, then a good gateway, which wins",
         {{1s, url(URLError::serverCertificateHasBadDate)}, {2s, nullptr}},
         "won " + host(2)},
        {"every certificate refused",
         {{1s, url(URLError::serverCertificateUntrusted)}, {1s, url(URLError::serverCertificateHasBadDate)}},
         "tls "},
        {"a probe cancelled by the URL system ends the whole race",
         {{1s, url(URLError::cancelled)}, {5s, nullptr}},
         "cancelled"},
        {"a later winner after failures",
         {{1s, url(URLError::timedOut)},
          {2s, url(URLError::cannotFindHost)},
          {3s, std::make_exception_ptr(GuardError::server("HTTP"))},
          {1s, nullptr}},
         "won " + host(4)},
    };
    for (const Row& row : rows) {
        Race race;
        std::vector<std::string> hosts;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            hosts.push_back(host(int(i) + 1));
            race.script.steps[hosts.back()] = row.steps[i];
        }
        auto task = race.start(hosts);
        race.drive(task);
        EXPECT_EQ(race.outcome(task), row.expected) << row.what;
    }
}

TEST(EntranceDiscovery, NoHostsAndCancellation) {
    Race race;
    auto none = race.start({});
    EXPECT_EQ(race.outcome(none), "unavailable ");
    race.script.steps[host(1)] = {1h, nullptr};
    race.script.steps[host(2)] = {1h, nullptr};
    auto task = race.start({host(1), host(2)});
    ASSERT_TRUE(race.clock->waitForSleepers(3));
    task.cancel();
    EXPECT_EQ(race.outcome(task), "cancelled");
    EXPECT_EQ(race.clock->sleeperCount(), 0u) << "every probe and the deadline ended";
}

}  // namespace
}  // namespace tovek
