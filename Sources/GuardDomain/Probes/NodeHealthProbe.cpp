#include "GuardDomain/Probes/NodeHealthProbe.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "GuardDomain/Health/HealthDNSExchange.hpp"

namespace tovek {

namespace {

bool isServerCode(const std::exception_ptr& error, std::string_view code) {
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& e) {
        return e.serverCode() == code;
    } catch (...) {
        return false;
    }
}

// The two attempts of one measurement report here; a failure decides only once both have failed.
struct Outcomes {
    // Locked: every member under lock.
    std::mutex lock;
    std::vector<std::exception_ptr> errors;
};

rt::Awaitable<double> reportingAttempt(NodeHealthProbe::TargetAttempt attempt, TunnelProfile profile, int target,
                                       double timeout, std::shared_ptr<HysteriaSession> shared,
                                       std::shared_ptr<Outcomes> outcomes) {
    std::exception_ptr failure;
    try {
        co_return co_await attempt(profile, target, timeout, std::move(shared));
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::isCancelled()) throw rt::CancellationError();
    std::vector<std::exception_ptr> errors;
    {
        std::lock_guard guard(outcomes->lock);
        outcomes->errors.push_back(failure);
        errors = outcomes->errors;
    }
    if (errors.size() == 2) std::rethrow_exception(NodeHealthProbe::preferredFailure(errors));
    // The other attempt decides: wait until it answers (and cancels this one) or fails too.
    rt::OneShot<void> never;
    co_await never.wait();
    throw rt::CancellationError();
}

}  // namespace

rt::Awaitable<double> NodeHealthProbe::measure(TunnelProfile profile, double timeout, PublicResolvers resolvers,
                                               PhysicalSelectionPtr selection,
                                               std::shared_ptr<HysteriaSession> sharedSession) {
    TargetAttempt attempt = attemptTarget(std::move(resolvers), std::move(selection));
    co_return co_await measure(std::move(profile), timeout, std::move(sharedSession), std::move(attempt));
}

rt::Awaitable<double> NodeHealthProbe::measure(TunnelProfile profile, double timeout,
                                               std::shared_ptr<HysteriaSession> sharedSession, TargetAttempt attempt) {
    checkTimeout(timeout);
    auto outcomes = std::make_shared<Outcomes>();
    auto first = reportingAttempt(attempt, profile, 0, timeout, sharedSession, outcomes);
    auto second = reportingAttempt(attempt, profile, 1, timeout, sharedSession, outcomes);
    co_return co_await rt::race(std::move(first), std::move(second));
}

NodeHealthProbe::TargetAttempt NodeHealthProbe::attemptTarget(PublicResolvers resolvers,
                                                              PhysicalSelectionPtr selection) {
    return [resolvers = std::move(resolvers), selection = std::move(selection)](
               const TunnelProfile& profile, int target, double timeout, std::shared_ptr<HysteriaSession> shared) {
        return attemptTarget(resolvers, selection, profile, target, timeout, std::move(shared));
    };
}

rt::Awaitable<double> NodeHealthProbe::attemptTarget(PublicResolvers resolvers, PhysicalSelectionPtr selection,
                                                     const TunnelProfile& profile, int target, double timeout,
                                                     std::shared_ptr<HysteriaSession> sharedSession) {
    const PublicResolvers::Resolver resolver = resolvers.at(static_cast<std::size_t>(target));
    if (profile.peer.isHTTPConnect()) {
        // The gateway fetch bounds itself by the time-out and checks that the answer is to this question.
        const rt::Instant start = rt::now();
        TemporaryGatewayHTTP::Options options;
        options.resolvers = TemporaryGatewayHTTP::resolverURLs(resolvers);
        co_await TemporaryGatewayHTTP::dns(healthQuery(gatewayQueryIdentifier), profile.peer, target == 1, timeout,
                                           std::move(options));
        co_return milliseconds(rt::now() - start);
    }
    Destination destination = Destination::ipv4(Bytes(resolver.ipv4.begin(), resolver.ipv4.end()), 53);
    std::string text = destination.socketAddressText();
    co_return co_await measure(profile, std::move(destination), std::move(text), std::nullopt, std::nullopt, false,
                               timeout, std::move(sharedSession), lineProbeConnector(std::move(selection)));
}

std::exception_ptr NodeHealthProbe::preferredFailure(const std::vector<std::exception_ptr>& errors) {
    using Failure = ConnectionHealthPolicy::Failure;
    if (errors.empty()) return std::make_exception_ptr(GuardError::server(code::PROBE_RESPONSE));
    std::vector<Failure> kinds;
    kinds.reserve(errors.size());
    for (const auto& error : errors)
        kinds.push_back(ConnectionHealthPolicy::failure(error));
    for (Failure wanted : {Failure::authentication, Failure::physicalNetwork, Failure::proxyPath}) {
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (kinds[i] == wanted) return errors[i];
        }
    }
    bool allTargetTimeouts = true;
    for (const auto& error : errors)
        allTargetTimeouts = allTargetTimeouts && isServerCode(error, "HEALTH_TARGET_TIMEOUT");
    if (allTargetTimeouts) return std::make_exception_ptr(GuardError::server(code::HEALTH_TARGET_TIMEOUT));
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (kinds[i] != Failure::healthTarget) return errors[i];
    }
    return std::make_exception_ptr(GuardError::server(code::HEALTH_TARGET));
}

}  // namespace tovek
