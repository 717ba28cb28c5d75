/*
 * Runs the gateway race as one task group holding a deadline task and up to three probes.
 * findProof keeps the shared inputs alive in its own frame, Race::run takes results as they arrive
 * and decides when to stop, and a probe fetches and then verifies one host. Ordinary probe
 * failures travel as values so the race can go on, while a cancellation is thrown and ends it.
 */
#include "GuardDomain/ControlAPI/EntranceDiscovery.hpp"

#include <variant>

#include "GuardDomain/ControlAPI/EntranceFailure.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"
#include "Platform/Runtime/TaskGroup.hpp"

namespace tovek {
namespace {

using Verified = EntranceDiscovery::Verified;
struct DeadlinePassed {};
// A failed probe's kind, kept as plain values (the error object itself need not travel).
struct Failed {
    // Only http needs its status restored; the other kinds convert implicitly and get status 0.
    EntranceFailure failure() const {
        return kind == EntranceFailure::Kind::http ? EntranceFailure::http(status) : kind;
    }
    EntranceFailure::Kind kind;
    std::int64_t status;
};
// What each task of the race yields.
using Result = std::variant<Verified, Failed, DeadlinePassed>;

rt::Awaitable<Result> deadlineTask(rt::Duration timeout) {
    co_await rt::sleepFor(timeout, rt::ClockKind::continuous);
    co_return Result(DeadlinePassed{});
}

struct Race {
    const std::vector<std::string>& hosts;
    const EntranceTrust& trust;
    std::int64_t generationFloor;
    std::int64_t eternalFloor;
    const EntranceDiscovery::Now& now;
    const EntranceDiscovery::Fetch& fetch;

    rt::Awaitable<Result> probe(std::string host) const {
        std::exception_ptr error;
        try {
            Verified verified = co_await fetch(host);
            if (verified.host != host) throw GuardError::untrustedOrigin();
            // Read after the fetch, so validity is judged when the answer arrives; a throw from
            // the clock is handled like a failed fetch.
            Date time = now();
            trust.verify(verified.health, verified.host, time, generationFloor, eternalFloor, verified.challenge);
            // A probe that finishes after cancellation must not win; this throw goes through the
            // catch below and its cancellation test.
            if (rt::isCancelled()) throw rt::CancellationError{};
            co_return Result(std::move(verified));
        } catch (...) {
            error = std::current_exception();
        }
        if (OperationFailure::isCancellation(error)) throw rt::CancellationError{};
        EntranceFailure failure = EntranceFailure::classify(error);
        co_return Result(Failed{failure.kind(), failure.status()});
    }

    rt::Awaitable<Verified> run(rt::TaskGroup<Result>& group, rt::Duration timeout) const {
        group.add(deadlineTask(timeout));
        std::size_t next = std::min(EntranceDiscovery::probesInFlight, hosts.size());
        for (std::size_t i = 0; i < next; ++i)
            group.add(probe(hosts[i]));
        // Counts running probes without the deadline task: a replacement leaves it unchanged, and
        // once the list is used up a failure lowers it. With four hosts it starts at 3, the first
        // failure starts the fourth host, the next two bring it to 1, and the last one throws at
        // once instead of waiting for the deadline.
        std::size_t inFlight = next;
        std::vector<EntranceFailure> failures;
        for (;;) {
            if (rt::isCancelled()) throw rt::CancellationError{};
            std::optional<Result> result = co_await group.next();  // a probe's throw ends the race with it
            if (!result) throw EntranceDiscoveryFailure(std::move(failures));
            if (auto* verified = std::get_if<Verified>(&*result)) co_return std::move(*verified);
            if (std::holds_alternative<DeadlinePassed>(*result)) {
                failures.push_back(EntranceFailure::Kind::timeout);
                throw EntranceDiscoveryFailure(std::move(failures));
            }
            failures.push_back(std::get<Failed>(*result).failure());
            if (next < hosts.size()) {
                group.add(probe(hosts[next++]));
            } else if (inFlight < 2) {
                throw EntranceDiscoveryFailure(std::move(failures));
            } else {
                --inFlight;
            }
        }
    }
};

}  // namespace

rt::Awaitable<Verified> EntranceDiscovery::findProof(std::vector<std::string> hosts, EntranceTrust trust,
                                                     std::int64_t generationFloor, std::int64_t eternalFloor,
                                                     rt::Duration timeout, Now now, Fetch fetch) {
    if (hosts.empty()) throw EntranceDiscoveryFailure({});
    // Race holds references to these coroutine parameters, so the group is awaited here to keep
    // the frame alive until its tasks have ended.
    Race race{hosts, trust, generationFloor, eternalFloor, now, fetch};
    auto body = [&race, timeout](rt::TaskGroup<Result>& group) { return race.run(group, timeout); };
    co_return co_await rt::withTaskGroup<Result>(body);
}

}  // namespace tovek
