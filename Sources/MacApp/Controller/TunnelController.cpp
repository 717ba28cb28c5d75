/*
 * Runs a tunnel's life by sending requests to the core through one client and turning accepted
 * replies into published state. start launches the core and hands over to startTries, which
 * repeats one request until the core accepts it or a final error ends it, and then begins the poll
 * loop that calls refreshStatus. Operations overlap at their awaits, so they copy a generation
 * (lifecycle_, planOwner_, powerRevision_) beforehand and drop or cancel a reply whose generation
 * has been replaced. accept is the common path from reply to state, and it must run after that
 * comparison.
 */
#include "MacApp/Controller/TunnelController.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <system_error>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

using Command = CoreRequest::Command;

// Matched exactly, both as the code of a thrown MacError and as the error text inside a reply.
constexpr std::string_view busyCode = "IPC_BUSY";

// Rethrows the stored exception to learn its type, so the pointer must not be null. Kind and code
// must both match; a foreign exception counts as not busy and therefore ends the retry loops that
// ask here.
bool isClientBusy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacError& e) {
        return e.kind() == MacError::Kind::system && e.code() == busyCode;
    } catch (...) {
        return false;
    }
}

// Covers the other way busy arrives: the request succeeded, but the reply names the code as its
// error.
bool carriesBusy(const CoreReply& reply) { return reply.error && *reply.error == busyCode; }

// Compared whole: a code with anything after it is another code.
bool isRetryableStartCode(std::string_view code) {
    return code == "CORE_OPERATION_FAILED_PEER_DNS" || code == "CORE_OPERATION_FAILED_PEER_DNS_TIMEOUT" ||
           code == "CORE_OPERATION_FAILED_NO_PHYSICAL_NETWORK" ||
           code == "CORE_OPERATION_FAILED_PHYSICAL_INTERFACE_UNAVAILABLE";
}

// starting and recovering both become connecting, which is why isRecovering has to look at the
// runtime status as well. stopped leaves the switch and shares the final return with a value
// outside the enumeration.
TunnelPhase phaseOf(RuntimePhase phase) noexcept {
    switch (phase) {
        case RuntimePhase::starting:
        case RuntimePhase::recovering:
            return TunnelPhase::connecting;
        case RuntimePhase::connected:
            return TunnelPhase::connected;
        case RuntimePhase::stopped:
            break;
    }
    return TunnelPhase::disconnected;
}

TunnelPlan decodePlan(const std::string& configuration) { return json::decode<TunnelPlan>(configuration); }

// Gives 0 without a trace, so callers can take a time mark unconditionally and test for the trace
// only when they record.
std::int64_t uptimeOf(const std::shared_ptr<AttemptTrace>& trace) { return trace ? trace->uptimeMs() : 0; }

// The stored rule bundle of digest `version`. Opened without blocking and read only when it is a regular file, at
// most one byte past the limit: a FIFO or a device put in its place cannot hold the main thread, nor can a file
// that grows. A missing or unreadable file is thrown as its file error.
Bytes readRuleBundle(const std::filesystem::path& file, const std::string& version) {
    Bytes bytes;
    try {
        bytes = files::readRegularFile(file, TunnelController::ruleFileLimit);
    } catch (const std::system_error& e) {
        const int number = e.code().value();
        // An error number has a meaning only within its category, so both are tested. These three
        // numbers become missingRules, while another one, such as ENOENT, is rethrown unchanged.
        if (e.code().category() == std::generic_category() &&
            (number == EINVAL || number == EFBIG || number == ELOOP)) {
            throw GuardError::missingRules();
        }
        throw;
    }
    // The digest is taken from the bytes in memory, the same ones that are returned, so a file
    // replaced after the read cannot change what was checked.
    if (GeoBundle::digest(bytes) != version) {
        throw GuardError::missingRules();
    }
    return bytes;
}

