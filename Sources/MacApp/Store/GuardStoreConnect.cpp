// The store's half of the connect road: the connect button, one attempt from its trace to the controller's start,
// the capture-mode changes, the start-up connection and the stop.

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"
#include "Platform/Runtime/Cancellation.hpp"

namespace tovek {

// Drives a connection from the button to the tunnel controller and back. toggle decides between
// stopping and starting; startGuard prepares the trace and the network capture, then runs attempt
// as a cancellable task and waits for it. Each start or stop replaces connectionIntent_, and code
// resuming from a suspension compares its own intent with that field to learn whether it still
// owns the connection state. Mode changes on a running tunnel stop it and start it again, while a
// node change is handed to the running tunnel. Failures from these paths are turned into error_
// here.
void GuardStore::showFailure(const std::exception_ptr& failure) {
    // A null pointer means success, so callers can pass their saved result without testing it. A
    // cancellation leaves the current error text alone.
    if (failure && !OperationFailure::isCancellation(failure)) {
        publish(error_, std::optional<std::string>(userText(failure)), StoreField::error);
    }
}

// Recovery counts as running, so mode and node changes treat the tunnel as live although its phase
// is not connected.
bool GuardStore::tunnelRunning() const {
    return tunnel_->phase() == TunnelPhase::connected || tunnel_->runtime().phase == RuntimePhase::recovering;
}

rt::Awaitable<void> GuardStore::toggle() {
    // Holds the store alive until the coroutine ends, since the caller may let go of it during a
    // suspension.
    auto self = shared_from_this();
    startupConnection_.pending = false;
    const TunnelPhase phase = tunnel_->phase();
    // Anything under way or connected makes the button a stop. This comes before the busy_ test,
    // so another running action cannot block a stop.
    if (connectionPreparing_ || isBusy(phase) || phase == TunnelPhase::connected) {
        co_await stopRecovery();
        co_return;
    }
    if (busy_ || restoringSession_) co_return;
    if (tunEnabled_ || systemProxyEnabled_) {
        co_await startGuard(Uuid::random());
        co_return;
    }
    showNotice("请先开启系统代理或 TUN 模式。", noticeSeconds);
}

rt::Awaitable<void> GuardStore::startGuard(Uuid intent) {
    auto self = shared_from_this();
    const TunnelPhase phase = tunnel_->phase();
    // A start needs a tunnel at rest: disconnected, or failed and being tried again.
    if (rt::isCancelled() || busy_ || restoringSession_ || connectionPreparing_ ||
        (phase != TunnelPhase::disconnected && phase != TunnelPhase::failed)) {
        co_return;
    }
    startupConnection_.pending = false;
    const Uuid epoch = sessionEpoch_;
    // From here this intent owns the attempt. A later stop or start puts another value in the
    // field, and this attempt then counts as superseded.
    connectionIntent_ = intent;
    publish(connectionPreparing_, true, StoreField::connectionPreparing);
    publish(error_, std::optional<std::string>(), StoreField::error);

    const AttemptMode mode = tunEnabled_ && systemProxyEnabled_ ? AttemptMode::tunAndProxy
                             : tunEnabled_                      ? AttemptMode::tunOnly
                             : systemProxyEnabled_              ? AttemptMode::proxyOnly
                                                                : AttemptMode::disabled;
    auto trace = std::make_shared<AttemptTrace>(intent, TraceLayer::app, mode);
    const std::int64_t started = trace->uptimeMs();
    connectionTrace_ = trace;
    traceOwner_ = processAccountKey();

    // The capture is declared idle only when the phase and the runtime both say stopped. After a
    // failed attempt the phase is failed, so the ownership is passed as unknown.
    const CaptureOwnership owner =
        phase == TunnelPhase::disconnected && tunnel_->runtime().phase == RuntimePhase::stopped
            ? CaptureOwnership::idle()
            : CaptureOwnership::unknown();
    // A sampler supplied in the configuration takes the place of the default capture.
    auto before = configuration_.sampleBeforeCapture
                      ? configuration_.sampleBeforeCapture(intent, owner)
                      : BeforeNetworkCapture::make(
                            configuration_.main, intent, owner,
                            [] { return std::shared_ptr<const ProxySettings>(DesktopProxySettings::current()); },
                            configuration_.host.publicResolvers);
    beforeCapture_ = before;
    beforeNode_ = diagnosticNode();

    // The task captures a weak reference and locks it when its body runs, so a store that is gone
    // by then ends the task at once.
    std::weak_ptr<GuardStore> weak = self;
    connectionTask_ =
        rt::spawn(configuration_.main, [weak, trace, before, intent, epoch, started]() -> rt::Awaitable<void> {
            auto store = weak.lock();
            if (!store) co_return;
            co_await AttemptTrace::bind(trace, store->attempt(trace, before, intent, epoch, started));
        });
    // stopRecovery clears connectionTask_ while this coroutine waits, so the wait needs its own
    // handle.
    const auto task = connectionTask_;
    co_await task.wait();
    // With a different intent, a stop has already reset these fields and a newer attempt may be
    // using them, so they are left alone.
    if (connectionIntent_ == intent) {
        connectionTask_ = {};
        publish(connectionPreparing_, false, StoreField::connectionPreparing);
    }
}

void GuardStore::finishAttempt(const std::shared_ptr<AttemptTrace>& trace,
                               const std::shared_ptr<BeforeNetworkCapture>& before) {
    if (before) before->freeze();
    // A superseded attempt still freezes its capture, but it must not save once connectionTrace_
    // belongs to a newer one.
    if (connectionTrace_ == trace) saveTrace();
}

rt::Awaitable<void> GuardStore::attempt(std::shared_ptr<AttemptTrace> trace,
                                        std::shared_ptr<BeforeNetworkCapture> before, Uuid intent, Uuid epoch,
                                        std::int64_t started) {
    auto self = shared_from_this();
    // The geo data is prepared for rules mode alone; in other modes the trace records the step as
    // skipped.
    if (mode_ != RoutingMode::rules) {
        trace->record(TraceStep::prepareRules, TraceOutcome::skipped);
    } else {
        bool ready = false;
        try {
            // An exception here counts as not ready. The attempt then ends before the tunnel is
            // touched, and this method shows no error of its own.
            ready = co_await prepareGeo(false);
        } catch (...) {
        }
        if (!ready) {
            finishAttempt(trace, before);
            co_return;
        }
    }
    // Preparing the rules may suspend, and the user may have stopped or the session ended
    // meanwhile, so ownership is tested again before the tunnel starts.
    if (connectionIntent_ != intent || sessionEpoch_ != epoch || rt::isCancelled()) {
        trace->record(TraceStep::connect, TraceOutcome::cancelled, started);
        finishAttempt(trace, before);
        co_return;
    }
    activeProcessAccount_ = processAccountKey();

    // The failure goes into this attempt's trace in any case, but reaches the user only while the
    // intent is current.
    auto failed = [&](const std::exception_ptr& failure) {
        trace->failure(TraceStep::connect, failure, started);
        if (connectionIntent_ == intent) showFailure(failure);
        finishAttempt(trace, before);
    };
    std::string plan;
    // Read before the start, because a stop during the suspension calls clearTemporary and the
    // answer would be lost.
    const bool onTemporaryExit = temporaryInUse();
    try {
        plan = AttemptTrace::measure(TraceStep::configuration, [&] { return configuration(true); });
    } catch (...) {
        failed(std::current_exception());
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await tunnel_->start(std::move(plan), tunEnabled_, systemProxyEnabled_, epoch, before);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (onTemporaryExit) forgetRefusedTemporary(failure);
        failed(failure);
        co_return;
    }
    // Records that start() returned without throwing; the tunnel's phase is not examined here.
    trace->record(TraceStep::startAccepted, TraceOutcome::ok, started);
    finishAttempt(trace, before);
}

void GuardStore::writeConnectionModes(bool tun, bool proxy) {
    publish(tunEnabled_, tun, StoreField::tunEnabled);
    publish(systemProxyEnabled_, proxy, StoreField::systemProxyEnabled);
    if (savesPreferences_) {
        write(tunEnabledKey, tun);
        write(systemProxyEnabledKey, proxy);
    }
}

void GuardStore::showModeNotice() {
    // The proxy is tested first, so with both modes on the proxy text is shown.
    if (systemProxyEnabled_) {
        showNotice("系统代理模式已开启。", noticeSeconds);
    } else if (tunEnabled_) {
        showNotice("使用 TUN 模式，系统代理已关闭。", noticeSeconds);
    } else {
        showNotice("系统代理和 TUN 均已关闭，连接已停止。", noticeSeconds);
    }
}

rt::Awaitable<void> GuardStore::setConnectionModes(bool tun, bool proxy) {
    auto self = shared_from_this();
    if (tun == tunEnabled_ && proxy == systemProxyEnabled_) co_return;
    // A recovering tunnel shows the phase `connecting`, yet it runs with the old modes: it is stopped and started
    // again like a connected one, or the switch would spring back with nothing said.
    if (tunChanging_ || connectionPreparing_ || (isBusy(tunnel_->phase()) && !tunnel_->isRecovering())) co_return;
    publish(tunChanging_, true, StoreField::tunChanging);
    // With no tunnel running, the new modes are just stored and take effect at the next start.
    if (!tunnelRunning()) {
        writeConnectionModes(tun, proxy);
        showModeNotice();
        publish(tunChanging_, false, StoreField::tunChanging);
        co_return;
    }
    co_await stopRecovery();
    // stopRecovery reports a failure without throwing, so the phase is what tells whether the stop
    // worked. If it did not, the old modes stay, matching what still runs.
    if (tunnel_->phase() != TunnelPhase::disconnected) {
        publish(tunChanging_, false, StoreField::tunChanging);
        co_return;
    }
    writeConnectionModes(tun, proxy);
    // The modes must be written first, since the start reads them. Going from TUN alone to both
    // stops the tunnel, stores true and true, and starts it as tunAndProxy. With both off it stays
    // stopped.
    if (tun || proxy) co_await toggle();
    showModeNotice();
    publish(tunChanging_, false, StoreField::tunChanging);
}

void GuardStore::queueStartupConnection() {
    if (!savesPreferences_ || !autoConnect_ || !startupConnection_.pending) return;
    std::weak_ptr<GuardStore> weak = shared_from_this();
    rt::spawn(configuration_.main, [weak]() -> rt::Awaitable<void> {
        auto store = weak.lock();
        // The conditions are tested when the task runs, as they can change after queueing. The
        // phase test matters most: toggle on a connected tunnel would stop it.
        if (!store || store->busy_ || store->restoringSession_ || !store->lastSync_ || !store->bootstrap_ ||
            !store->selected() || !store->autoConnect_ || !store->startupConnection_.pending ||
            store->tunnel_->phase() != TunnelPhase::disconnected) {
            co_return;
        }
        store->startupConnection_.pending = false;
        co_await store->toggle();
    });
}

rt::Awaitable<void> GuardStore::stopRecovery() {
    auto self = shared_from_this();
    clearTemporary();
    startupConnection_.pending = false;
    connectionTask_.cancel();
    connectionTask_ = {};
    publish(connectionPreparing_, false, StoreField::connectionPreparing);
    // Replaced before the await below, so an attempt that resumes during the stop finds its intent
    // outdated and shows no error.
    connectionIntent_ = Uuid::random();
    std::exception_ptr failure;
    try {
        co_await tunnel_->stopRecovery();
    } catch (...) {
        // The exception is kept so that the trace is saved and the usage flushed after a failed
        // stop too; C++ also forbids co_await inside a catch block.
        failure = std::current_exception();
    }
    showFailure(failure);
    saveTrace();
    co_await flushProcessUsage();
}

rt::Awaitable<void> GuardStore::chooseAndConnect(NodeEndpoint endpoint) {
    auto self = shared_from_this();
    startupConnection_.pending = false;
    if (endpoint.isNotice() || busy_ || (isBusy(tunnel_->phase()) && !tunnel_->isRecovering())) co_return;
    if (!tunnelRunning()) {
        setSelection(endpoint.id);
        co_await toggle();
        co_return;
    }
    const std::string opaque = opaqueID(endpoint);
    // The tunnel already uses this node, so the selection is updated without a switch.
    if (tunnel_->runtime().activeID == opaque) {
        setSelection(endpoint.id);
        co_return;
    }
    publish(busy_, true, StoreField::busy);
    const Uuid epoch = sessionEpoch_;
    // Kept for the rollback: if the switch fails in the same session, the selection returns to
    // this value. After a session change it is left alone.
    const std::optional<std::string> previous = selection_;
    setSelection(endpoint.id);
    std::exception_ptr failure;
    try {
        co_await tunnel_->selectNode(opaque, configuration(false));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The chosen node has replaced any temporary exit, so that state is dropped once the
        // switch succeeds.
        clearTemporary();
    } else if (sessionEpoch_ == epoch) {
        setSelection(previous);
        showFailure(failure);
    }
    publish(busy_, false, StoreField::busy);
}

rt::Awaitable<void> GuardStore::resumeGuard() {
    auto self = shared_from_this();
    // Resuming applies just to a recovery that is waiting for the user; in other states the call
    // does nothing.
    if (!tunnel_->isRecovering() || !tunnel_->runtime().requiresManualResume) co_return;
    if (mustStopExpiredTunnel_) {
        showNotice("登录已失效，请重新登录。", noticeSeconds);
        co_return;
    }
    if (restoringGuard_ || busy_) co_return;
    publish(restoringGuard_, true, StoreField::restoringGuard);
    // Without a key the earlier account stays in place instead of being emptied.
    if (auto key = processAccountKey()) activeProcessAccount_ = std::move(key);
    std::exception_ptr failure;
    try {
        co_await tunnel_->resume();
    } catch (...) {
        failure = std::current_exception();
    }
    showFailure(failure);
    publish(restoringGuard_, false, StoreField::restoringGuard);
}

std::optional<std::string> GuardStore::activeName() const {
    const RuntimeStatus& status = tunnel_->runtime();
    if (tunnel_->phase() == TunnelPhase::connected && status.phase == RuntimePhase::connected && status.activeID) {
        // The temporary exit is tested before the endpoint list, and it needs a lease as well as
        // the matching node id.
        if (temporaryNodeID_ && temporaryNodeID_ == status.activeID && temporaryLeaseID_) return "临时 IP";
        for (const NodeEndpoint& endpoint : endpoints_) {
            if (opaqueID(endpoint) == *status.activeID) return endpoint.name;
        }
    }
    // Used when the tunnel is not fully connected or its active id matches no listed endpoint, so
    // the name may be the selected line and not one in use.
    if (auto line = selected()) return line->name;
    return std::nullopt;
}

}  // namespace tovek
