// The start command and what it wires together: the network lock, the plan's checks, the physical path, the
// pinned plan, the rules, the utun, the local proxy and the recovery runtime with its callbacks; the startup
// task, the catalogue preparation and the utun reader; the outcome reports; the capture of the host network for
// a connected line; and the tun switch.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Pinning/PinnedPeers.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"
#include "NativeCore/Host/CoreHost.hpp"
#include "NativeCore/Host/PeerRoom.hpp"
#include "NativeCore/Host/PhysicalMonitor.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "NativeCore/Recovery/CaptureGate.hpp"
#include "NativeCore/Services/CoreFailureCode.hpp"
#include "NativeCore/Services/DiagnosticWitness.hpp"
#include "Platform/Errors/DarwinErrno.hpp"

namespace tovek {

namespace {

// A physical interface that the monitor does not list yet is tried again this often, this far apart.
constexpr int selectionRetries = 40;
constexpr auto selectionPause = std::chrono::milliseconds(50);
// A fixture certificate is only ever trusted for the local fixture line.
constexpr std::string_view fixtureAddress = "192.168.0.239";
// Packets the reader takes from the utun per wake-up before it hands them on.
constexpr std::size_t readBatch = 64;
constexpr double proxyCheckTimeout = 3.0;

// Adds `address` unless it is there already.
void addDistinct(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& address) {
    if (seen.insert(address).second) list.push_back(address);
}

}  // namespace

rt::Awaitable<void> CoreHost::onHost(std::weak_ptr<CoreHost> weak, std::function<rt::Awaitable<void>(CoreHost&)> body) {
    auto host = weak.lock();
    if (!host) co_return;
    auto run = [host, body = std::move(body)]() -> rt::Awaitable<void> { co_await body(*host); };
    co_await host->onActor(std::move(run));
}

// ---- start ----

// Synchronous parts stay out of the command's coroutine: GCC 12 pairs the allocation of a frame holding whole
// plans and rules with a mismatched delete (a false -Wmismatched-new-delete), and a small frame avoids it.
rt::Awaitable<CoreHost::CommandResult> CoreHost::startCommand(const CoreRequest& request, CommandClock& clock) {
    checkStart(request);

    clock.step = TraceStep::physicalPath;
    clock.since = uptimeMilliseconds();
    co_await selectPhysicalPath();
    if (trace_) trace_->record(TraceStep::physicalPath, TraceOutcome::ok, clock.since);

    clock.step = TraceStep::peerDNS;
    clock.since = uptimeMilliseconds();
    CoreChannel* channel = channel_.get();
    AbandonedCheck abandoned = [channel] { return !channel->isConnected(); };
    const KnownAddresses noPins;
    auto pinned = std::make_shared<PinnedPlan>(co_await PinnedPeers::resolve(
        *request.plan, noPins, abandoned, PinnedPeers::lookupOf(environment_.factories.context)));
    if (trace_) trace_->record(TraceStep::peerDNS, TraceOutcome::ok, clock.since);

    clock.step = TraceStep::configuration;
    clock.since = uptimeMilliseconds();
    const auto activity = configureConnection(request, std::move(*pinned));
    if (proxy_) {
        clock.step = TraceStep::proxyListener;
        clock.since = uptimeMilliseconds();
        const auto proxy = proxy_;
        proxyPort_ = co_await proxy->start();
        if (trace_) trace_->record(TraceStep::proxyListener, TraceOutcome::ok, clock.since);
    } else if (trace_) {
        trace_->record(TraceStep::proxyListener, TraceOutcome::skipped);
    }

    clock.step = TraceStep::engine;
    clock.since = uptimeMilliseconds();
    runtime_ = buildRuntime(*plan_, epoch_, activity);
    status_ = RuntimeStatus(RuntimePhase::starting, std::nullopt, std::nullopt, {});
    wireConnection(*request.plan, plan_->candidates.size(), epoch_);
    co_return CommandResult{};
}

// Everything of a start before the physical path: the state, the lock, the stale journals, a new meter, the
// fixture anchor and the checks of the plan.
void CoreHost::checkStart(const CoreRequest& request) {
    if (runtime_ || !request.plan) throw MacError::invalid(code::START_STATE);
    // A build without local fixtures refuses the request before anything of it is acted on.
    const std::optional<Bytes> fixture =
        admittedLocalFixture(request, localFixturesCompiledIn && !environment_.refuseLocalFixtures);
    const TunnelPlan& requested = *request.plan;

    AttemptTrace::measure(TraceStep::networkLock, [this] { takeNetworkLock(); });
    AttemptTrace::measure(TraceStep::staleLease, [this] {
        LeaseJournal::recoverStale(*environment_.network, *environment_.proxies,
                                   environment_.factories.context.publicResolvers, journal_.file().parent_path());
    });

    processUsage_ = ProcessTrafficMeter::create(ownerUID_, strand().get_inner_executor(), time_);
    processPublisher_ = ProcessTrafficPublisher();
    fixtureTrust().clear();

    requested.validate();
    // A temporary exit's CONNECT carries its credentials in clear: it is only ever reached through a line, and a
    // start has none yet.
    if (requested.candidate(requested.selectedID)->profile.peer.isHTTPConnect()) {
        throw MacError::invalid(code::TEMPORARY_GATEWAY_FRONT_REQUIRED);
    }
    if (fixture) {
        const bool onlyFixture =
            std::all_of(requested.candidates.begin(), requested.candidates.end(), [](const TunnelCandidate& candidate) {
                const auto& peer = candidate.profile.peer;
                const auto sni = peer.options.find("sni");
                return peer.host == fixtureAddress && sni != peer.options.end() &&
                       sni->second == LocalFixtureTrust::hostname;
            });
        if (!onlyFixture) throw MacError::invalid(code::LOCAL_FIXTURE_ONLY);
        fixtureTrust().install(*fixture);
    }
    for (const auto& candidate : requested.candidates) {
        if (candidate.profile.mtu < NetworkLease::minimumMTU || candidate.profile.mtu > NetworkLease::maximumMTU) {
            throw MacError::invalid(code::MTU);
        }
    }
    const TunnelProfile::Route& route = requested.candidates.front().profile.route;
    for (const auto& candidate : requested.candidates) {
        const auto& other = candidate.profile.route;
        if (other.geoVersion != route.geoVersion || other.mode != route.mode)
            throw MacError::invalid(code::MIXED_RULES);
    }
}

// From the pinned plan to the utun: the peers, the rules, the connection's state and token, the capture modes,
// the device, the proxied-read watchdog and (system proxy mode) the local proxy, not yet started.
std::shared_ptr<ProxyReadActivity> CoreHost::configureConnection(const CoreRequest& request, PinnedPlan pinned) {
    const TunnelPlan& requested = *request.plan;
    const TunnelProfile::Route& route = requested.candidates.front().profile.route;
    const InstallationSettings settings = InstallationSettings::read(std::string(layout::installationSettings));
    domesticIPv4_ = settings.domesticIPv4Resolvers;
    domesticIPv6_ = settings.domesticIPv6Resolvers;
    pinnedAddresses_ = std::move(pinned.known);
    TunnelPlan plan = admitPeers(std::move(pinned.plan), splitsDNS(requested.candidates.front().profile));
    plan.validate();

    std::optional<ChinaRules> rules;
    if (route.geoVersion) {
        if (!request.rules || request.rules->size() > GeoBundle::maxStoredBytes ||
            GeoBundle::digest(*request.rules) != *route.geoVersion) {
            throw MacError::invalid(code::RULE_DIGEST);
        }
        rules.emplace(GeoBundle::decoded(*request.rules));
    }

    sessionRules_ = std::move(rules);
    epoch_ = Uuid::random();
    lastError_.reset();
    plan_ = std::move(plan);
    accountSession_ = request.accountSession;

    const bool tun = request.tunEnabled.value_or(true);
    const bool systemProxy = request.systemProxyEnabled.value_or(false);
    if (!tun && !systemProxy) throw MacError::invalid(code::CONNECTION_MODE_DISABLED);
    device_ = AttemptTrace::measure(TraceStep::utunOpen, [] { return std::make_shared<UTunDevice>(); });
    tunEnabled_ = tun;
    systemProxyEnabled_ = systemProxy;

    auto activity = ProxyReadActivity::create(strand().get_inner_executor(), time_);
    if (systemProxy) proxy_ = buildProxy(activity);
    return activity;
}

void CoreHost::takeNetworkLock() {
    if (networkLock_ < 0) {
        networkLock_ = LeaseJournal::exclusiveLock(journal_.file().parent_path());
        return;
    }
    // An earlier stop of this session left its restore pending and kept the lock (the journal is still there):
    // the lock is ours already, and the journal is given back first, or nothing else is started.
    try {
        lease_.restore(std::nullopt, true);
    } catch (...) {
        throw MacError::system(code::NETWORK_RESTORE_PENDING);
    }
}

rt::Awaitable<void> CoreHost::selectPhysicalPath() {
    const PhysicalPath path = PhysicalPath::discover(*environment_.network);
    for (int failures = 0; failures < selectionRetries; ++failures) {
        try {
            monitor_->select(path, physical());
            break;
        } catch (...) {
            if (rt::isCancellation(std::current_exception())) throw;
        }
        co_await rt::sleepFor(selectionPause);
    }
    monitor_->select(path, physical());
}

// The lease takes at most so many distinct peers: the selected line's first, then room for the resolvers that
// capture adds, then the other candidates' in plan order. A candidate whose peer finds no room leaves the plan.
TunnelPlan CoreHost::admitPeers(TunnelPlan pinned, bool splitDNS) {
    std::vector<std::string> first;
    if (const TunnelCandidate* selected = pinned.candidate(pinned.selectedID))
        first.push_back(selected->profile.peer.host);
    PeerRoom room(first, resolverPeers(splitDNS, false));
    std::erase_if(pinned.candidates,
                  [&](const TunnelCandidate& candidate) { return !room.admit(candidate.profile.peer.host); });
    preparedPeers_ = room.peers();
    return pinned;
}

std::shared_ptr<LocalHTTPProxy> CoreHost::buildProxy(std::shared_ptr<ProxyReadActivity> activity) {
    if (!environment_.factories.proxy) throw MacError::system(code::LOCAL_PROXY_UNAVAILABLE);
    const std::weak_ptr<CoreHost> weak = weak_from_this();
    LocalHTTPProxy::Options options;
    // Only the session's user and root may use the line through it; without this only root would be served.
    options.ownerUID = ownerUID_;
    options.witness = diagnosticWitness_;
    options.rules = sessionRules_;
    options.meter = processUsage_;
    options.activity = std::move(activity);
    options.hysteriaSession = [weak](TunnelProfile profile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
        return
            [](std::weak_ptr<CoreHost> weak, TunnelProfile profile) -> rt::Awaitable<std::shared_ptr<HysteriaSession>> {
                std::shared_ptr<RecoveryRuntime> runtime;
                std::function<rt::Awaitable<void>(CoreHost&)> read = [&runtime](CoreHost& host) -> rt::Awaitable<void> {
                    runtime = host.runtime_;
                    co_return;
                };
                co_await onHost(weak, std::move(read));
                if (!runtime) throw MacError::disconnected();
                co_return co_await runtime->sharedHysteriaSession(std::move(profile));
            }(weak, std::move(profile));
    };
    options.profile = [weak]() -> rt::Awaitable<TunnelProfile> {
        return [](std::weak_ptr<CoreHost> weak) -> rt::Awaitable<TunnelProfile> {
            auto host = weak.lock();
            if (!host) throw MacError::disconnected();
            co_return co_await host->proxyProfile();
        }(weak);
    };
    return environment_.factories.proxy(strand().get_inner_executor(), std::move(options));
}

std::shared_ptr<RecoveryRuntime> CoreHost::buildRuntime(const TunnelPlan& plan, const Uuid& token,
                                                        std::shared_ptr<ProxyReadActivity> activity) {
    if (!environment_.factories.runtime) throw MacError::system(code::RUNTIME_UNAVAILABLE);
    const std::weak_ptr<CoreHost> weak = weak_from_this();
    RecoveryRuntime::Options options;
    options.plan = plan;
    options.emit = [device = device_](ByteView packet) { device->writePacket(packet); };
    options.persist = [](const RuntimeStatus&) {};
    options.routes = [weak, token](bool capture) {
        std::function<rt::Awaitable<void>(CoreHost&)> body;
        if (capture) {
            body = [token](CoreHost& host) -> rt::Awaitable<void> {
                host.capture(token);
                co_return;
            };
        } else {
            body = [token](CoreHost& host) { return host.releaseAndSelect(token); };
        }
        return onHost(weak, std::move(body));
    };
    options.retireProxyFlows = [proxy = proxy_]() -> rt::Awaitable<void> {
        return [](std::shared_ptr<LocalHTTPProxy> proxy) -> rt::Awaitable<void> {
            if (proxy) co_await proxy->retireProxyFlows();
        }(proxy);
    };
    options.activity = activity;
    options.context = environment_.factories.context;
    options.factory = [engines = environment_.factories.engine, rules = sessionRules_, meter = processUsage_, activity,
                       executor = strand().get_inner_executor(), time = time_, device = device_](
                          const TunnelProfile& profile, PacketOutput emit, std::function<void()> failure) {
        if (!engines) throw MacError::system(code::ENGINE_UNAVAILABLE);
        // The device takes the line's MTU at capture; its large TCP packets are cut there.
        if (device) device->setMTU(static_cast<std::size_t>(profile.mtu));
        EngineRequest request{.profile = profile,
                              .rules = rules,
                              .emit = std::move(emit),
                              .largeSegments = device && device->offloads(),
                              .failure = std::move(failure),
                              .processUsage = meter,
                              .proxyActivity = activity,
                              .witness = DiagnosticWitness::create(executor, time)};
        return engines(std::move(request));
    };
    return environment_.factories.runtime(strand().get_inner_executor(), std::move(options));
}

void CoreHost::wireConnection(const TunnelPlan& requested, std::size_t pinnedCount, const Uuid& token) {
    const std::weak_ptr<CoreHost> weak = weak_from_this();
    const auto executor = strand().get_inner_executor();
    const auto runtime = runtime_;
    monitor_->setAction([weak, runtime, token, executor] {
        std::function<rt::Awaitable<void>(CoreHost&)> body = [runtime, token](CoreHost& host) -> rt::Awaitable<void> {
            host.schedulePhysicalRecovery(runtime, token);
            co_return;
        };
        rt::detach(executor, onHost(weak, std::move(body)));
    });
    startup_ = rt::spawn(executor, runStartup(weak, runtime, token, executor));
    if (pinnedCount < requested.candidates.size()) prepareInBackground(requested, runtime, token, catalogueGeneration_);
    // The utun takes the MTU of the line it carries: buffers for the largest of the plan's.
    int largest = 0;
    for (const auto& candidate : requested.candidates)
        largest = std::max(largest, candidate.profile.mtu);
    const auto dataPath = environment_.factories.dataPath ? environment_.factories.dataPath : executor;
    reader_ = rt::spawnIsolated(dataPath,
                                readUTun(weak, device_, runtime, token, executor, static_cast<std::size_t>(largest)));
}

void CoreHost::prepareInBackground(const TunnelPlan& requested, const std::shared_ptr<RecoveryRuntime>& runtime,
                                   Uuid token, Uuid generation) {
    std::function<rt::Awaitable<void>(CoreHost&)> body = [requested, runtime, token,
                                                          generation](CoreHost& host) -> rt::Awaitable<void> {
        try {
            co_await host.prepareCatalogue(requested, runtime, token, generation);
        } catch (...) {
            // The connection goes on with the candidates it has.
        }
    };
    cataloguePreparation_ = rt::spawn(strand().get_inner_executor(), onHost(weak_from_this(), std::move(body)));
}

// The runtime's own start, after the reply. Its report runs as a task of its own: the stop that a failure leads
// to cancels this task, and must not be cut short by that.
rt::Awaitable<void> CoreHost::runStartup(std::weak_ptr<CoreHost> weak, std::shared_ptr<RecoveryRuntime> runtime,
                                         Uuid token, rt::any_io_executor executor) {
    std::exception_ptr error;
    try {
        co_await runtime->start(false, true);
    } catch (...) {
        error = std::current_exception();
    }
    std::function<rt::Awaitable<void>(CoreHost&)> report;
    if (!error || OperationFailure::isCancellation(error)) {
        report = [token](CoreHost& host) { return host.started(token); };
    } else {
        report = [token, code = "STARTUP_" + coreFailureCode(error)](CoreHost& host) {
            return host.failed(token, code);
        };
    }
    rt::detach(executor, onHost(std::move(weak), std::move(report)));
}

// Moves what the Mac sends into the utun to the engine of the captured line: it waits for the device to be
// readable (on the data path's executor, where the engines run), reads until nothing is left (at most
// `readBatch` packets) into the buffers the engine lent with the last batch, and hands the batch over in one
// call; the next batch is read only once the engine took the last one. The runtime's capture gate, read once per
// batch, names the engine; while it is closed the batch is dropped. Ends at cancellation (the wait ends with
// it), or at the first read failure, which it reports once.
rt::Awaitable<void> CoreHost::readUTun(std::weak_ptr<CoreHost> weak, std::shared_ptr<UTunDevice> device,
                                       std::shared_ptr<RecoveryRuntime> runtime, Uuid token,
                                       rt::any_io_executor executor, std::size_t largest) {
    // Plain pointers: the parameters keep both alive, and the lambdas stay trivially destructible beside the
    // co_awaits that take them (GCC 12, see Runtime.hpp).
    auto engineOf = [connection = runtime.get()]() -> rt::Awaitable<std::shared_ptr<RecoveryEngine>> {
        co_return connection->captured() ? connection->engine() : nullptr;
    };
    std::exception_ptr error;
    // A descriptor of its own for the wait, so the device's close never pulls it away under a pending wait.
    std::optional<boost::asio::posix::stream_descriptor> readiness;
    try {
        const int fd = ::dup(device->descriptor());
        if (fd < 0) throw MacError::system(platform::darwinErrnoCode(code::UTUN_READ_ERRNO_, errno));
        readiness.emplace(co_await boost::asio::this_coro::executor, fd);
    } catch (...) {
        error = std::current_exception();
    }
    std::vector<Bytes> batch;
    while (!error && !rt::isCancelled()) {
        std::size_t count = 0;
        try {
            co_await rt::cancellable(
                readiness->async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::deferred));
            count = device->readAvailable(batch, readBatch, largest);
        } catch (...) {
            error = std::current_exception();
            break;
        }
        if (count == 0) continue;
        std::shared_ptr<RecoveryEngine> engine;
        if (const auto& gate = runtime->captureGate()) {
            if (const auto open = gate->current()) engine = open->engine;
        } else {
            engine = co_await runtime->onRuntime(engineOf);
        }
        if (!engine) continue;  // nothing is captured: the batch is dropped, its buffers read the next one
        batch = co_await engine->inputBatch(std::move(batch));
    }
    if (!error || rt::isCancelled() || OperationFailure::isCancellation(error)) co_return;
    std::function<rt::Awaitable<void>(CoreHost&)> report = [token, error](CoreHost& host) {
        return host.readerFailed(token, error);
    };
    rt::detach(executor, onHost(std::move(weak), std::move(report)));
}

