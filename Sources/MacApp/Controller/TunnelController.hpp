#pragma once

// The application's driver of the privileged core. It owns the one core client, turns the store's decisions into
// core requests and every reply it accepts into three published properties the screens and the status-bar item
// observe: `runtime` (the core's last status), `phase` (the application's connection phase) and `failure` (the
// text of the last failure that ended a start, a status poll or a stop). It tells the core of sleep and wake,
// polls the status every 2 s while a tunnel is up, hands the usage snapshots the core pushes to the store and
// serves the self-check with raw diagnostic replies.
//
//     auto controller = TunnelController::create(runtime.mainExecutor(), dependencies);
//     controller->onStatus = [store](const RuntimeStatus& s) { store->receiveConnectionStatus(s); };
//     controller->addObserver([adapter](TunnelController::Property p) { adapter->changed(p); });
//     co_await controller->start(planJSON, true, false, session, before);   // polling runs from here
//     co_await controller->stopRecovery();
//
// Threading: every member is called on the main executor (the one given to create), from tasks running there,
// and every observer, callback and published change happens there. The client is a separate actor carrying one
// request at a time; while an operation awaits it other operations run, and each compares the generations it
// noted before the await (`lifecycle`, `planOwner`, `powerRevision`) afterwards, so a newer start or stop always
// wins over an older reply.
//
// "IPC_BUSY" from the client (whether raised by it or carried by a status reply): status polls drop it and ask
// again at the next poll, diagnostic replies retry every 80 ms for 2 s, sleep and wake retry every 100 ms, every
// other operation passes it on.
//
// Waits (the poll period, the busy retries, the start's retry delays) run on the task's time source: monotonic.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "MacApp/Controller/TunnelClient.hpp"
#include "MacApp/Model/Observers.hpp"
#include "MacSupport/Diagnostics/BeforeNetworkCapture.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct TunnelControllerDependencies {
    // Makes the one core client (coreTunnelClients in the application).
    TunnelClientFactory makeClient;
    // The application bundle (…/托维.app); the core is its "Contents/Helpers/TovekCore".
    std::filesystem::path bundle;
    // The user's storage folder, where the China rule bundles are kept (MacStorage::directory in the
    // application); none when the user has no home.
    std::function<std::optional<std::filesystem::path>()> storageDirectory;
    // A monitor of the network path for one start (PhysicalPathMonitor in the application); its reports may come
    // on any thread.
    std::function<std::shared_ptr<PathMonitor>()> makePathMonitor;
    // Where the client is closed when the controller goes: not the main executor (an io executor in the
    // application), since the GUI loop may have ended by then. The main executor when empty.
    rt::any_io_executor releaseExecutor;
};

class TunnelController : public std::enable_shared_from_this<TunnelController> {
public:
    enum class Property { runtime, phase, failure };
    using Observer = std::function<void(Property)>;

    static constexpr std::chrono::seconds pollInterval{2};
    static constexpr std::chrono::milliseconds diagnosticBusyStep{80};
    static constexpr std::chrono::seconds diagnosticBusyLimit{2};
    static constexpr std::chrono::milliseconds powerBusyStep{100};
    // The start's constants: the core inside the bundle, the authorisation time-out, the largest rule file, the
    // first and the longest retry delay.
    static constexpr std::string_view coreExecutable = "Contents/Helpers/TovekCore";
    static constexpr double authorizationTimeout = 90;
    static constexpr std::size_t ruleFileLimit = GeoBundle::maxStoredBytes;  // 12 MiB
    static constexpr std::chrono::seconds firstRetryDelay{1};
    static constexpr std::chrono::seconds longestRetryDelay{30};

    // Creates the client (its usage snapshots reach onProcessUsage on `main`).
    static std::shared_ptr<TunnelController> create(rt::any_io_executor main,
                                                    TunnelControllerDependencies dependencies);
    // Cancels the polling and closes the client in a task of its own.
    ~TunnelController();
    TunnelController(const TunnelController&) = delete;
    TunnelController& operator=(const TunnelController&) = delete;

    // Published state: read by all, written here (and phase by the store's start-up, setPhase).
    const RuntimeStatus& runtime() const noexcept { return runtime_; }
    TunnelPhase phase() const noexcept { return phase_; }
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    // Phase `connecting` over a core that is `recovering`.
    bool isRecovering() const noexcept;
    // Only the store's start-up auto-login publishes a phase itself (`disconnected`, before it restores).
    void setPhase(TunnelPhase phase);

