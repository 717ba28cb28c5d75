#pragma once

// The control API's gateway state and its discovery: the origin of the gateway that last proved itself, reused
// while its proof is fresh (more than 15 s left, never more than 180 s after the proof), else found again by the
// race over the candidate list (the last document's sister domains, the two default gateways, the 35 generated
// names; the last origin first). The anti-rollback floors only rise and are kept in the vault record
// "entrance-floors" as [generation, eternal].
//
// Owned by the ControlAPI actor and used on its strand only; the vault is reached through the two functions
// given, so that the actor keeps its own order of vault access.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ControlAPI/EntranceDiscovery.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/ControlAPI/EntranceProbe.hpp"
#include "GuardDomain/ControlAPI/SignedControlClock.hpp"

namespace tovek {

class GatewayEntrance {
public:
    // The vault record "entrance-floors": read (absent when there is none; a read error is thrown) and write.
    struct FloorRecord {
        std::function<rt::Awaitable<std::optional<Bytes>>()> read;
        std::function<rt::Awaitable<void>(Bytes)> write;
    };

    static constexpr double reuseMargin = 15;   // seconds
    static constexpr double validityCap = 180;  // seconds
    static const Date distantPast;

    // `floors` as stored: the first element is the generation floor, the last the eternal floor (0 when empty).
    // `wallNow` is the machine's clock, for the generated names while the signed clock has no time.
    GatewayEntrance(EntranceTrust trust, std::shared_ptr<SignedControlClock> clock,
                    const std::vector<std::int64_t>& floors, FloorRecord record,
                    std::function<Date()> wallNow = &Date::now);

    // The origin "https://<host>" of a verified gateway. Throws the race's EntranceDiscoveryFailure or
    // cancellation, or, after a winner was found, the vault's, clock's, verifier's or encoder's error (origin,
    // verifiedUntil and discovered then keep their values; floors already raised keep theirs). `fetch` is the
    // control API's fetch, through which every probe goes.
    rt::Awaitable<std::string> entrance(EntranceProbe::Fetch fetch);

    // The next entrance() runs discovery; the origin stays, so its host is probed first.
    void revalidate() noexcept { verifiedUntil = distantPast; }

    // The candidate hosts in probing order, without duplicates.
    std::vector<std::string> candidates() const;

    // The floors decoded from the record's bytes: a JSON array of integers, else none.
    static std::optional<std::vector<std::int64_t>> decodeFloors(const std::optional<Bytes>& record);

    // The state, as the control API reads and (for its sign-in retry) changes it.
    std::optional<std::string> origin;  // "https://<host>"
    Date verifiedUntil = distantPast;
    std::int64_t generationFloor = 0;
    std::int64_t eternalFloor = 0;
    std::vector<std::string> discovered;

    const EntranceTrust& trust() const noexcept { return trust_; }

private:
    EntranceTrust trust_;
    std::shared_ptr<SignedControlClock> clock_;
    FloorRecord record_;
    std::function<Date()> wallNow_;
};

}  // namespace tovek