// ---- outcome reports ----

rt::Awaitable<void> CoreHost::started(Uuid token) {
    auto body = [this, token]() -> rt::Awaitable<void> {
        if (token != epoch_ || !runtime_) co_return;
        const auto runtime = runtime_;
        RuntimeStatus snapshot = co_await runtime->snapshot();
        if (token == epoch_) status_ = std::move(snapshot);
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> CoreHost::failed(Uuid token, std::string code) {
    auto body = [this, token, code = std::move(code)]() -> rt::Awaitable<void> {
        if (token != epoch_) co_return;
        if (runtime_) {
            const auto runtime = runtime_;
            RuntimeStatus snapshot = co_await runtime->snapshot();
            if (token != epoch_) co_return;
            status_ = std::move(snapshot);
        }
        lastError_ = "CORE_START_FAILED_" + code;
        co_await stop();
    };
    co_await onActor(std::move(body));
}

rt::Awaitable<void> CoreHost::readerFailed(Uuid token, std::exception_ptr error) {
    auto body = [this, token, error]() -> rt::Awaitable<void> {
        if (token != epoch_) co_return;
        if (trace_) trace_->failure(TraceStep::utunRead, error, uptimeMilliseconds());
        co_await failed(token, "READER_" + coreFailureCode(error));
    };
    co_await onActor(std::move(body));
}

// ---- capture and the proxy's profile ----

void CoreHost::capture(const Uuid& token) {
    if (token != epoch_ || !channel_->isConnected() || !device_ || !plan_) throw rt::CancellationError{};
    const PhysicalPath path = PhysicalPath::discover(*environment_.network);
    monitor_->select(path, physical());
    if (tunEnabled_) {
        const TunnelProfile& profile = plan_->candidates.front().profile;
        const bool splitDNS = splitsDNS(profile);
        const std::vector<std::string> peers = capturePeers(splitDNS);
        AttemptTrace::measure(TraceStep::captureTUN,
                              [&] { lease_.capture(device_->name(), path, profile.mtu, splitDNS, peers); });
    } else if (trace_) {
        trace_->record(TraceStep::captureTUN, TraceOutcome::skipped);
    }
    if (systemProxyEnabled_ && proxyPort_) {
        const int port = *proxyPort_;
        AttemptTrace::measure(TraceStep::captureProxy, [&] { lease_.captureProxy(device_->name(), path, port); });
        // Only the system's own proxy store resolves what the settings yield for a URL.
        if (auto* preferences = dynamic_cast<SystemProxyPreferences*>(environment_.proxies.get())) {
            AttemptTrace::measure(TraceStep::effectiveProxy, [&] {
                preferences->waitForLocalProxy(SystemProxyPreferences::serviceID(path.interface()), port,
                                               proxyCheckTimeout);
            });
        }
    } else if (trace_) {
        trace_->record(TraceStep::captureProxy, TraceOutcome::skipped);
    }
}

// The lease's peers: the first prepared one (the active line's), then the domestic resolvers of the families the
// physical network carries (split DNS only), then the other prepared ones, at most as many as the lease takes.
std::vector<std::string> CoreHost::capturePeers(bool splitDNS) const {
    std::vector<std::string> peers;
    std::set<std::string> seen;
    if (!preparedPeers_.empty()) addDistinct(peers, seen, preparedPeers_.front());
    for (const auto& resolver : resolverPeers(splitDNS, true))
        addDistinct(peers, seen, resolver);
    for (const auto& peer : preparedPeers_)
        addDistinct(peers, seen, peer);
    if (peers.size() > LeaseRecord::peerLimit) peers.resize(LeaseRecord::peerLimit);
    return peers;
}

rt::Awaitable<TunnelProfile> CoreHost::proxyProfile() {
    auto body = [this]() -> rt::Awaitable<TunnelProfile> {
        if (!runtime_) throw MacError::disconnected();
        const auto runtime = runtime_;
        auto read = [runtime]() -> rt::Awaitable<std::optional<TunnelProfile>> {
            if (!runtime->captured()) co_return std::nullopt;
            const auto active = runtime->activeCandidate();
            if (!active) co_return std::nullopt;
            co_return active->profile;
        };
        std::optional<TunnelProfile> profile = co_await runtime->onRuntime(std::move(read));
        if (!profile) throw MacError::disconnected();
        co_return std::move(*profile);
    };
    co_return co_await onActor(std::move(body));
}

// ---- tun ----

rt::Awaitable<CoreHost::CommandResult> CoreHost::tunCommand(const CoreRequest&, bool previous) {
    const auto runtime = runtime_;
    const RuntimeStatus snapshot = co_await runtime->snapshot();
    if (snapshot.phase == RuntimePhase::connected) {
        try {
            // TUN goes off: as at a stop, the sockets that hold a tunnel address would send from it by the
            // physical interface once the routes and the guards are gone.
            if (!tunEnabled_) lease_.closeTunnelSockets();
            lease_.restore(std::nullopt, true);
            capture(epoch_);
        } catch (...) {
            const auto error = std::current_exception();
            tunEnabled_ = previous;
            try {
                lease_.restore(std::nullopt, true);
            } catch (...) {
            }
            try {
                capture(epoch_);
            } catch (...) {
            }
            std::rethrow_exception(error);
        }
    }
    co_return CommandResult{};
}

}  // namespace tovek
