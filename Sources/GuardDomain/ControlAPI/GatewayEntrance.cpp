/*
 * Picks the gateway origin that control requests use and remembers it while its proof is fresh.
 * entrance() either returns the remembered origin or races the hosts from candidates() through a
 * shared probe, then checks the winner again against floors merged from memory and the stored
 * record. Only after the raised floors are written does it replace the remembered origin, its
 * deadline and the sister hosts, which feed the next candidate list.
 */
#include "GuardDomain/ControlAPI/GatewayEntrance.hpp"

#include <algorithm>

#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

const Date GatewayEntrance::distantPast = Date::distantPast();

GatewayEntrance::GatewayEntrance(EntranceTrust trust, std::shared_ptr<SignedControlClock> clock,
                                 const std::vector<std::int64_t>& floors, FloorRecord record,
                                 std::function<Date()> wallNow)
    : trust_(std::move(trust)), clock_(std::move(clock)), record_(std::move(record)), wallNow_(std::move(wallNow)) {
    // A one-element list such as [7] sets both floors to 7.
    if (!floors.empty()) {
        generationFloor = floors.front();
        eternalFloor = floors.back();
    }
}

std::optional<std::vector<std::int64_t>> GatewayEntrance::decodeFloors(const std::optional<Bytes>& record) {
    if (!record) return std::nullopt;
    try {
        return json::decode<std::vector<std::int64_t>>(toString(*record));
    } catch (const json::DecodeError&) {
        // A malformed record counts as an absent one, so entrance() goes on with the floors it
        // holds in memory.
        return std::nullopt;
    }
}

std::vector<std::string> GatewayEntrance::candidates() const {
    Date time;
    try {
        time = clock_->now();
    } catch (...) {
        time = wallNow_();
    }
    std::vector<std::string> all = discovered;
    all.insert(all.end(), EntranceTrust::seeds().begin(), EntranceTrust::seeds().end());
    auto generated = ContractHash::hosts(time, generationFloor);
    all.insert(all.end(), generated.begin(), generated.end());
    std::vector<std::string> unique;
    for (auto& host : all) {
        // The first occurrence wins, which keeps the probing order: discovered hosts, then seeds,
        // then generated names.
        if (std::find(unique.begin(), unique.end(), host) == unique.end()) unique.push_back(std::move(host));
    }
    if (origin) {
        std::string host = origin->substr(std::string_view("https://").size());
        // Moves the last origin's host to the front and keeps the others in order: [a, b, c] with
        // origin c becomes [c, a, b]. A host that is not in the list is not added.
        auto found = std::find(unique.begin(), unique.end(), host);
        if (found != unique.end()) std::rotate(unique.begin(), found, found + 1);
    }
    return unique;
}

rt::Awaitable<std::string> GatewayEntrance::entrance(EntranceProbe::Fetch fetch) {
    if (origin) {
        std::optional<Date> signedNow;
        try {
            signedNow = clock_->now();
        } catch (...) {
            // No signed time: discovery runs, and the clock's error is not reported.
        }
        // With a proof good until 12:03:00, the origin is reused at 12:02:44 but not at 12:02:45,
        // since the margin must be exceeded.
        if (signedNow && verifiedUntil > signedNow->adding(reuseMargin)) co_return *origin;
    }

    std::int64_t generation = generationFloor;
    std::int64_t eternal = eternalFloor;
    // Shared, so that the probe lives as long as any copy of the closure that calls it.
    auto probe = std::make_shared<EntranceProbe>(trust_, clock_, std::move(fetch));
    EntranceDiscovery::Fetch probeHost = [probe, generation, eternal](std::string host) {
        return probe->probe(std::move(host), generation, eternal);
    };
    auto clock = clock_;
    EntranceDiscovery::Now now = [clock] { return clock->now(); };
    auto race = EntranceDiscovery::findProof(candidates(), trust_, generation, eternal, EntranceDiscovery::deadline,
                                             std::move(now), std::move(probeHost));
    EntranceDiscovery::Verified verified = co_await std::move(race);

    // Read after the race, because the stored floors may be higher than those the probes were
    // given.
    std::optional<Bytes> stored = co_await record_.read();
    std::vector<std::int64_t> floors = decodeFloors(stored).value_or(std::vector<std::int64_t>{});
    generationFloor = std::max(generationFloor, floors.empty() ? 0 : floors.front());
    eternalFloor = std::max(eternalFloor, floors.empty() ? 0 : floors.back());

    Date signedNow = clock_->now();
    trust_.verify(verified.health, verified.host, signedNow, generationFloor, eternalFloor, verified.challenge);

    // Assigned without a max, so the rule that floors only rise rests on the verify() call just
    // above, which was given the merged floors.
    generationFloor = verified.health.generation;
    eternalFloor = verified.health.eternalGeneration;
    std::vector<std::int64_t> raised{generationFloor, eternalFloor};
    Bytes record = toBytes(json::encode(raised));
    co_await record_.write(std::move(record));

    std::vector<std::string> sisters;
    for (const auto& entry : verified.health.domains) {
        std::string_view host = EntranceHealth::hostPart(entry);
        if (!host.empty()) sisters.emplace_back(host);
    }
    discovered = std::move(sisters);
    origin = "https://" + verified.host;
    // An expiry that does not parse makes the proof already stale, so the next call runs discovery
    // again.
    Date expiry = encoding::parseInternetDate(verified.health.expiresAt).value_or(distantPast);
    // At 12:00:00 signed time, an expiry of 12:10:00 is cut to 12:03:00, while one of 12:01:00
    // stands.
    verifiedUntil = std::min(expiry, signedNow.adding(validityCap));
    co_return *origin;
}

}  // namespace tovek