// Wraps the sleep as a coroutine that can be spawned as a task, so that retryWait_ can be
// cancelled without cancelling the start that waits for it.
rt::Awaitable<void> sleepTask(rt::Duration delay) { co_await rt::sleepFor(delay); }

// A sleep whose cancellation ends the loop around it quietly: false when it was cancelled.
rt::Awaitable<bool> sleptFor(rt::Duration delay) {
    try {
        co_await rt::sleepFor(delay);
    } catch (...) {
        co_return false;
    }
    co_return true;
}

}  // namespace

// GCC 12 inlines Asio's coroutine-frame allocator far enough into the larger frames here to pair its recycling
// operator new with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::shared_ptr<TunnelController> TunnelController::create(rt::any_io_executor main,
                                                           TunnelControllerDependencies dependencies) {
    // The constructor is private, which rules out make_shared. The controller must exist before
    // the client because the sink needs a weak pointer to it; a strong one would let a client that
    // holds the sink keep its own owner alive.
    std::shared_ptr<TunnelController> controller(new TunnelController(main, std::move(dependencies)));
    std::weak_ptr<TunnelController> weak = controller;
    // The client awaits this for each pushed snapshot and acknowledges it afterwards: the snapshot is in the
    // store's memory by then.
    CoreClient::ProcessUsageSink sink = [weak, main](ProcessUsageSnapshot snapshot) -> rt::Awaitable<void> {
        auto deliver = [weak, snapshot = std::move(snapshot)]() -> rt::Awaitable<void> {
            // onProcessUsage is read at delivery, so it may be set after create returns. With the
            // controller gone or no receiver set, the snapshot is dropped and the delivery still
            // completes, so the client's wait ends.
            if (auto controller = weak.lock(); controller && controller->onProcessUsage) {
                controller->onProcessUsage(snapshot);
            }
            co_return;
        };
        // The sink may run on another executor. The delivery is spawned on main, where the
        // callback belongs, and waited for so that the sink returns only after the receiver has
        // run.
        rt::Task<void> delivery = rt::spawnIsolated(main, std::move(deliver));
        co_await delivery.wait();
    };
    controller->client_ = controller->dependencies_.makeClient(std::move(sink));
    return controller;
}

TunnelController::TunnelController(rt::any_io_executor main, TunnelControllerDependencies dependencies)
    : main_(std::move(main)), dependencies_(std::move(dependencies)) {}

// The closing task holds its own reference to the client, because the close finishes after this
// object is gone. client_ is null here when makeClient threw inside create.
TunnelController::~TunnelController() {
    polling_.cancel();
    retryWait_.cancel();
    if (client_) {
        auto close = [client = client_]() -> rt::Awaitable<void> { co_await client->close(); };
        rt::detach(dependencies_.releaseExecutor ? dependencies_.releaseExecutor : main_, std::move(close));
    }
}

// Neither value is enough alone. During stopRecovery, for example, the runtime status may still
// say recovering while the phase is already disconnecting, and the answer is then false.
bool TunnelController::isRecovering() const noexcept {
    return phase_ == TunnelPhase::connecting && runtime_.phase == RuntimePhase::recovering;
}

void TunnelController::setPhase(TunnelPhase phase) { publishPhase(phase); }

// The field is set before observers are told, so an observer that reads runtime() sees the new
// value. Nothing is compared, so an equal status is announced too. onStatus is separate and needs
// reportStatus.
void TunnelController::publishRuntime(RuntimeStatus status) {
    runtime_ = std::move(status);
    observers_.notify(Property::runtime);
}

void TunnelController::publishPhase(TunnelPhase phase) {
    phase_ = phase;
    observers_.notify(Property::phase);
}

void TunnelController::publishFailure(std::optional<std::string> failure) {
    failure_ = std::move(failure);
    observers_.notify(Property::failure);
}

void TunnelController::reportStatus() {
    if (onStatus) {
        onStatus(runtime_);
    }
}

