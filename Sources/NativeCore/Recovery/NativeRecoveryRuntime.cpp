// Construction, defaults and error classes of the recovery runtime.

#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

#include <utility>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"

namespace tovek {

namespace {

// Counts from the clock's own origin, so only the difference between two readings has a meaning.
double monotonicSeconds() {
    return std::chrono::duration<double>(rt::now(rt::ClockKind::monotonic).sinceOrigin).count();
}

// The GuardError kinds that trying again cannot cure. isRetryableStartupError and
// requiresLocalAction both rest on this list, so a kind added here stops the retry and asks for
// the user at once.
bool needsUserAction(const GuardError& error) {
    using Kind = GuardError::Kind;
    return error.is(Kind::unsupportedProtocol) || error.is(Kind::invalidProfile) ||
           error.is(Kind::invalidCredentials) || error.is(Kind::sessionExpired) || error.is(Kind::missingRules);
}

// Rethrowing is the way to see the type behind an exception_ptr; the pointer must not be null. An
// error that is not a GuardError counts as not needing the user.
bool needsUserAction(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& guard) {
        return needsUserAction(guard);
    } catch (...) {
        return false;
    }
}

// The deadline of a warm measurement: closes the session it guards, so the measuring child's connect or probe
// fails at once instead of running on.
rt::Awaitable<std::shared_ptr<CandidateMeasurement>> measurementDeadline(std::shared_ptr<HysteriaSession> session) {
    // One deadline spans the connect and the probe together: with the 10 s of probeTimeout, a
    // connect that takes 4 s leaves 6 s for the probe. This coroutine never returns a value; it
    // has the measurement's type only so that both can enter the same race.
    co_await rt::sleepFor(
        std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(NativeRecoveryRuntime::probeTimeout)));
    session->close();
    throw GuardError::server(code::PROBE_TIMEOUT);
}

rt::Awaitable<std::shared_ptr<CandidateMeasurement>> measureThrough(TunnelProfile profile,
                                                                    std::shared_ptr<HysteriaSession> session,
                                                                    rt::any_io_executor executor,
                                                                    PublicResolvers resolvers,
                                                                    PhysicalSelectionPtr selection) {
    // The probe begins after the connect has ended, so the latency it returns leaves this connect
    // out. The same session then goes into the measurement, together with the executor its close
    // must run on.
    co_await session->connect();
    double latency = co_await NodeHealthProbe::measure(profile, NativeRecoveryRuntime::probeTimeout,
                                                       std::move(resolvers), std::move(selection), session);
    co_return std::make_shared<CandidateMeasurement>(latency, session, executor);
}

rt::Awaitable<std::shared_ptr<CandidateMeasurement>> measureWarm(TunnelProfile profile, rt::any_io_executor executor,
                                                                 std::shared_ptr<const LocalFixtureTrust> trust,
                                                                 PublicResolvers resolvers,
                                                                 PhysicalSelectionPtr selection) {
    const auto& peer = profile.peer;
    // Checked before the cast to 16 bits below, which would silently turn 65536 into 0 and -1 into
    // 65535.
    if (peer.port < 0 || peer.port > 65535) throw GuardError::invalidProfile();
    auto sni = peer.options.find("sni");
    std::string serverName = sni != peer.options.end() ? sni->second : peer.host;
    // The session the engine adopts after the election: it trusts what the engine's own session would.
    auto session =
        HysteriaSession::create(executor, selection, peer.host, static_cast<std::uint16_t>(peer.port),
                                std::move(serverName), peer.credential, LocalFixtureTrust::anchor(trust, peer));
    std::exception_ptr failure;
    try {
        // On success the session stays open, because the returned measurement now holds it; the
        // close below is for the failure path alone.
        co_return co_await rt::race(measureThrough(profile, session, executor, std::move(resolvers), selection),
                                    measurementDeadline(session));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closes the session after a failed connect, a failed probe or a cancellation. After the
    // deadline this is the second close, so HysteriaSession::close has to accept a repeat.
    session->close();
    std::rethrow_exception(failure);
}

}  // namespace

// Fills each injected operation or its default, then builds the first status. The options are read
// piece by piece and moved into host_ at the very end, so a new step that needs them belongs
// before that move.
NativeRecoveryRuntime::NativeRecoveryRuntime(const rt::any_io_executor& executor, Options options,
                                             RecoveryInjections injections)
    : RecoveryRuntime(executor), epoch_(Uuid::random()) {
    clock_ = injections.clock ? std::move(injections.clock) : std::function<double()>(monotonicSeconds);
    options.plan.validate();
    plan_ = options.plan;
    // Copied rather than moved, since probe_, the candidate measurement and the periodic probe may
    // each need it.
    Probe injected = injections.probe;
    probe_ = injected ? injected : defaultProbe(options.context);
    // The injected probe is passed beside probe_ because probe_ is never empty by now; only the
    // first can tell whether the caller replaced the default and warm sessions are to be left out.
    measureCandidate_ = measurement(injected, probe_, executor, options.context.fixtureTrust,
                                    options.context.publicResolvers, options.context.physical);
    // An explicit periodic probe wins over the general one, and the default is used only when
    // neither was given.
    if (injections.periodicProbe) {
        periodicProbe_ = std::move(injections.periodicProbe);
    } else if (injected) {
        periodicProbe_ = [injected](TunnelProfile profile, double) { return injected(std::move(profile)); };
    } else {
        periodicProbe_ = [resolvers = options.context.publicResolvers, selection = options.context.physical](
                             TunnelProfile profile, double timeout) {
            return defaultPeriodicProbe(std::move(profile), timeout, resolvers, selection);
        };
    }
    // The default is stored in options.factory, so host_ receives a usable factory whether or not
    // the host supplied one.
    if (!options.factory) options.factory = defaultFactory(executor, options.activity, options.context);
    persistPlan_ = injections.persistPlan ? std::move(injections.persistPlan) : [](const TunnelPlan&) {};
    refresh_ = injections.refresh ? std::move(injections.refresh)
                                  : [](TunnelPlan) -> rt::Awaitable<std::vector<TunnelCandidate>> {
        co_return std::vector<TunnelCandidate>{};
    };
    permitRecovery_ = options.permitRecovery;
    for (const auto& candidate : plan_.candidates)
        catalogueIDs_.insert(candidate.id);
    // The stopped phase is only a starting value, overwritten just below; what carries over from a
    // previous status is its other fields.
    state_ =
        options.previous ? *options.previous : RuntimeStatus(RuntimePhase::stopped, std::nullopt, std::nullopt, {});
    state_.phase = RuntimePhase::starting;
    // A previous session that ended waiting for the user does not make this one wait: the flag
    // restarts as false.
    state_.requiresManualResume = false;
    host_ = std::move(options);
}

