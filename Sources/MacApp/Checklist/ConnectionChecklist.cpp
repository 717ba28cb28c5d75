/*
 * Runs nine checks in a fixed order, from competing network takeovers to a real request through
 * the line, and publishes a row for each. start freezes a scope of session, account, node, modes
 * and network and spawns the run; a check reports failure by throwing a finding, which ends the
 * run and marks the rest as not executed. After a successful line check the guard found there is
 * kept as live, and observe and the path monitor compare it with the present to declare old
 * results stale. All state is changed on the main executor, so it has no locks, but every wait may
 * let it change, which is why scope and cancellation are tested again afterwards.
 */
#include "MacApp/Checklist/ConnectionChecklist.hpp"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"
#include "Platform/Runtime/Blocking.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

using Command = CoreRequest::Command;

// Indexed by the numeric value of MacCheck, so the order must follow the enum.
constexpr std::array<std::string_view, macCheckCount> titles{
    "其他网络接管", "账号与客户端",    "模式与所选线路", "本机网络",           "授权与特权 Core",
    "当前守护线路", "utun 与系统代理", "路由与 DNS",     "应用请求与线路回包",
};
// Indexed by CheckCause. name writes these words into the text summary as failure codes and
// causeOfName maps them back, so both the order and the spelling matter.
constexpr std::array<std::string_view, 17> causeNames{
    "sessionUnavailable",  "nodeUnavailable",  "modesDisabled",
    "noPhysicalPath",      "helperMissing",    "busy",
    "coreTimeout",         "lineTimeout",      "missingCoreIdentity",
    "activeGuardMismatch", "utunMissing",      "proxyMismatch",
    "routeMismatch",       "resolverMismatch", "lookupFailed",
    "responseUnverified",  "requestFailed",
};

// Stands for "no physical interface": the fingerprint falls back to it on an exception, and
// checkNetwork compares the scope with it.
constexpr std::string_view noPhysicalNetwork = "unavailable/unavailable";
constexpr std::string_view genericRepair = "检查当前授权、网络与守护状态后复查。";

// Without a cause, the row ends up with no failure code in the summary.
CheckFinding finding(std::string_view state, std::string_view detail, std::string_view repair,
                     std::optional<CheckCause> cause = std::nullopt) {
    return {std::string(state), std::string(detail), std::string(repair), cause};
}

// The file type is tested as well, because access with X_OK also succeeds for a directory that may
// be searched. stat follows symbolic links, so a link to a program counts.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view modeWord(RoutingMode mode) { return mode == RoutingMode::global ? "全局守护" : "智能分流"; }

// The mirror's outcome as one line of check 6's detail; nothing without a status.
std::string mirrorLine(const std::optional<DesktopMirrorStatus>& status) {
    if (!status) return {};
    if (status->state == "mirrored") return "\n桌面代理设置已同步到当前用户的 GNOME 设置。";
    // The status gives its reason if it has one, otherwise its bare state. The mirror never
    // decides the check, it only adds to the detail.
    return "\n桌面代理设置未同步（" + status->reason.value_or(status->state) + "），由系统代理存储决定。";
}

}  // namespace

// ---- Vocabulary ----

const std::vector<MacCheck>& allChecks() {
    // The order in which the run performs the checks. recordFailure and logSummary walk it too.
    static const std::vector<MacCheck> checks{MacCheck::coexistence, MacCheck::account, MacCheck::selection,
                                              MacCheck::network,     MacCheck::core,    MacCheck::line,
                                              MacCheck::capture,     MacCheck::routing, MacCheck::request};
    return checks;
}

// Indexes without a bounds check, so the value must be one of the nine enumerators.
std::string_view title(MacCheck check) noexcept { return titles[static_cast<std::size_t>(check)]; }

std::optional<MacCheck> checkOfTitle(std::string_view text) {
    for (MacCheck check : allChecks())
        if (title(check) == text) return check;
    return std::nullopt;
}

std::string_view name(CheckCause cause) noexcept { return causeNames[static_cast<std::size_t>(cause)]; }

// Only an exact match counts; anything else gives nullopt.
std::optional<CheckCause> causeOfName(std::string_view text) {
    for (std::size_t i = 0; i < causeNames.size(); ++i)
        if (causeNames[i] == text) return static_cast<CheckCause>(i);
    return std::nullopt;
}

// Everything whose change makes a result meaningless. Scopes are compared as a whole, so one
// differing field, such as a new node or another Wi-Fi network, is enough to end a run or make its
// rows stale.
CheckScope CheckScope::of(const GuardStore& store, std::string physical) {
    CheckScope scope;
    scope.session = store.sessionEpoch();
    scope.owner = store.processAccountKey();
    scope.node = store.diagnosticNode();
    // Before the bootstrap has loaded, the revision keeps its default, so its later arrival can
    // also change the scope.
    if (store.bootstrap()) scope.subscriptionRevision = store.bootstrap()->subscription.profileRevision;
    scope.mode = store.mode();
    scope.tun = store.tunEnabled();
    scope.proxy = store.systemProxyEnabled();
    scope.physical = std::move(physical);
    return scope;
}