// Publishes the status even when the reply carries an error, then sets phase failed and throws.
// The failure text is left to the caller. There is no await in here, so a generation check made
// just before the call still holds while the state is published.
void TunnelController::accept(const CoreReply& reply) {
    publishRuntime(reply.status);
    reportStatus();
    if (reply.error) {
        publishPhase(TunnelPhase::failed);
        throw MacError::system(*reply.error);
    }
    publishPhase(phaseOf(runtime_.phase));
}

// The generation is noted before the await. If a start or stop replaced it meanwhile, the reply
// belongs to an older session and becomes a cancellation instead of published state.
rt::Awaitable<void> TunnelController::perform(CoreRequest request) {
    const Uuid lifecycle = lifecycle_;
    auto client = client_;
    CoreReply reply = co_await client->request(std::move(request));
    if (lifecycle != lifecycle_) {
        throw rt::CancellationError{};
    }
    accept(reply);
}

rt::Awaitable<void> TunnelController::refreshStatus() {
    if (phase_ == TunnelPhase::disconnected || phase_ == TunnelPhase::disconnecting) {
        co_return;
    }
    const Uuid lifecycle = lifecycle_;
    auto client = client_;
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and the cleanup below has to await the client's close.
    std::exception_ptr error;
    try {
        CoreReply reply = co_await client->request(CoreRequest(Command::status));
        if (lifecycle != lifecycle_) {
            co_return;
        }
        // A reply carrying the client's busy code is dropped as the client's own busy error is: accepting it would
        // show a failed tunnel, and make the connect button start over, until the next poll.
        if (carriesBusy(reply)) {
            co_return;
        }
        // accept throws for a reply with an error, and that lands in the same catch as a failed
        // request. Both therefore end as an interrupted tunnel.
        accept(reply);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // A stale or busy failure says nothing about the present tunnel, so the state stays as it is
    // and the poll loop goes on.
    if (lifecycle != lifecycle_ || isClientBusy(error)) {
        co_return;
    }
    RuntimeStatus interrupted = runtime_;
    interrupted.record(GuardEvent::interrupted, Date::fromTimePoint(rt::currentTimeSource().wallNow()));
    publishRuntime(std::move(interrupted));
    reportStatus();
    // When pollLoop is the caller, this cancels the task that is running right now. The loop
    // notices at its isCancelled check after this method returns.
    polling_.cancel();
    publishPhase(TunnelPhase::failed);
    publishFailure(userText(error));
    co_await client->close();
}

// Static and given a weak pointer, so a sleeping loop does not keep the controller alive; the
// strong pointer lasts for one refresh. It sleeps first because the start's reply has just
// supplied a status.
rt::Awaitable<void> TunnelController::pollLoop(std::weak_ptr<TunnelController> weak) {
    for (;;) {
        if (rt::isCancelled()) {
            co_return;
        }
        if (!co_await sleptFor(pollInterval)) {
            co_return;
        }
        auto controller = weak.lock();
        if (!controller) {
            co_return;
        }
        co_await controller->refreshStatus();
    }
}

void TunnelController::startPolling() {
    // Ends an earlier loop before its handle is overwritten, so that two loops do not poll side by
    // side.
    polling_.cancel();
    polling_ = rt::spawnIsolated(main_, pollLoop(weak_from_this()));
}

rt::Awaitable<CoreReply> TunnelController::diagnosticReply(Command command, Uuid id,
                                                           std::optional<std::string> selected,
                                                           std::optional<Uuid> account) {
    const Uuid lifecycle = lifecycle_;
    CoreRequest request(command, std::nullopt, std::nullopt, std::move(selected));
    request.diagnosticID = id;
    request.accountSession = account;
    // The deadline is fixed once, before the first try. With immediate busy answers the tries fall
    // at about 0, 80, 160 ms and so on, and the first busy answer after 2000 ms is thrown.
    const rt::Instant deadline = rt::now() + diagnosticBusyLimit;
    auto client = client_;
    for (;;) {
        std::exception_ptr error;
        try {
            // The request is passed as a copy because the loop may have to send it again.
            CoreReply reply = co_await client->request(request);
            if (lifecycle != lifecycle_) {
                throw rt::CancellationError{};
            }
            // Throwing here sends a busy code inside a diagnostic reply through the same retry as
            // a busy client. A status reply is returned with its error, busy included.
            if (command != Command::status && reply.error) {
                throw MacError::system(*reply.error);
            }
            co_return reply;
        } catch (...) {
            error = std::current_exception();
        }
        if (!isClientBusy(error) || rt::now() > deadline) {
            std::rethrow_exception(error);
        }
        co_await rt::sleepFor(diagnosticBusyStep);
    }
}

rt::Awaitable<void> TunnelController::selectNode(std::string id, std::string configuration) {
    TunnelPlan plan = decodePlan(configuration);
    const Uuid owner = planOwner_;
    const Uuid lifecycle = lifecycle_;
    auto client = client_;
    CoreRequest request(Command::select, std::move(plan), std::nullopt, std::move(id));
    CoreReply reply = co_await client->request(std::move(request));
    // Two generations matter here: a start or stop replaces lifecycle_, while forgetPlan and
    // expirePlan replace only planOwner_. Either one makes the switch obsolete.
    if (owner != planOwner_ || lifecycle != lifecycle_) {
        throw rt::CancellationError{};
    }
    // Checked before accept, which would publish phase failed. A refused switch thus leaves the
    // published status and phase of the running tunnel untouched.
    if (reply.error) {
        throw MacError::system(*reply.error);
    }
    rt::throwIfCancelled();
    accept(reply);
}

rt::Awaitable<void> TunnelController::updateCatalogue(std::optional<std::string> configuration) {
    if (phase_ != TunnelPhase::connected && !isRecovering()) {
        co_return;
    }
    std::optional<TunnelPlan> plan;
    if (configuration) {
        plan = decodePlan(*configuration);
    }
    const Uuid lifecycle = lifecycle_;
    auto client = client_;
    CoreRequest request(Command::catalogue, std::move(plan));
    CoreReply reply = co_await client->request(std::move(request));
    // An update overtaken by a start or stop ends quietly, unlike selectNode, which reports the
    // same case as a cancellation.
    if (lifecycle != lifecycle_) {
        co_return;
    }
    if (reply.error) {
        throw MacError::system(*reply.error);
    }
    accept(reply);
}

rt::Awaitable<void> TunnelController::resume() {
    if (!isRecovering() || !runtime_.needsManualResume()) {
        co_return;
    }
    // An error reply goes through accept on this path, so it publishes phase failed before it
    // throws.
    co_await perform(CoreRequest(Command::resume));
}

rt::Awaitable<void> TunnelController::stopRecovery() {
    // Everything up to the disconnecting phase happens before the first await. Clearing the flag
    // ends a power loop, cancelling the wait wakes a start between tries, and the new generation
    // makes replies still on their way stale.
    resumeOnWake_ = false;
    retryWait_.cancel();
    retryWait_ = {};
    lifecycle_ = Uuid::random();
    polling_.cancel();
    polling_ = {};
    publishPhase(TunnelPhase::disconnecting);
    auto client = client_;
    std::exception_ptr error;
    try {
        co_await client->disconnect();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        publishPhase(TunnelPhase::failed);
        publishFailure(userText(error));
        std::rethrow_exception(error);
    }
    // Works on a copy of the last status, so fields not changed here keep their values. Each step
    // is published separately, and the phase stays disconnecting until the last one is out.
    RuntimeStatus status = runtime_;
    status.phase = RuntimePhase::stopped;
    publishRuntime(status);
    status.requiresManualResume = false;
    publishRuntime(status);
    status.tunEnabled = false;
    publishRuntime(status);
    status.systemProxyPort.reset();
    publishRuntime(std::move(status));
    publishPhase(TunnelPhase::disconnected);
}

void TunnelController::forgetPlan() {
    // A start or selectNode still waiting finds another owner and ends as cancelled, so it cannot
    // publish over the cleared state. lifecycle_ stays the same.
    planOwner_ = Uuid::random();
    resumeOnWake_ = false;
    attempt_.reset();
    publishRuntime(RuntimeStatus{});
    publishFailure(std::nullopt);
    publishPhase(TunnelPhase::disconnected);
}

void TunnelController::expirePlan() {
    // Neither the phase nor lifecycle_ changes, so a running tunnel and its polling carry on; only
    // work tied to the old owner is cancelled.
    planOwner_ = Uuid::random();
    resumeOnWake_ = false;
}

rt::Awaitable<void> TunnelController::power(Command command) {
    const TraceStep step = command == Command::wake ? TraceStep::wake : TraceStep::sleep;
    const std::int64_t began = uptimeOf(attempt_);
    // The flag lets a wake through after an earlier suspend even if the phase has since left
    // connected and connecting.
    if (phase_ != TunnelPhase::connected && phase_ != TunnelPhase::connecting && !resumeOnWake_) {
        if (attempt_) {
            attempt_->record(step, TraceOutcome::skipped);
        }
        co_return;
    }
    resumeOnWake_ = true;
    // A newer event overtakes an older one that is still retrying. If suspend holds revision 5 and
    // wake takes 6, suspend's next holds() is false and it returns without sending again.
    const std::int64_t revision = ++powerRevision_;
    const Uuid lifecycle = lifecycle_;
    const auto holds = [&] { return lifecycle == lifecycle_ && powerRevision_ == revision && resumeOnWake_; };
    auto client = client_;
    bool busyTraced = false;
    for (;;) {
        if (!holds()) {
            co_return;
        }
        std::exception_ptr error;
        try {
            CoreReply reply = co_await client->request(CoreRequest(command));
            if (!holds()) {
                co_return;
            }
            // Retried like the client's own busy error, before anything is accepted.
            if (carriesBusy(reply)) {
                throw MacError::system(std::string(busyCode));
            }
            accept(reply);
            if (attempt_) {
                attempt_->record(step, TraceOutcome::ok, began);
            }
            if (command == Command::wake) {
                // Cleared only after an accepted wake. After a suspend it stays set, so that the
                // matching wake is not skipped.
                resumeOnWake_ = false;
            }
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        // Errors other than busy end the attempt without being thrown. They are traced and
        // reported only if no start or stop has replaced the generation.
        if (!isClientBusy(error)) {
            if (lifecycle == lifecycle_) {
                if (attempt_) {
                    attempt_->failure(step, error, began);
                }
                reportStatus();
            }
            co_return;
        }
        // Only the first busy answer is traced; at one try every 100 ms the trace would otherwise
        // gain up to ten entries a second.
        if (!busyTraced && attempt_) {
            attempt_->record(step, TraceOutcome::retry, std::nullopt,
                             TraceCause{TraceDomain::generic, std::nullopt, TraceCause::known(busyCode)});
        }
        busyTraced = true;
        // There is no time limit. The loop ends with an answer, a failure other than busy, a lost
        // generation or a cancelled sleep.
        if (!co_await sleptFor(powerBusyStep)) {
            co_return;
        }
    }
}

// ---- start ----

rt::Awaitable<void> TunnelController::start(std::string configuration, bool tunEnabled, bool systemProxyEnabled,
                                            Uuid accountSession, std::shared_ptr<BeforeNetworkCapture> beforeCapture) {
    // Acceptance: nothing has changed when one of these throws.
    if (!tunEnabled && !systemProxyEnabled) {
        throw MacError::invalid(code::CONNECTION_MODE_DISABLED);
    }
    // No await lies between this check and the preparing phase below, so two starts on the main
    // executor cannot both get past it.
    if (isBusy(phase_) || phase_ == TunnelPhase::connected) {
        throw GuardError::busy();
    }
    TunnelPlan plan = decodePlan(configuration);
    plan.validate();

    // Taking over.
    attempt_ = AttemptTrace::current();
    // The start notes the plan's owner but replaces lifecycle_. It stays in charge only while both
    // values are unchanged.
    const Uuid owner = planOwner_;
    const Uuid generation = Uuid::random();
    lifecycle_ = generation;
    publishRuntime(RuntimeStatus{});
    publishPhase(TunnelPhase::preparing);
    publishFailure(std::nullopt);

    std::shared_ptr<PathMonitor> monitor;
    std::exception_ptr error;
    try {
        co_await startTries(std::move(plan), tunEnabled, systemProxyEnabled, accountSession, std::move(beforeCapture),
                            generation, owner, monitor);
    } catch (...) {
        error = std::current_exception();
    }
    if (monitor) {
        monitor->cancel();
    }
    if (!error) {
        co_return;
    }
    // A start that was overtaken must not mark the newer session as failed or close the client
    // under it, so it only rethrows.
    if (lifecycle_ == generation && planOwner_ == owner) {
        publishPhase(TunnelPhase::failed);
        publishFailure(userText(error));
        auto trace = AttemptTrace::current();
        const std::int64_t closing = uptimeOf(trace);
        auto client = client_;
        co_await client->close();
        if (trace) {
            trace->record(TraceStep::cleanup, TraceOutcome::ok, closing);
        }
    }
    std::rethrow_exception(error);
}

rt::Awaitable<void> TunnelController::startTries(TunnelPlan plan, bool tunEnabled, bool systemProxyEnabled,
                                                 Uuid accountSession,
                                                 std::shared_ptr<BeforeNetworkCapture> beforeCapture, Uuid generation,
                                                 Uuid owner, std::shared_ptr<PathMonitor>& monitor) {
    const auto trace = AttemptTrace::current();
    // ours asks only whether the start was overtaken; stillOurs also throws when the task itself
    // was cancelled.
    const auto ours = [this, generation, owner] { return lifecycle_ == generation && planOwner_ == owner; };
    const auto stillOurs = [&] {
        if (!ours()) {
            throw rt::CancellationError{};
        }
        rt::throwIfCancelled();
    };
    auto client = client_;

    // Launching the core.
    const std::filesystem::path core = dependencies_.bundle / coreExecutable;
    const std::int64_t launched = uptimeOf(trace);
    std::exception_ptr launchError;
    try {
        co_await client->launch(core, false, authorizationTimeout);
    } catch (...) {
        launchError = std::current_exception();
    }
    if (launchError) {
        if (trace) {
            trace->failure(TraceStep::launchHelper, launchError, launched);
        }
        std::rethrow_exception(launchError);
    }
    if (trace) {
        trace->record(TraceStep::launchHelper, TraceOutcome::ok, launched);
    }
    stillOurs();

    // The rule bundle, when the first line's route names one.
    std::optional<Bytes> rules;
    // Only the first candidate decides. With no candidates, or no geoVersion on the first, the
    // request goes out without rules.
    if (!plan.candidates.empty() && plan.candidates.front().profile.route.geoVersion) {
        const std::string version = *plan.candidates.front().profile.route.geoVersion;
        std::optional<std::filesystem::path> directory;
        if (dependencies_.storageDirectory) {
            directory = dependencies_.storageDirectory();
        }
        if (!directory) {
            throw GuardError::missingRules();
        }
        rules = readRuleBundle(GeoStorage::file(version, *directory), version);
    }

    // The one request, sent unchanged at every try.
    const std::optional<std::string> selectedProtocol = [&]() -> std::optional<std::string> {
        // Takes the first candidate with the selected id. Without a match the protocol stays
        // empty, which compares unequal to "http-connect" below and so leaves retries allowed.
        for (const auto& candidate : plan.candidates) {
            if (candidate.id == plan.selectedID) {
                return candidate.profile.peer.protocol;
            }
        }
        return std::nullopt;
    }();
    // The plan and rules are moved away here, so everything needed from the plan has to be read
    // above this line.
    CoreRequest request(Command::start, std::move(plan), std::move(rules), std::nullopt, tunEnabled,
                        systemProxyEnabled);
    request.accountSession = accountSession;
    rt::Duration delay = firstRetryDelay;

    // A satisfied path ends a wait at once, or lets the next try go without one.
    if (dependencies_.makePathMonitor) {
        monitor = dependencies_.makePathMonitor();
    }
    if (monitor) {
        std::weak_ptr<TunnelController> weak = weak_from_this();
        auto main = main_;
        monitor->start([weak, main, generation](const NetworkPath& path) {
            if (path.status != NetworkPath::Status::satisfied) {
                return;
            }
            // Reports may come on any thread, so the callback touches no controller state itself
            // and posts to main. The generation check keeps a late report from cutting short a
            // newer start's wait.
            boost::asio::post(main, [weak, generation] {
                auto controller = weak.lock();
                if (!controller || controller->lifecycle_ != generation) {
                    return;
                }
                ++controller->startupPathRevision_;
                controller->retryWait_.cancel();
            });
        });
    }
    // post does not run its handler inline, so a report made during monitor->start is counted
    // after this mark and can spare the first wait.
    std::int64_t mark = startupPathRevision_;

    for (;;) {
        stillOurs();
        // Any try may be the one the core accepts, so this precedes each request, not just the
        // first.
        if (beforeCapture) {
            beforeCapture->freeze();
        }
        CoreReply reply = co_await client->request(request);
        if (!ours()) {
            throw rt::CancellationError{};
        }
        if (!reply.error || !isRetryableStartCode(*reply.error)) {
            stillOurs();
            // Final errors come this way too: accept publishes and throws them, so polling begins
            // only after a reply without an error.
            accept(reply);
            startPolling();
            co_return;
        }
        const std::string code = *reply.error;
        if (selectedProtocol == "http-connect") {
            throw MacError::system(code);
        }
        if (trace) {
            trace->failure(TraceStep::ipcRequest, MacError::system(code), trace->uptimeMs());
            trace->record(TraceStep::retry, TraceOutcome::retry);
        }
        // A retryable failure bypasses accept, which would show phase failed. The receiver gets
        // the reply's status, while runtime_ keeps its value.
        if (onStatus) {
            onStatus(reply.status);
        }
        publishPhase(TunnelPhase::connecting);
        // If the revision moved during the request, from 3 to 4 say, the network has come back
        // since the mark and the next try goes at once.
        if (startupPathRevision_ == mark) {
            const std::int64_t waited = uptimeOf(trace);
            retryWait_ = rt::spawnIsolated(main_, sleepTask(delay));
            // A copy of the handle, because stopRecovery may empty retryWait_ while this start is
            // still waiting on the task.
            const rt::Task<void> wait = retryWait_;
            {
                // The wait is a task of its own, so cancelling the start has to be passed on to
                // it; otherwise the start would sit out the delay, up to 30 s.
                rt::CancellationHandler onCancel([wait] { wait.cancel(); });
                co_await wait.wait();
            }
            const bool goesOn = !rt::isCancelled() && ours();
            if (trace) {
                trace->record(TraceStep::retry, goesOn ? TraceOutcome::retry : TraceOutcome::cancelled, waited);
            }
            // After a takeover retryWait_ may belong to a newer start and must not be cleared
            // here.
            if (lifecycle_ == generation) {
                retryWait_ = {};
            }
        }
        // The delays run 1, 2, 4, 8, 16, 30, 30 s. A wait that was skipped or cut short doubles
        // the next one as well.
        delay = std::min<rt::Duration>(delay * 2, longestRetryDelay);
        if (lifecycle_ == generation) {
            // Reports up to now are used up, so only a later one can spare the next wait.
            mark = startupPathRevision_;
        }
    }
}

#pragma GCC diagnostic pop

}  // namespace tovek