// Both parameters are taken by value, so the coroutine owns what it reads after a suspension.
rt::Awaitable<double> NativeRecoveryRuntime::defaultProbe(TunnelProfile profile, HostContext context) {
    if (profile.peer.isHTTPConnect()) {
        co_return co_await TemporaryGatewayHTTP::checkExit(profile.peer, probeTimeout,
                                                           TemporaryGatewayHTTP::optionsOf(context));
    }
    co_return co_await NodeHealthProbe::measure(std::move(profile), probeTimeout, std::move(context.publicResolvers),
                                                std::move(context.physical));
}

// The context is copied on each call instead of moved out, so the same probe can be run again and
// again, also concurrently.
NativeRecoveryRuntime::Probe NativeRecoveryRuntime::defaultProbe(HostContext context) {
    return [context = std::move(context)](TunnelProfile profile) { return defaultProbe(std::move(profile), context); };
}

rt::Awaitable<double> NativeRecoveryRuntime::defaultPeriodicProbe(TunnelProfile profile, double timeout,
                                                                  PublicResolvers resolvers,
                                                                  PhysicalSelectionPtr selection) {
    co_return co_await NodeHealthProbe::measure(std::move(profile), timeout, std::move(resolvers),
                                                std::move(selection));
}

// The returned lambda is itself a coroutine that reads its captures through the closure, so the
// Measure must outlive each awaitable it has produced. The constructor keeps it in
// measureCandidate_ for that long.
NativeRecoveryRuntime::Measure NativeRecoveryRuntime::measurement(Probe injected, Probe probe,
                                                                  rt::any_io_executor executor,
                                                                  std::shared_ptr<const LocalFixtureTrust> trust,
                                                                  PublicResolvers resolvers,
                                                                  PhysicalSelectionPtr selection) {
    return [injected = std::move(injected), probe = std::move(probe), executor, trust = std::move(trust),
            resolvers = std::move(resolvers), selection = std::move(selection)](
               TunnelProfile profile) -> rt::Awaitable<std::shared_ptr<CandidateMeasurement>> {
        // A measurement made on this path carries no session, so hasSession is false and a switch
        // to the line has none to adopt.
        if (injected || !profile.peer.isHysteria2()) {
            double latency = co_await probe(std::move(profile));
            co_return std::make_shared<CandidateMeasurement>(latency);
        }
        co_return co_await measureWarm(std::move(profile), executor, trust, resolvers, selection);
    };
}

// Each call builds its own request and settings from the captured context, but the activity object
// is shared: successive engines report to the same read counter, which is how the runtime can
// compare readings across a switch.
std::function<std::shared_ptr<RecoveryEngine>(const TunnelProfile&, PacketOutput, std::function<void()>)>
NativeRecoveryRuntime::defaultFactory(rt::any_io_executor executor, std::shared_ptr<ProxyReadActivity> activity,
                                      HostContext context) {
    return [executor, activity, context = std::move(context)](
               const TunnelProfile& profile, PacketOutput emit,
               std::function<void()> failure) -> std::shared_ptr<RecoveryEngine> {
        EngineRequest request{.profile = profile,
                              .rules = std::nullopt,
                              .emit = std::move(emit),
                              .failure = std::move(failure),
                              .processUsage = nullptr,
                              .proxyActivity = activity,
                              .witness = nullptr};
        EngineSettings settings;
        settings.gateway = TemporaryGatewayHTTP::optionsOf(context);
        settings.publicResolvers = context.publicResolvers;
        settings.fixtureTrust = context.fixtureTrust;
        settings.physical = context.physical;
        return NativeTunnelEngine::create(executor, std::move(request), std::move(settings));
    };
}

// The authentication test comes first because the health policy may class an error so without it
// being one of the listed GuardError kinds. A std::runtime_error that the policy does not class
// that way passes both tests and is retryable.
bool NativeRecoveryRuntime::isRetryableStartupError(const std::exception_ptr& error) {
    if (ConnectionHealthPolicy::failure(error) == ConnectionHealthPolicy::Failure::authentication) return false;
    return !needsUserAction(error);
}

// Not the opposite of isRetryableStartupError. An authentication failure outside the listed kinds
// and without this code is false for both, while an error that carries this code, is of no listed
// kind and is not classed as authentication is true for both.
bool NativeRecoveryRuntime::requiresLocalAction(const std::exception_ptr& error) {
    if (coreFailureCode(error) == "LOCAL_NETWORK_PERMISSION_REQUIRED") return true;
    return needsUserAction(error);
}

}  // namespace tovek
