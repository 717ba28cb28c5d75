#pragma once

// The race of gateway discovery: at most three candidate hosts are probed at once, in list order; every failure
// starts the next host; the first document that verifies wins and the other probes are cancelled and awaited. A
// deadline on the continuous clock bounds the whole race.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "Platform/Runtime/TaskContext.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

struct EntranceDiscovery {
    // One successful probe.
    struct Verified {
        std::string host;
        EntranceHealth health;
        std::optional<std::string> challenge;  // the nonce the document was asked with; absent when unchallenged
    };

    static constexpr std::size_t probesInFlight = 3;
    static constexpr std::chrono::seconds deadline{18};

    // The current signed time, or a throw; callable from any thread.
    using Now = std::function<Date()>;
    // Probes one host; callable from any thread.
    using Fetch = std::function<rt::Awaitable<Verified>(std::string host)>;

    // The first host whose answer comes back for that host and verifies at now() against the floors (with its
    // challenge). Throws EntranceDiscoveryFailure with the kinds collected in arrival order (plus `timeout` when
    // the deadline passed first; `unavailable` alone for no hosts), or a cancellation error when the caller is
    // cancelled or a probe's error counts as a cancellation. Returns only after every probe has ended.
    static rt::Awaitable<Verified> findProof(std::vector<std::string> hosts, EntranceTrust trust,
                                             std::int64_t generationFloor, std::int64_t eternalFloor,
                                             rt::Duration timeout, Now now, Fetch fetch);
};

}  // namespace tovek