ChecklistSystem ChecklistSystem::machine(rt::any_io_executor main, rt::any_io_executor io) {
    ChecklistSystem system;
    system.time = rt::SystemTimeSource::shared();
    // start, observe and the checks all take fingerprints. Turning an exception into the marker
    // value keeps them from throwing, and check 3 then reports the missing network as a finding.
    system.fingerprint = [] {
        try {
            return PhysicalNetworkFingerprint::current();
        } catch (const std::exception&) {
            return std::string(noPhysicalNetwork);
        }
    };
    system.proxySettings = []() -> std::shared_ptr<const ProxySettings> { return DesktopProxySettings::current(); };
    system.mirrorStatus = [] { return SystemProxyPreferences::readMirrorStatus(std::string(layout::proxySettings)); };
    system.runner = std::make_shared<SystemCommands>();
    // Returns 0 for a name the system does not know, which checkCapture reads as a missing
    // interface.
    system.interfaceIndex = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    system.sample = [](PublicResolvers resolvers, std::shared_ptr<const ProxySettings> settings) {
        return NetworkCoexistence::sample(std::move(resolvers), std::move(settings));
    };
    // The probe's session runs on the io threads, as everywhere else; the run awaits it from the main executor.
    system.fetch = [io](DiagnosticResolver target, std::optional<int> expectedProxy,
                        std::shared_ptr<const ProxySettings> settings) -> rt::Awaitable<DiagnosticResponse> {
        auto probe = rt::spawnIsolated(io, [target, expectedProxy, settings]() -> rt::Awaitable<DiagnosticResponse> {
            // fetch gets a bare pointer; the shared pointer captured by this closure keeps the
            // settings alive for it.
            co_return co_await DiagnosticResponse::fetch(target, expectedProxy, settings.get());
        });
        co_return co_await probe.value();
    };
    // With the error code, an unreadable link gives an empty path instead of an exception. Check 4
    // then looks for the core executable under whatever bundle results.
    std::error_code error;
    system.bundle = bundleOfProgram(std::filesystem::read_symlink("/proc/self/exe", error));
    // A factory rather than one monitor, because each run cancels the old monitor and starts a new
    // one.
    system.makePathMonitor = [main] {
        return std::make_shared<PhysicalPathMonitor>(main, PhysicalNetworkFingerprint::pathDigest);
    };
    return system;
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into the run's frames, which hold whole core replies
// and findings, to pair its recycling operator new with the frame's sized delete and call them mismatched; they
// are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- The checklist and its lifecycle ----

// What one run keeps for itself.
struct ConnectionChecklist::RunState {
    // The scope at the start of the run. It is never updated, so every later comparison is against
    // the same moment.
    CheckScope context;
    // The same id as checkID_. It accompanies the run's requests to the core, including the end
    // request sent after a failure.
    Uuid id;
    std::shared_ptr<TunnelController> tunnel;
    // Set by checkCore and also used by checkLine: both waits share one limit, so time spent on
    // the first is missing from the second.
    rt::Instant deadline;
    // The latest status reply. checkCore fetches the first, checkLine replaces it while it waits,
    // and checkCapture reads the interface name from it.
    CoreReply status;
    std::int32_t pid = 0;
    // Set when checkLine succeeds. The later checks dereference it without a test, so they must
    // not run before that.
    std::optional<DiagnosticGuard> guard;
    std::string utun;
    // True between the begin reply and the end reply. If the run fails in between, run sends the
    // end request itself.
    bool sessionOpen = false;
};

std::shared_ptr<ConnectionChecklist> ConnectionChecklist::make(rt::any_io_executor main, ChecklistSystem system) {
    // Objects must be owned by a shared pointer, since start calls shared_from_this and the path
    // monitor takes a weak reference.
    return std::shared_ptr<ConnectionChecklist>(new ConnectionChecklist(std::move(main), std::move(system)));
}

ConnectionChecklist::ConnectionChecklist(rt::any_io_executor main, ChecklistSystem system)
    : main_(std::move(main)), system_(std::move(system)) {
    stepStarted_ = uptimeMs();
}

std::int64_t ConnectionChecklist::uptimeMs() const {
    // Monotonic time, so setting the wall clock does not distort the durations.
    const auto now = system_.time->now(rt::ClockKind::monotonic).sinceOrigin;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

CheckScope ConnectionChecklist::scopeOf(const GuardStore& store) const {
    return CheckScope::of(store, system_.fingerprint());
}

// The row is stored before observers are told, so they read the new value. The other setters below
// keep the same order.
void ConnectionChecklist::setRow(MacCheck check, CheckFinding finding) {
    rows_[check] = std::move(finding);
    observers_.notify(Property::rows);
}
void ConnectionChecklist::setRows(std::map<MacCheck, CheckFinding> rows) {
    rows_ = std::move(rows);
    observers_.notify(Property::rows);
}
void ConnectionChecklist::setSummary(std::string summary) {
    summary_ = std::move(summary);
    observers_.notify(Property::summary);
}
void ConnectionChecklist::setRunning(bool running) {
    running_ = running;
    observers_.notify(Property::running);
}

void ConnectionChecklist::cancel() {
    // Only asks for the end. running_ stays true until run has recorded the cancellation, so start
    // refuses a new check until then.
    if (!running_) return;
    setSummary(std::string(cancellingSummary));
    task_.cancel();
}

void ConnectionChecklist::start(std::shared_ptr<GuardStore> store) {
    if (running_) return;
    // One copy goes to scope_ for observe and one to the task for the checks. Both come from a
    // single reading and so agree.
    CheckScope context = scopeOf(*store);
    scope_ = context;
    // The traces of the previous run are cleared first; a leftover guard or stale mark would
    // affect this one.
    live_.reset();
    stale_ = false;
    setRows({});
    setSummary({});
    setRunning(true);
    checkID_ = Uuid::random();
    durations_.clear();
    failedCheck_.reset();
    failureCode_.reset();
    coexistence_.reset();
    sampledOwner_.reset();
    completedPhase_.reset();
    beforeCapture_.reset();
    current_ = MacCheck::coexistence;
    // Watched from before the first check. Until checkLine sets live_, a changed path is noticed
    // through the scope comparisons instead.
    monitorPath();
    // The task holds the checklist until its end steps are done.
    task_ = rt::spawnIsolated(
        main_,
        [self = shared_from_this(), store = std::move(store), context = std::move(context)]() -> rt::Awaitable<void> {
            co_await self->run(store, context);
        });
}

void ConnectionChecklist::observe(const GuardStore& store) {
    // Nothing has been checked yet, or the results are already declared stale. Staleness lasts
    // until the next start.
    if (!scope_ || stale_) return;
    const bool same = *scope_ == scopeOf(store);
    const auto& tunnel = *store.tunnel();
    // With a live guard and no run in progress, the tunnel must still be connected and its guard
    // equal to the recorded one. During a run the checks make these comparisons themselves.
    if (!running_ && live_) {
        if (tunnel.phase() != TunnelPhase::connected) return invalidate();
        const auto guard = DiagnosticGuard::from(tunnel.runtime());
        if (!guard || *guard != *live_) return invalidate();
    }
    // Applies during a run as well: a changed scope cancels it and leaves the screen stale.
    if (!same) return invalidate();
    // Covers runs without a live guard. A check that stopped at "not connected" becomes stale once
    // the tunnel leaves the phase it had at the end.
    if (!running_ && completedPhase_ && *completedPhase_ != tunnel.phase()) return invalidate();
    if (!running_ && live_) {
        // Settings changed from outside do not show in the scope, so the proxy choice is read from
        // the system again. Anything but a match, even an unverified choice, makes the result
        // stale.
        const auto settings = system_.proxySettings();
        const auto port = live_->proxyPort ? std::optional<int>(static_cast<int>(*live_->proxyPort)) : std::nullopt;
        const auto agreement = DiagnosticNetwork::proxyAgreement(system_.host.publicResolvers, port, settings.get());
        if (agreement != DiagnosticNetwork::ProxyAgreement::matches) return invalidate();
        // The resolver belongs to the guard only in TUN mode. With the system proxy alone, any DNS
        // setup is acceptable.
        if (live_->tun && !DiagnosticNetwork::resolverMatches(expectedDNS(*scope_), system_.resolvConf)) {
            return invalidate();
        }
    }
}

void ConnectionChecklist::invalidate() {
    // Set before the task is cancelled and the rows are cleared: recordFailure then writes
    // nothing, and run clears the rows once more at its end.
    stale_ = true;
    task_.cancel();
    live_.reset();
    setRows({});
    setSummary(std::string(staleSummary));
}

void ConnectionChecklist::leave() {
    // A fresh id makes path callbacks already posted to the main executor drop out when they
    // arrive.
    pathMonitorID_ = Uuid::random();
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_.reset();
    // A running check is only cancelled and writes its own end state. A finished one is made stale
    // at once, so its rows do not survive leaving the screen.
    if (running_) {
        setSummary(std::string(cancellingSummary));
        task_.cancel();
        return;
    }
    if (scope_) invalidate();
}

void ConnectionChecklist::monitorPath() {
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_ = system_.makePathMonitor ? system_.makePathMonitor() : nullptr;
    pathMonitorID_ = Uuid::random();
    // The monitor's first report describes the existing path, so it only serves as the baseline.
    // Later reports count as changes.
    receivedInitialPath_ = false;
    if (!pathMonitor_) return;
    // The checklist owns the monitor, so the callback holds it weakly to avoid a cycle. The work
    // is posted to the main executor, where the state may be touched.
    pathMonitor_->start([weak = weak_from_this(), id = pathMonitorID_, main = main_](const NetworkPath&) {
        boost::asio::post(main, [weak, id] {
            auto self = weak.lock();
            // Reports from a monitor that has since been replaced or stopped carry an old id and
            // are ignored.
            if (!self || self->pathMonitorID_ != id) return;
            if (self->receivedInitialPath_ && self->live_) self->invalidate();
            self->receivedInitialPath_ = true;
        });
    });
}

void ConnectionChecklist::stopPathWatch() {
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_.reset();
    pathMonitorID_ = Uuid::random();
}

void ConnectionChecklist::step(MacCheck check) {
    // Tested before current_ moves on, so a cancellation between two checks is recorded under the
    // one just finished and the next remains not executed.
    rt::throwIfCancelled();
    current_ = check;
    stepStarted_ = uptimeMs();
    setRow(check, finding("检查中", "", ""));
}

void ConnectionChecklist::pass(std::string detail) {
    // Clamped at zero. A check started at 1200 ms and passed at 1450 ms is stored as 250.
    durations_[current_] = std::max<std::int64_t>(0, uptimeMs() - stepStarted_);
    setRow(current_, CheckFinding{"通过", std::move(detail), "", std::nullopt});
}

// ---- Check 0 ----

rt::Awaitable<CaptureOwnership> ConnectionChecklist::owner(GuardStore& store, RunState& run) {
    const auto& tunnel = *run.tunnel;
    // Only when tunnel, runtime and store all say that nothing is active or being prepared is the
    // answer idle, without asking the core.
    if (tunnel.phase() == TunnelPhase::disconnected && !store.connectionPreparing() &&
        tunnel.runtime().phase == RuntimePhase::stopped) {
        co_return CaptureOwnership::idle();
    }
    std::optional<CoreReply> reply;
    try {
        // A failed request counts as no reply and is left to CaptureOwnership to judge. This also
        // swallows a cancellation, so inspectNetwork calls holds afterwards.
        reply = co_await run.tunnel->diagnosticReply(Command::status, run.id, std::nullopt, std::nullopt);
    } catch (...) {
    }
    co_return CaptureOwnership::of(reply ? &*reply : nullptr, store.sessionEpoch());
}

void ConnectionChecklist::showCoexistence(NetworkCoexistence value) {
    std::string before;
    if (beforeCapture_) before = "\n最近一次连接启动前：" + beforeCapture_->pathDetails();
    // The row is built before value is moved into coexistence_, because it reads from it.
    CheckFinding row{value.status(), value.details() + before, value.advice(), std::nullopt};
    coexistence_ = std::move(value);
    setRow(MacCheck::coexistence, std::move(row));
}

rt::Awaitable<void> ConnectionChecklist::inspectNetwork(GuardStore& store, RunState& run) {
    const std::int64_t started = uptimeMs();
    // Ends the inspection if the run was cancelled or the scope has changed. A changed scope is
    // treated as a cancellation, not as a failed check.
    const auto holds = [&] {
        rt::throwIfCancelled();
        if (scopeOf(store) != run.context) throw rt::CancellationError{};
    };
    // Ownership is read before and after the sample. Only if both agree can the sample be
    // attributed to one owner.
    const CaptureOwnership first = co_await owner(store, run);
    const NetworkCoexistence::Sample sample =
        co_await system_.sample(system_.host.publicResolvers, system_.proxySettings());
    const CaptureOwnership second = co_await owner(store, run);
    holds();
    if (const auto* evidence = store.beforeCaptureEvidence()) {
        beforeCapture_ = *evidence;
    } else {
        beforeCapture_.reset();
    }
    // Two different owners mean that the capture changed hands during sampling, so unknown is
    // kept. checkLine compares this with the owner it finds and samples again if they differ.
    sampledOwner_ = first == second ? second : CaptureOwnership::unknown();
    NetworkCoexistence value = sample.attributed(first, second);
    // Shown already before the slower line evidence is gathered, so the user sees the sample
    // early.
    showCoexistence(value);
    SelectedLineEvidence evidence = value.line;
    // Line evidence needs a chosen node, an account and a steady owner. Otherwise the evidence
    // from the sample stands.
    if (run.context.node && run.context.owner && first == second) {
        if (second.kind() == CaptureOwnership::Case::idle) {
            evidence = co_await store.probeIdleSelection(*run.context.node);
        } else if (second.kind() == CaptureOwnership::Case::live && store.activeProcessAccount() == run.context.owner) {
            try {
                const CoreReply reply = co_await run.tunnel->diagnosticReply(Command::status, run.id, run.context.node,
                                                                             run.context.session);
                // The evidence is taken only if this reply still names the same owner and the
                // chosen node as active. Otherwise it would describe another line.
                if (CaptureOwnership::of(&reply, run.context.session) == second &&
                    reply.status.activeID == run.context.node) {
                    evidence = reply.selectedLineEvidence.value_or(SelectedLineEvidence::unchecked);
                }
            } catch (...) {
                // The evidence of the sample stays.
            }
        }
    }
    holds();
    // The probe takes time as well, so ownership is read a third time. If it has moved, the new
    // evidence is dropped and the sample is attributed anew with an unknown end.
    const CaptureOwnership third = co_await owner(store, run);
    if (third == second) {
        value.line = evidence;
    } else {
        sampledOwner_ = CaptureOwnership::unknown();
        value = sample.attributed(first, CaptureOwnership::unknown());
    }
    holds();
    showCoexistence(std::move(value));
    // The duration is stored here rather than through pass, because the row carries the verdict of
    // the sample. That verdict, good or bad, does not stop the run.
    durations_[MacCheck::coexistence] = std::max<std::int64_t>(0, uptimeMs() - started);
}

// ---- The run ----

rt::Awaitable<void> ConnectionChecklist::run(std::shared_ptr<GuardStore> store, CheckScope context) {
    RunState state{.context = std::move(context), .id = checkID_, .tunnel = store->tunnel()};
    // C++ does not allow co_await inside a catch block, so the exception is kept and handled after
    // it.
    std::exception_ptr failure;
    try {
        co_await checks(*store, state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordFailure(failure, rt::isCancelled());
        // A failed run has no confirmed guard, so observe and the path watch have nothing to
        // compare.
        live_.reset();
        stopPathWatch();
        if (state.sessionOpen) {
            // The run's own task may be cancelled; the closing request goes out in a task of its own.
            auto closing = rt::spawnIsolated(
                main_, state.tunnel->diagnosticReply(Command::endDiagnostic, state.id, std::nullopt, std::nullopt));
            co_await closing.wait();
        }
    }
    const auto receipt = store->diagnosticReceipt();
    // A failed run also leaves a report, but a stale, cancelled or outdated one does not. An
    // unconfirmed receipt blocks it too, so its draft is not replaced.
    if (!stale_ && !rt::isCancelled() && scopeOf(*store) == state.context &&
        !(receipt && receipt->state == DiagnosticReceipt::State::unconfirmed)) {
        co_await store->generateDiagnostics(logSummary());
    }
    // The run may have become stale while the report was generated, and rows set after the
    // invalidation must not remain.
    if (stale_) setRows({});
    // The baseline for observe, set before running_ falls because observe reads it only when no
    // run is active.
    completedPhase_ = state.tunnel->phase();
    // Cleared before observers hear of the end: one that reacts by calling start would otherwise
    // have its new task overwritten.
    task_ = {};
    setRunning(false);
}

void ConnectionChecklist::recordFailure(std::exception_ptr error, bool cancelled) {
    // The rows were already cleared by invalidate and must not come back.
    if (stale_) return;
    CheckFinding row;
    // Serves as a mark that a check threw its own finding, as opposed to some other error.
    const CheckFinding* thrown = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const CheckFinding& value) {
        thrown = &value;
        row = value;
    } catch (...) {
    }
    // Cancellation wins over any finding or error, since the failure may merely be a result of the
    // cancelled task.
    if (cancelled || rt::isCancellation(error)) {
        row = finding("已取消", "本轮检查已中止。", "可重新开始检查。");
    } else if (!thrown) {
        row = CheckFinding{"未验证", userText(error), std::string(genericRepair), std::nullopt};
    }
    durations_[current_] = std::max<std::int64_t>(0, uptimeMs() - stepStarted_);
    failedCheck_ = current_;
    // The code is the name of the cause if there is one, nothing for a finding without a cause,
    // and the classified error otherwise. A checkCore timeout gives "coreTimeout".
    if (row.cause) {
        failureCode_ = std::string(name(*row.cause));
    } else if (thrown) {
        failureCode_.reset();
    } else {
        failureCode_ = TraceCause::classify(error).cause.summary();
    }
    // Read before the row is moved away below.
    const bool wasCancelled = row.state == "已取消";
    // Written straight into the map so that observers are notified once, after the skipped rows
    // are filled in as well.
    rows_[current_] = std::move(row);
    const std::string skipped = "需先完成「" + std::string(title(current_)) + "」。";
    for (MacCheck check : allChecks()) {
        // Only checks without a row are filled. If check 4 fails, 0 to 3 keep their results and 5
        // to 8 are marked as not executed.
        if (!rows_.contains(check)) rows_[check] = CheckFinding{"未执行", skipped, "", std::nullopt};
    }
    observers_.notify(Property::rows);
    setSummary(wasCancelled ? "检查已取消。" : "检查停在「" + std::string(title(current_)) + "」。");
}

// The order is a dependency chain: the core check yields the status and process id, the line check
// the guard, the capture check the interface name, and the last two use them all. A throw from any
// check skips the rest.
rt::Awaitable<void> ConnectionChecklist::checks(GuardStore& store, RunState& run) {
    step(MacCheck::coexistence);
    co_await inspectNetwork(store, run);
    step(MacCheck::account);
    checkAccount(store, run.context);
    step(MacCheck::selection);
    checkSelection(store, run.context);
    step(MacCheck::network);
    checkNetwork(run.context);
    step(MacCheck::core);
    co_await checkCore(store, run);
    step(MacCheck::line);
    co_await checkLine(store, run);
    step(MacCheck::capture);
    checkCapture(run);
    step(MacCheck::routing);
    co_await checkRouting(run);
    step(MacCheck::request);
    co_await checkRequest(store, run);
}

// ---- Checks 1 to 4 ----

void ConnectionChecklist::checkAccount(GuardStore& store, const CheckScope& context) {
    // Tested before the missing login, because during restoring the account may merely not be
    // there yet, and the advice is then to wait rather than to sign in.
    if (store.restoringSession()) {
        throw finding("等待账号恢复", "客户端正在恢复本机登录会话。", "等待账号同步完成后点「重新检查」。");
    }
    if (!context.owner || !store.api()) {
        throw finding("未就绪", "当前 GUI 没有可用的登录会话。", "请登录并同步订阅，再回到此页复查。",
                      CheckCause::sessionUnavailable);
    }
    pass("GUI 已载入当前账号的会话和订阅资料。");
}

void ConnectionChecklist::checkSelection(GuardStore& store, const CheckScope& context) {
    // The scope's node is empty if the selection is not in the usable subscription. Every later
    // comparison with the core needs it.
    if (!context.node) {
        throw finding("未就绪", "所选线路不在当前可用订阅中。", "刷新订阅，再手动选择一条可连接的线路。",
                      CheckCause::nodeUnavailable);
    }
    if (!context.tun && !context.proxy) {
        throw finding("未就绪", "两种接管方式均已关闭。",
                      "回到「连接」页，开启「TUN 模式」或「系统代理模式」，再返回复查。", CheckCause::modesDisabled);
    }
    // The neutral wording remains if neither a temporary connection nor a selected line can supply
    // a name.
    std::string line = "当前线路";
    if (store.temporaryIsConnected()) {
        line = "临时 IP";
    } else if (const auto selected = store.selected()) {
        line = selected->name;
    }
    pass("所选线路「" + line + "」，分流方式「" + std::string(modeWord(context.mode)) + "」。");
}

void ConnectionChecklist::checkNetwork(const CheckScope& context) {
    // Uses the fingerprint frozen in the scope and takes no new reading, so it judges the network
    // the run began with.
    if (context.physical == noPhysicalNetwork) {
        throw finding("未验证", "系统没有返回可识别的物理默认接口。",
                      "连接 Wi-Fi 或以太网，检查其他 VPN 是否占用默认路由。", CheckCause::noPhysicalPath);
    }
    pass("系统报告了本机物理网络接口。");
}

rt::Awaitable<void> ConnectionChecklist::checkCore(GuardStore& store, RunState& run) {
    if (!isExecutableFile(system_.bundle / TunnelController::coreExecutable)) {
        throw finding("失败", "应用包内缺少可执行的 TovekCore。",
                      "从「应用程序」打开完整的托维客户端，必要时重新安装。", CheckCause::helperMissing);
    }
    // The limit starts here, after the file test, and holds for this wait and the one in
    // checkLine.
    run.deadline = system_.time->now(rt::ClockKind::monotonic) + readinessDeadline;
    // While the store prepares a connection, the tunnel may still show disconnected or failed from
    // before. Those phases count as waiting only then, otherwise they fall to the switch below.
    const auto pending = [&] {
        const TunnelPhase phase = run.tunnel->phase();
        return phase == TunnelPhase::preparing ||
               (store.connectionPreparing() && (phase == TunnelPhase::disconnected || phase == TunnelPhase::failed));
    };
    while (pending()) {
        if (system_.time->now(rt::ClockKind::monotonic) >= run.deadline) {
            throw finding("超时", "正在进行的连接尚未取得 Core 状态。", "完成已有授权请求后复查。",
                          CheckCause::coreTimeout);
        }
        co_await rt::sleepFor(corePoll);
        // The user may have changed the line or account during the sleep, and the run would then
        // wait for the wrong connection.
        if (scopeOf(store) != run.context) throw rt::CancellationError{};
    }
    // Only connecting and connected go on. Disconnecting gets its own advice, and everything else
    // means that no guard is available to check, which is reported without a cause.
    switch (run.tunnel->phase()) {
        case TunnelPhase::disconnecting:
            throw finding("待复查", "正在释放上一条守护连接。", "等待断开完成后重新检查。", CheckCause::busy);
        case TunnelPhase::connecting:
        case TunnelPhase::connected:
            break;
        default:
            throw finding("未连接", "已检查当前系统网络。此刻没有可供核验的活动守护。",
                          "如需检查接管后的应用回包，请在连接页开启守护后复查。");
    }
    run.status = co_await run.tunnel->diagnosticReply(Command::status, run.id, std::nullopt, std::nullopt);
    // A missing id or one below 2 is rejected. Later replies must carry the id stored here, which
    // shows that the same process is still answering.
    if (!run.status.coreProcessID || *run.status.coreProcessID < 2) {
        throw finding("未验证", "Core 没有返回当前进程身份。", "重新启动完整客户端后复查。",
                      CheckCause::missingCoreIdentity);
    }
    run.pid = *run.status.coreProcessID;
    pass("已复用特权 Core；当前 UID 0 对端已通过本机 IPC 身份校验并回复。");
}

// ---- Checks 5 to 7 ----

std::vector<std::string> ConnectionChecklist::expectedDNS(const CheckScope& context) const {
    // Global mode expects one fixed resolver, the other mode the addresses of the network lease.
    // The routes and the resolver file are both compared with this list.
    if (context.mode == RoutingMode::global) return {DiagnosticResolver(DiagnosticResolver::cloudflare).rawValue()};
    return NetworkLease::dns();
}

rt::Awaitable<bool> ConnectionChecklist::routesMatch(std::string utun, std::vector<std::string> dns) const {
    // Not cancelled with the run: the tools are awaited to their end.
    auto routes = rt::spawnIsolated(main_,
                                    [runner = system_.runner, resolvers = system_.host.publicResolvers,
                                     utun = std::move(utun), dns = std::move(dns)]() -> rt::Awaitable<bool> {
                                        co_return co_await rt::runBlocking([&](const rt::CancelFlag& flag) {
                                            // Runs external tools and blocks, so it is moved off
                                            // the main executor.
                                            return DiagnosticNetwork::routesMatch(resolvers, utun, dns, *runner, flag);
                                        });
                                    });
    co_return co_await routes.value();
}

rt::Awaitable<void> ConnectionChecklist::checkLine(GuardStore& store, RunState& run) {
    // Starts with the reply fetched by checkCore and asks again only while the line is still
    // coming up.
    for (;;) {
        const CoreReply& reply = run.status;
        if (reply.error) {
            throw CheckFinding{"失败", MacError::system(*reply.error).errorDescription(),
                               "核对节点凭据、订阅和网络权限，再重新连接。", std::nullopt};
        }
        const RuntimePhase phase = reply.status.phase;
        // Stopped counts as coming up only while the store is preparing a connection. Without that
        // it is a failure below.
        if (phase == RuntimePhase::starting || (phase == RuntimePhase::stopped && store.connectionPreparing())) {
            rt::throwIfCancelled();
            if (scopeOf(store) != run.context) throw rt::CancellationError{};
            // Tested before the sleep, so the last reply is still judged on its phase even if it
            // came in after the limit.
            if (system_.time->now(rt::ClockKind::monotonic) >= run.deadline) {
                throw finding("超时", "Core 已授权，但所选线路未在启动时限内就绪。",
                              "检查线路的域名解析和节点可用性，刷新订阅后重试。", CheckCause::lineTimeout);
            }
            co_await rt::sleepFor(linePoll);
            run.status = co_await run.tunnel->diagnosticReply(Command::status, run.id, std::nullopt, std::nullopt);
            continue;
        }
        // Waiting is not worthwhile here: the line had been lost or never existed. Remaining
        // phases leave the loop and are judged by the guard comparison.
        if (phase == RuntimePhase::recovering || phase == RuntimePhase::stopped) {
            const auto& last = reply.status.lastFailure;
            throw CheckFinding{"未就绪", last ? "线路正在恢复（" + *last + "）。" : "Core 尚未建立可用线路。",
                               "等待当前线路恢复，或在节点页选择可用线路后复查。", std::nullopt};
        }
        break;
    }
    const CoreReply& reply = run.status;
    const auto guard = DiagnosticGuard::from(reply.status);
    const std::string mode = run.context.mode == RoutingMode::global ? "global" : "rules";
    // Node, mode, session and account must all agree between core and interface. A working line
    // that belongs to another account or node would make the later checks prove the wrong thing.
    if (!guard || reply.accountSession != run.context.session || !store.activeProcessAccount() ||
        store.activeProcessAccount() != run.context.owner || std::optional(guard->node) != run.context.node ||
        guard->mode != mode) {
        throw finding("未验证", "Core 的当前账号归属、实际线路或分流模式与界面选择不一致。",
                      "停止守护，确认所选账号、线路和模式，再重新检查。", CheckCause::activeGuardMismatch);
    }
    const CaptureOwnership owner = CaptureOwnership::of(&reply, run.context.session);
    // The connection may have come up after check 0, for example idle then and live now. The
    // network is sampled again so that row 0 describes the present owner.
    if (!sampledOwner_ || *sampledOwner_ != owner) {
        const std::int64_t started = stepStarted_;
        co_await inspectNetwork(store, run);
        current_ = MacCheck::line;
        stepStarted_ = started;
    }
    run.guard = guard;
    // From here on a path change invalidates the results, and after the run observe compares with
    // this guard.
    live_ = guard;
    pass("Core 当前连接代次、活动线路、GUI 账号归属及分流模式一致。");
}

void ConnectionChecklist::checkCapture(RunState& run) {
    const auto& name = run.status.utunName;
    // The name must come from the core, begin with "utun" and exist in the system's interface
    // table. The core's word alone is not enough.
    if (!name || !name->starts_with("utun") || system_.interfaceIndex(*name) == 0) {
        throw finding("未验证", "Core 的 utun 在系统接口表中不可见。", "停止守护后重新连接，按提示允许后台组件。",
                      CheckCause::utunMissing);
    }
    run.utun = *name;
    const auto& guard = *run.guard;
    // No port means that the core offers no proxy, so the system is expected to choose plain
    // routes.
    const auto port = guard.proxyPort ? std::optional<int>(static_cast<int>(*guard.proxyPort)) : std::nullopt;
    const auto settings = system_.proxySettings();
    const auto agreement = DiagnosticNetwork::proxyAgreement(system_.host.publicResolvers, port, settings.get());
    // Handled apart from a mismatch: here the choice could not be determined, so no cause is
    // claimed.
    if (agreement == DiagnosticNetwork::ProxyAgreement::unverified) {
        throw finding("无法验证", "系统代理选择尚未解析，或当前权限无法确认其归属。", "核对自动代理和例外设置后复查。");
    }
    // The modes chosen in the interface must equal those the core runs: the proxy switch must be
    // on exactly when the guard has a port.
    if (run.context.tun != guard.tun || run.context.proxy != guard.proxyPort.has_value() ||
        agreement == DiagnosticNetwork::ProxyAgreement::differs) {
        throw finding("失败", "系统对诊断目标的代理选择与 Core 的监听端口或接管模式不一致。",
                      "查看「其他网络接管」的逐目标结果，并核对系统代理、自动代理与例外列表。",
                      CheckCause::proxyMismatch);
    }
    std::string detail = run.context.proxy ? "Core 的 utun 存在；系统为两个目标选择了本次 Core 的代理端口。"
                                           : "Core 的 utun 存在；系统为两个目标选择普通路由。";
    if (run.context.proxy && system_.mirrorStatus) detail += mirrorLine(system_.mirrorStatus());
    pass(std::move(detail));
}

rt::Awaitable<void> ConnectionChecklist::checkRouting(RunState& run) {
    // Set directly instead of through pass, so the row reads as not applicable and has no duration
    // in the summary.
    if (!run.context.tun) {
        setRow(MacCheck::routing, finding("不适用", "仅开启系统代理，Core 未接管系统路由或 DNS。", ""));
        co_return;
    }
    const auto dns = expectedDNS(run.context);
    if (!co_await routesMatch(run.utun, dns)) {
        throw finding("失败", "IPv4、IPv6 或 DNS 目标的实际路由未指向本次 utun。",
                      "查看实际承载目标的接口，并核对 TUN 与系统路由后复查。", CheckCause::routeMismatch);
    }
    // Correct routes do not help if programs ask another resolver, so the configured DNS is
    // compared as well.
    if (!DiagnosticNetwork::resolverMatches(dns, system_.resolvConf)) {
        throw finding("未验证", "系统默认 DNS 与当前模式的接管配置不一致。",
                      "检查活动网络服务的 DNS 或其他 DNS 配置，重新连接后复查。", CheckCause::resolverMismatch);
    }
    auto lookup = rt::spawnIsolated(main_, [runner = system_.runner, host = system_.host]() -> rt::Awaitable<bool> {
        co_return co_await rt::runBlocking(
            [&](const rt::CancelFlag& flag) { return DiagnosticNetwork::systemLookup(host, *runner, flag); });
    });
    // Comes last because it relies on the routes and resolver above. A cached answer is enough, so
    // it does not prove that the line carried the query.
    if (!co_await lookup.value()) {
        throw finding("未验证", "系统解析器没有为两个测试域名返回有效地址。",
                      "检查系统 DNS、网络登录页及自定义 DNS 配置，再重新连接。", CheckCause::lookupFailed);
    }
    pass("IPv4 / IPv6 和 DNS 路由命中本次 utun，默认 DNS 匹配；系统解析器返回有效地址（可能来自缓存）。");
}

// ---- Check 8 ----

rt::Awaitable<void> ConnectionChecklist::checkRequest(GuardStore& store, RunState& run) {
    // Opens a round in which the core records the sockets it serves. The end reply returns them
    // for comparison.
    const CoreReply begin =
        co_await run.tunnel->diagnosticReply(Command::beginDiagnostic, run.id, std::nullopt, std::nullopt);
    run.sessionOpen = true;
    const auto& guard = *run.guard;
    // The guard must be unchanged since checkLine, in the same session and process, or the round
    // would observe another connection.
    if (!guard.matches(begin, run.context.session, run.pid)) {
        throw finding("已失效", "准备请求时守护或线路已改变。", "等待线路稳定后重新检查。");
    }
    const auto port = guard.proxyPort ? std::optional<int>(static_cast<int>(*guard.proxyPort)) : std::nullopt;
    std::vector<DiagnosticResponse> responses;
    for (DiagnosticResolver resolver : DiagnosticResolver::allCases(system_.host.publicResolvers)) {
        rt::throwIfCancelled();
        // Checked before each target, so a change during the first request prevents the second.
        if (scopeOf(store) != run.context) throw rt::CancellationError{};
        responses.push_back(co_await system_.fetch(resolver, port, system_.proxySettings()));
    }
    // The core ends a round by itself 40 s after it began, and an expired round returns no sockets; the checks
    // of the proxy choice, the resolvers and the routes can take longer than that (up to five route tools of 6 s
    // each), so the round is closed first and they are judged after.
    const CoreReply end =
        co_await run.tunnel->diagnosticReply(Command::endDiagnostic, run.id, std::nullopt, std::nullopt);
    // Cleared once the end reply is in, so that run does not close the round a second time if a
    // later test throws.
    run.sessionOpen = false;

    const auto settings = system_.proxySettings();
    // The choice was right before the requests; a change during them means that the answers may
    // have taken another way.
    if (DiagnosticNetwork::proxyAgreement(system_.host.publicResolvers, port, settings.get()) !=
        DiagnosticNetwork::ProxyAgreement::matches) {
        throw finding("已失效", "请求期间系统的代理选择发生变化。", "确认系统代理与当前守护一致后复查。");
    }
    if (run.context.tun) {
        const auto dns = expectedDNS(run.context);
        // The resolver file is compared first because it is quick; the route tools run only if it
        // still matches.
        if (!DiagnosticNetwork::resolverMatches(dns, system_.resolvConf) || !co_await routesMatch(run.utun, dns)) {
            throw finding("已失效", "请求完成时路由或 DNS 与本次 utun 已不一致。", "恢复当前守护的网络设置后复查。");
        }
    }

    rt::throwIfCancelled();
    // The end reply must name the same guard, process, account and interface as before, so that
    // everything between the two replies belongs to one connection.
    if (scopeOf(store) != run.context || !guard.matches(end, run.context.session, run.pid) ||
        !store.activeProcessAccount() || store.activeProcessAccount() != run.context.owner ||
        end.utunName != std::optional(run.utun)) {
        throw finding("已失效", "请求期间活动线路、Core 或网络发生变化。", "等待守护稳定后重新检查。");
    }
    // No list counts as an empty one, so no response can match.
    std::vector<DiagnosticSocket> sockets = end.diagnosticSockets.value_or(std::vector<DiagnosticSocket>{});
    std::string lines;
    bool verified = false;
    bool answered = false;
    // The responses come in the order of the cases, cloudflare then google.
    for (std::size_t i = 0; i < responses.size(); ++i) {
        const auto& response = responses[i];
        // An answer alone proves nothing about its way. The response's own socket must appear in
        // the core's list and have used the proxy exactly when that mode is on.
        const bool match = response.socket && response.socket->proxy == run.context.proxy &&
                           std::find(sockets.begin(), sockets.end(), *response.socket) != sockets.end();
        verified = verified || match;
        answered = answered || response.validAnswer;
        if (!lines.empty()) lines += "\n";
        lines +=
            std::string(DiagnosticResolver::title(static_cast<DiagnosticResolver::Case>(i))) + "：" + response.detail;
        if (match) {
            lines += "，已匹配代理回包";
        } else if (response.socket) {
            lines += "，未匹配所选线路的回包";
        }
    }
    // One matched target is enough. If the first matches and the second fails, the check passes
    // and the detail still shows the failure.
    if (!verified) {
        // Separates answers that came by an unproven way from no valid answer at all, since the
        // advice differs.
        if (answered) {
            throw CheckFinding{"未验证", lines, "核对目标代理与路由选择，等待线路稳定后复查。",
                               CheckCause::responseUnverified};
        }
        throw CheckFinding{"请求失败", lines, "检查网络登录页、系统时间和所选节点，再次测试两个目标。",
                           CheckCause::requestFailed};
    }
    // The request has now proved the line, so row 0 is shown again with this stronger evidence in
    // place of the earlier.
    if (coexistence_) {
        NetworkCoexistence answered = *coexistence_;
        answered.line = SelectedLineEvidence::appResponse;
        showCoexistence(std::move(answered));
    }
    pass(lines);
    setSummary(std::string("本次检查通过，已验证应用请求经过") + (run.context.proxy ? "系统代理" : "TUN") +
               "和当前线路。");
}

#pragma GCC diagnostic pop

// ---- The text summary ----

std::string ConnectionChecklist::logSummary() const {
    // Stale or empty results give an empty text, so a report never carries outdated findings.
    if (stale_ || rows_.empty()) return {};
    std::vector<std::string> lines{"check=" + checkID_.string()};
    if (coexistence_) lines.push_back(coexistence_->report());
    if (beforeCapture_) lines.push_back("beforeStart " + beforeCapture_->report());
    std::vector<MacCheck> order;
    // The failed check goes first. A failure in check 4 gives the order 4, 0, 1, 2, 3, 5 and so
    // on.
    if (failedCheck_) order.push_back(*failedCheck_);
    for (MacCheck check : allChecks())
        if (check != failedCheck_) order.push_back(check);
    for (MacCheck check : order) {
        const auto row = rows_.find(check);
        if (row == rows_.end()) continue;
        std::string line = "检查 · " + std::string(title(check)) + "：" + row->second.state;
        // Skipped and not applicable rows have no duration, so the figure is left out instead of
        // shown as 0 ms.
        if (const auto spent = durations_.find(check); spent != durations_.end()) {
            line += " " + std::to_string(spent->second) + "ms";
        }
        // Only the failed check carries a code. A line timeout after 30000 ms ends in "超时 30000ms
        // lineTimeout".
        if (check == failedCheck_ && failureCode_) line += " " + *failureCode_;
        lines.push_back(std::move(line));
    }
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace tovek