    // Observers are told after each change of a published property, on the main executor. Returns a token for
    // removeObserver.
    std::uint64_t addObserver(Observer observer) { return observers_.add(std::move(observer)); }
    void removeObserver(std::uint64_t token) { observers_.remove(token); }

    // Set by the store: its per-process usage receiver and its connection-status receiver.
    std::function<void(const ProcessUsageSnapshot&)> onProcessUsage;
    std::function<void(const RuntimeStatus&)> onStatus;

    // Launches the core and starts a tunnel with retries; returns once the core accepted the start (polling runs
    // from then on). `configuration` is the TunnelPlan as JSON. Throws MacError::invalid
    // ("CONNECTION_MODE_DISABLED") with both switches off and GuardError::busy while a start or stop runs or a
    // tunnel is connected (nothing changed then); the plan's decoding and validation errors; the launch error;
    // GuardError::missingRules for a rule bundle that is missing in storage, not a regular file, larger than
    // 12 MiB or of another digest; the client's errors; MacError::system(code) for a reply's failure code; the
    // cancellation error when a stop, a newer start or a forgotten plan took over meanwhile.
    rt::Awaitable<void> start(std::string configuration, bool tunEnabled, bool systemProxyEnabled, Uuid accountSession,
                              std::shared_ptr<BeforeNetworkCapture> beforeCapture = nullptr);
    // One status request (nothing while disconnected or disconnecting). Never throws: a failed poll publishes
    // `interrupted`, phase failed and the failure text, ends the polling and closes the client.
    rt::Awaitable<void> refreshStatus();
    // For the self-check: `status`, `beginDiagnostic` or `endDiagnostic` with the diagnostic id, the selected line
    // and the account session; the raw reply, nothing published. A status reply carrying an error is returned,
    // other commands throw MacError::system(code) for it.
    rt::Awaitable<CoreReply> diagnosticReply(CoreRequest::Command command, Uuid id, std::optional<std::string> selected,
                                             std::optional<Uuid> account);
    // Switches the running tunnel to the line `id` of the plan. A reply's error is thrown unaccepted.
    rt::Awaitable<void> selectNode(std::string id, std::string configuration);
    // Gives a connected or recovering tunnel a new catalogue (or none); otherwise does nothing.
    rt::Awaitable<void> updateCatalogue(std::optional<std::string> configuration);
    // Resumes a recovering line that waits for a manual resume; otherwise does nothing.
    rt::Awaitable<void> resume();
    // Stops the tunnel and ends the core session; its error is thrown (phase failed, failure text).
    rt::Awaitable<void> stopRecovery();
    // Forgets the plan without talking to the core (callers stop first): phase disconnected, failure cleared.
    void forgetPlan();
    // Invalidates the plan's ownership when the account session expires; nothing published.
    void expirePlan();

    // Tells the core of system sleep (`suspend`) or wake (`wake`): called by the sleep and wake source for each
    // event, in a task of its own. Never throws.
    rt::Awaitable<void> power(CoreRequest::Command command);

private:
    TunnelController(rt::any_io_executor main, TunnelControllerDependencies dependencies);

    // The start after its acceptance: launch, rules, tries; `monitor` is the start's path monitor, which the
    // caller cancels on every way out.
    rt::Awaitable<void> startTries(TunnelPlan plan, bool tunEnabled, bool systemProxyEnabled, Uuid accountSession,
                                   std::shared_ptr<BeforeNetworkCapture> beforeCapture, Uuid generation, Uuid owner,
                                   std::shared_ptr<PathMonitor>& monitor);
    rt::Awaitable<void> perform(CoreRequest request);
    void accept(const CoreReply& reply);
    static rt::Awaitable<void> pollLoop(std::weak_ptr<TunnelController> controller);
    void startPolling();

    void publishRuntime(RuntimeStatus status);
    void publishPhase(TunnelPhase phase);
    void publishFailure(std::optional<std::string> failure);
    void reportStatus();

    const rt::any_io_executor main_;
    const TunnelControllerDependencies dependencies_;

    RuntimeStatus runtime_;
    TunnelPhase phase_ = TunnelPhase::disconnected;
    std::optional<std::string> failure_;
    std::shared_ptr<TunnelClient> client_;
    rt::Task<void> polling_;
    Uuid lifecycle_ = Uuid::random();
    std::shared_ptr<AttemptTrace> attempt_;
    Uuid planOwner_ = Uuid::random();
    std::int64_t powerRevision_ = 0;
    bool resumeOnWake_ = false;
    std::int64_t startupPathRevision_ = 0;
    rt::Task<void> retryWait_;

    Observers<Property> observers_;
};

}  // namespace tovek
