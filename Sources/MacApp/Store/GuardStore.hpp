#pragma once

// The application's one store: everything the screens show and change, the user's settings and the session with
// the control API. Plain C++ on the main executor (the thread the screens run on); the Qt adapter reads it
// directly and mirrors each published field, told by its observers once the new value is stored.
//
//     GuardStoreConfiguration configuration{.main = runtime.executor()};
//     auto store = GuardStore::make(std::move(configuration));    // reads settings and the cached account
//     auto token = store->addObserver([](StoreField field) { ... });   // on the main executor, after the store
//     store->showNotice("已保存", 5);
//     store->setMode(RoutingMode::global);                         // the mode observer runs, also for an equal value
//
// Every member runs on the main executor; asynchronous members resume there after every wait and copy the
// identity they belong to (sessionEpoch, geoProgressIntent, the notice id) before they wait, publishing nothing
// when it changed meanwhile. Tasks hold the store weakly. Settings are written only while savesPreferences() is
// true (a store made with useAPI); they are read whatever its value.
//
// Notices wait on the continuous clock (CLOCK_BOOTTIME), so a notice shown before the machine slept is gone
// after it wakes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ControlAPI/AccountRecords.hpp"
#include "GuardDomain/ControlAPI/ClientUsage.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Diagnostics/DiagnosticDraft.hpp"
#include "GuardDomain/Orders/TemporaryCatalog.hpp"
#include "GuardDomain/Orders/TemporaryOrderJournal.hpp"
#include "GuardDomain/Plan/ConnectionPolicy.hpp"
#include "GuardDomain/Plan/RoutingMode.hpp"
#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Probes/DirectNodeProbe.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Status/StartupConnection.hpp"
#include "GuardDomain/Status/SubscriptionRefreshInterval.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "GuardDomain/Usage/ProcessUsageRetryQueue.hpp"
#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Model/Observers.hpp"
#include "MacApp/Store/StoreAPI.hpp"
#include "MacApp/Update/MacUpdateModel.hpp"
#include "MacSupport/Diagnostics/BeforeNetworkCapture.hpp"
#include "MacSupport/Diagnostics/ConnectionHistory.hpp"
#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"
#include "MacSupport/Diagnostics/ProcessUsageStore.hpp"
#include "MacSupport/IPC/SelectedLineEvidence.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

// The short notice on screen, told apart by its id: the same text shown twice is two notices.
struct TransientNotice {
    Uuid id;
    std::string message;
    friend bool operator==(const TransientNotice&, const TransientNotice&) = default;
};

// The published fields, as observers are told of them.
enum class StoreField {
    localCredentialsUnavailable,
    showStatusBarIcon,
    startAtLogin,
    autoConnect,
    tunEnabled,
    systemProxyEnabled,
    notice,
    refreshInterval,
    restoringSession,
    bootstrap,
    endpoints,
    selection,
    busy,
    error,
    mode,
    geo,
    policy,
    temporaryLeaseID,
    favorites,
    processUsageError,
    connectionPreparing,
    tunChanging,
    restoringGuard,
    lastSync,
    // Temporary exits
    temporaryPurchaseMessage,
    temporaryPurchaseInProgress,
    accountCataloguePending,
    // Diagnostic reports
    diagnosticDraft,
    diagnosticReceipt,
    diagnosticHistory,
    accountMessage,
    // Latency probes
    probing,
    latencies,
    failedProbes,
    measuringAll,
    // Notifications, account security and usage
    notifications,
    notificationPage,
    notificationsHasMore,
    notificationsLoading,
    submittingSecurityAction,
    usage,
    usageLoading,
    usageError,
};

// What a store is made with. Only `main` is required; the rest default to the application's own.
struct GuardStoreConfiguration {
    // The main executor: every member, observer and task of the store runs here.
    rt::any_io_executor main;
    // Where work runs that must not hold the main executor up (the usage databases' actors); `main` when empty.
    rt::any_io_executor io;
    // The clocks of the main executor's runtime, for readings outside a task (a lease's end against the wall
    // clock); the system clocks when empty.
    std::shared_ptr<rt::TimeSource> time;
    // The application's store: settings and local records are written, the control-API client is made and the
    // vault read. A store without it reads its settings and touches nothing else.
    bool useAPI = true;
    // The vault folder and the settings store, shared with the control-API client (FileDefaults::standard() and
    // the application's vault when empty).
    ControlAPIConfiguration api;
    // Makes the control-API client; ControlStoreAPI::make when empty. May throw (the vault cannot be read).
    std::function<std::shared_ptr<StoreAPI>(ControlAPIConfiguration, SessionExpiredCallback)> makeAPI;
    // Saves the login item for the application bundle; LoginItem::save when empty.
    std::function<void(bool enabled, const std::filesystem::path& bundle)> saveLoginItem;
    // The application bundle the login item starts; the bundle around /proc/self/exe when empty.
    std::optional<std::filesystem::path> bundle;
    // The parts of the store's tunnel controller; the application's (applicationControllerDependencies over `io`)
    // when empty.
    std::optional<TunnelControllerDependencies> tunnel;
    // Takes the evidence of the network before an attempt's capture; BeforeNetworkCapture over the desktop's
    // proxy settings when empty.
    std::function<std::shared_ptr<BeforeNetworkCapture>(Uuid attempt, const CaptureOwnership& owner)>
        sampleBeforeCapture;
    // Stand-ins for the update model's part in the session and the catalogue sync (tests count them): what
    // abandons its running work at a sign-out or expiry, and the background check after each load. Empty: the
    // store's own model (updates()->cancel(), checkUpdates(false)).
    std::function<void()> cancelUpdates;
    std::function<rt::Awaitable<void>(bool manual)> checkUpdates;

    // Latency probes: the physical network's path and one line's direct round trip (DirectNodeProbe's when
    // empty), and the selected line's probe through its own protocol (SelectedLineEvidence::probe when empty).
    std::function<rt::Awaitable<DirectNodeProbe::Path>()> probePath;
    std::function<rt::Awaitable<double>(NodeEndpoint, DirectNodeProbe::Path)> measureLine;
    std::function<rt::Awaitable<SelectedLineEvidence>(TunnelProfile)> probeSelectedLine;

    // What the installation settings configure for this host (the one gateway host a temporary exit may name
    // among it); as shipped unless given.
    HostContext host;

    // ---- Updates ----
    // The key that verifies release manifests and downloads; the built-in release key when empty.
    std::optional<Bytes> updateKey;
    // The update model's parts; the store fills in its main executor, clocks, bundle and the updater's core
    // client over `io` where they are empty, and always the control API's session for the download.
    MacUpdateDependencies updates;
};

class GuardStore final : public std::enable_shared_from_this<GuardStore>, public UpdateHost {
public:
    // The settings keys.
    static constexpr std::string_view statusBarIconKey = "guard-status-bar-icon";
    static constexpr std::string_view startAtLoginKey = "guard-start-at-login";
    static constexpr std::string_view autoConnectKey = "guard-auto-connect";
    static constexpr std::string_view tunEnabledKey = "guard-tun-enabled";
    static constexpr std::string_view systemProxyEnabledKey = "guard-system-proxy-enabled";
    static constexpr std::string_view refreshIntervalKey = "guard-subscription-interval";
    static constexpr std::string_view selectionKey = "guard-selection";
    static constexpr std::string_view modeKey = "guard-mode";
    static constexpr std::string_view geoKey = "guard-geo";
    static constexpr std::string_view favoritesKey = "guard-favorites";

    static constexpr double noticeSeconds = 5;
    static constexpr double longNoticeSeconds = 120;

    // Creates the store on the calling thread, which must be the main executor's (or one no task runs on yet):
    // reads the settings, migrates "guard-policy", makes the control-API client and shows the cached account.
    // Never fails: a vault or client failure sets localCredentialsUnavailable and error.
    static std::shared_ptr<GuardStore> make(GuardStoreConfiguration configuration);
    // Cancels the refresh, notice, recovery and start-up retry tasks.
    ~GuardStore();
    GuardStore(const GuardStore&) = delete;
    GuardStore& operator=(const GuardStore&) = delete;

    // ---- Observation ----

    using Observer = Observers<StoreField>::Observer;
    // Called after each published field is stored, on the main executor, until the token is given to
    // removeObserver.
    std::uint64_t addObserver(Observer observer) { return observers_.add(std::move(observer)); }
    void removeObserver(std::uint64_t token) { observers_.remove(token); }

    // ---- Published state ----

    bool localCredentialsUnavailable() const noexcept { return localCredentialsUnavailable_; }
    bool savesPreferences() const noexcept { return savesPreferences_; }
    bool showStatusBarIcon() const noexcept { return showStatusBarIcon_; }
    bool startAtLogin() const noexcept { return startAtLogin_; }
    bool autoConnect() const noexcept { return autoConnect_; }
    const StartupConnection& startupConnection() const noexcept { return startupConnection_; }
    bool tunEnabled() const noexcept { return tunEnabled_; }
    bool systemProxyEnabled() const noexcept { return systemProxyEnabled_; }
    const std::optional<TransientNotice>& notice() const noexcept { return notice_; }
    SubscriptionRefreshInterval refreshInterval() const noexcept { return refreshInterval_; }
    bool restoringSession() const noexcept { return restoringSession_; }
    const std::optional<Bootstrap>& bootstrap() const noexcept { return bootstrap_; }
    const std::vector<NodeEndpoint>& endpoints() const noexcept { return endpoints_; }
    const std::optional<std::string>& selection() const noexcept { return selection_; }
    bool busy() const noexcept { return busy_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    RoutingMode mode() const noexcept { return mode_; }
    const std::optional<GeoReceipt>& geo() const noexcept { return geo_; }
    const ConnectionPolicy& policy() const noexcept { return policy_; }
    const std::set<std::string>& favorites() const noexcept { return favorites_; }
    const std::optional<std::string>& temporaryLeaseID() const noexcept { return temporaryLeaseID_; }
    // The control-API client; none for a store without useAPI or when it could not be made.
    const std::shared_ptr<StoreAPI>& api() const noexcept { return api_; }
    const Uuid& sessionEpoch() const noexcept { return sessionEpoch_; }
    // The tunnel controller the store drives; its usage snapshots and statuses come to the store.
    const std::shared_ptr<TunnelController>& tunnel() const noexcept { return tunnel_; }

    // The user's selection when it names a line that carries traffic, else the first such line, else none.
    std::optional<NodeEndpoint> selected() const;

    // ---- Settings and notices ----

    // Shows `message` for `seconds` on the continuous clock, replacing any notice on screen; every call is a new
    // notice (a new id), also for the text on screen.
    void showNotice(std::string message, double seconds);
    // Removes the notice at once; its timer does nothing afterwards.
    void dismissNotice();

    // Saves the login item, then "guard-start-at-login", then publishes; a login item that cannot be saved
    // leaves both as they were and sets error.
    void setStartAtLogin(bool enabled);
    // Writes "guard-auto-connect" and publishes; turning it off drops a start-up connection still owed.
    void setAutoConnect(bool enabled);
    // Sets the mode (its observer runs) and explains it in a notice, also when it did not change.
    void selectMode(RoutingMode mode);
    // Adds the line to the favourites or removes it, and writes the whole set.
    void favorite(const NodeEndpoint& endpoint);

    // Assignments with their observers, which run after every assignment, also of an equal value.
    // refreshInterval: writes the minutes, reschedules the periodic refresh and shows the new period.
    void setRefreshInterval(SubscriptionRefreshInterval interval);
    // mode: writes "rules" or "global"; a running tunnel is not changed.
    void setMode(RoutingMode mode);
    // selection: writes the line id, or removes the key for none.
    void setSelection(std::optional<std::string> selection);
    // policy: writes its JSON object; used when a plan is next built.
    void setPolicy(ConnectionPolicy policy);
    // The settings screen writes "guard-status-bar-icon" itself, then assigns.
    void setShowStatusBarIcon(bool shown);
    // The alert sets it back to none when dismissed.
    void setError(std::optional<std::string> error);

    // ---- Tunnel plan and rules ----

    // The opaque line id: lower-case hexadecimal SHA-256 of the line's id.
    static std::string opaqueID(const NodeEndpoint& endpoint);
    // Every line that can be profiled, in catalogue order; notice lines and lines the profile builder refuses are
    // left out. Never throws.
    std::vector<TunnelCandidate> tunnelCandidates() const;
    // The plan sent with a catalogue update to a running tunnel: the temporary exit's while it is in use, else the
    // catalogue's starting at the selected line (or the first candidate); none without a candidate. Throws what
    // validation or encoding throws.
    std::optional<std::string> catalogueConfiguration() const;
    // Gets the rule bundle ready (progress notices, "guard-geo" written by the client) and publishes its receipt.
    // True when the rules are ready for this session; never throws. Refuses silently without a client, while
    // busy, or while the tunnel is neither disconnected nor failed.
    rt::Awaitable<bool> prepareGeo(bool refresh);
    // The China rules page's check of the stored bundle, begun when `geo` held `heldAtStart`: its result (none
    // for no usable bundle) becomes `geo` only when `geo` still holds that and no rule preparation is current, so
    // a preparation that finished or started during the slow check keeps its receipt. True when it was applied.
    bool adoptCheckedGeo(const std::optional<GeoReceipt>& found, const std::optional<GeoReceipt>& heldAtStart);

    // ---- Connecting ----

    bool connectionPreparing() const noexcept { return connectionPreparing_; }
    bool tunChanging() const noexcept { return tunChanging_; }
    bool restoringGuard() const noexcept { return restoringGuard_; }
    const std::optional<Date>& lastSync() const noexcept { return lastSync_; }

    // The connect button: stops what runs or is being prepared, else starts an attempt when a capture mode is on,
    // else asks for one in a notice.
    rt::Awaitable<void> toggle();
    // One connection attempt under `intent`: trace, evidence before capture, rules (in rules mode), plan, start.
    // Returns when its task has ended; a newer stop, start or session leaves it without effect.
    rt::Awaitable<void> startGuard(Uuid intent);
    // Sets both capture switches; a running tunnel (connected, or recovering) is stopped first and started again
    // with the new modes.
    rt::Awaitable<void> setConnectionModes(bool tun, bool proxy);
    // Schedules the one start-up connection when it is still owed and auto-connect is on; the task starts only
    // after a catalogue sync, with a bootstrap, a selectable line and the tunnel disconnected.
    void queueStartupConnection();
    // Cancels any attempt, stops the tunnel, saves the trace and flushes the per-process usage.
    rt::Awaitable<void> stopRecovery();
    // Selects a line and switches a running tunnel to it (the selection comes back when the switch fails), or
    // starts with it. Notice lines are ignored.
    rt::Awaitable<void> chooseAndConnect(NodeEndpoint endpoint);
    // Resumes a recovering line that waits for a manual resume.
    rt::Awaitable<void> resumeGuard();
    // The name shown for the line in use: "临时 IP" for the temporary exit, else the running line's, else the
    // selected line's.
    std::optional<std::string> activeName() const;

    // ---- Per-process usage ----

    // Rows of one pending snapshot and of all pending rows together; one database merge takes as many.
    static constexpr std::int64_t processUsageLimit = 8192;

    // The key of every per-account local record: lower-case hexadecimal SHA-256 of the signed-in account's e-mail
    // address in lower case (not trimmed); none without a bootstrap.
    std::optional<std::string> processAccountKey() const;
    const std::optional<std::string>& processUsageError() const noexcept { return processUsageError_; }
    // Takes a snapshot pushed by the core into memory under the account that started the tunnel and starts the
    // write loop; the core client acknowledges it once this returns, before it is written. Ignored without that
    // account, without rows, or by a store that saves nothing.
    void receiveProcessUsage(ProcessUsageSnapshot snapshot);
    // Writes what is pending, waiting for at most two write loops, so it ends even while the database keeps
    // failing; rows that failed stay pending. Never throws.
    rt::Awaitable<void> flushProcessUsage();
    // One page of the signed-in account's per-process rows (ProcessUsageStore::read) after a flush; empty for a
    // store that saves nothing or without an account. MacError system "PROCESS_USAGE_DIRECTORY" without a
    // storage folder, and the database's errors.
    rt::Awaitable<std::vector<ProcessUsageRow>> processUsageRows(Date from, Date to, std::int64_t offset);

    // ---- Attempt traces and the connection log ----

    // Writes a snapshot of the current attempt's trace into the log of the account it was taken under, in the
    // background; nothing without a recorded step, for another account, or by a store that saves nothing.
    void saveTrace();
    // The tunnel controller's status callback: saves the trace, then hands the status's events to the log of the
    // account that started the running tunnel. Never waits on the disk.
    void receiveConnectionStatus(const RuntimeStatus& status);
    // The id under which diagnostics name the line in use: the temporary exit's candidate id while its lease
    // lasts, else the selected line's opaque id, none when the user's selection is not the line a start uses.
    std::optional<std::string> diagnosticNode() const;
    // The evidence taken before the capture of the current attempt, while the attempt, the account and the line
    // are still those it was taken for.
    const NetworkCoexistence* beforeCaptureEvidence() const;
    // The account key under which the running guard was started; none after a sign-out or before any start.
    const std::optional<std::string>& activeProcessAccount() const noexcept { return activeProcessAccount_; }

    // ---- Temporary exits: orders ----

    // What a price quote was made under; a quote whose context differs from a fresh one is for another account or
    // another fronting line.
    struct TemporaryCheckoutContext {
        Uuid session;
        std::optional<std::string> front;  // the fronting line's id
        friend bool operator==(const TemporaryCheckoutContext&, const TemporaryCheckoutContext&) = default;
    };
    TemporaryCheckoutContext temporaryCheckoutContext() const;
    // The catalogue line the connected guard runs, which every order names; none while not connected through
    // one (also while a temporary exit is the active line).
    std::optional<NodeEndpoint> guardFront() const;
    const std::string& temporaryPurchaseMessage() const noexcept { return temporaryPurchaseMessage_; }
    bool temporaryPurchaseInProgress() const noexcept { return temporaryPurchaseInProgress_; }
    // Buys `quantity` exits in `region` and follows the order every 2 s (continuous clock) for up to 600 s,
    // publishing its texts. GuardError::busy without a fronting line or client, or while a purchase runs; the
    // cancellation error after a session change (nothing published then); other failures are published and
    // thrown.
    rt::Awaitable<void> temporaryBuy(std::int64_t quantity, std::string region);
    // Renews a lease through the fronting line; GuardError::busy without one.
    rt::Awaitable<void> renewTemporary(std::string leaseID);
    // Lists the leases (and saves them in the cache) or removes one (and drops it from the cache); the reply
    // body. The cancellation error without a client or when the session changed meanwhile.
    rt::Awaitable<Bytes> temporaryProxyRequest(std::optional<std::string> deleting);
    // The signed-in account's cached catalogue; none when signed out, for another account's record, and for a
    // record that does not open or decode (the next listing replaces it). Throws other vault errors.
    std::optional<TemporaryCatalog> savedTemporaryCatalog() const;

    // ---- Temporary exits: lease use ----

    // Switches the connected guard to the cached lease's exit and checks that the core runs it; goes back to the
    // line it ran when not. GuardError::server with the Chinese text for a guard that is not connected or a lease
    // that cannot be used.
    rt::Awaitable<void> startTemporary(std::string leaseID);
    // Goes back to the line the guard ran before the exit (the selected line when it left the catalogue), or
    // stops the tunnel when there was none.
    rt::Awaitable<void> stopTemporary();
    // Moves the watched end of the lease in use later; other leases, unparsable and earlier ends change nothing.
    rt::Awaitable<void> extendTemporaryLease(std::string leaseID, std::string end);
    // Whether the exit in use is the connected line.
    bool temporaryIsConnected() const;
    const std::optional<std::string>& temporaryExitLabel() const noexcept { return temporaryExitLabel_; }
    // The candidate id of a lease: lower-case hexadecimal SHA-256 of "temporary-" + the lease id.
    static std::string temporaryCandidateID(std::string_view leaseID);
    // ---- Session, sign-in and the catalogue sync ----

    // Seconds of each refresh period, shared by the periodic refresh and syncIfDue().
    static std::int64_t refreshSeconds(SubscriptionRefreshInterval interval) noexcept;

    // Signed in but the account's catalogue not yet loaded: the login screen offers resumeAccountCatalogue().
    bool accountCataloguePending() const noexcept { return accountCataloguePending_; }

    // Loads the bootstrap and the catalogue, up to three attempts with a new gateway discovery and waits of 1 and
    // 3 s after a transient failure. True when a new catalogue was applied. Refuses (false, no refresh re-armed)
    // while busy, while the session is restored, or without a client.
    rt::Awaitable<bool> sync(bool automatic);
    // The application became active: syncs when the last load is older than the refresh period, unless a sync gave
    // up less than 60 s of uptime ago.
    rt::Awaitable<void> syncIfDue();
    // The start-up road, once: the stored session's account refreshed, recovery or start-up retries when that
    // fails, and the start-up connection queued on every path. Never throws.
    rt::Awaitable<void> restore();
    // The sign-in form: true when signed in and the session is still the same (also when its catalogue failed to
    // load: accountCataloguePending and error tell). False at once while busy.
    rt::Awaitable<bool> login(std::string email, std::string password);
    // The catalogue of a signed-in account that failed to load, tried again now.
    rt::Awaitable<void> resumeAccountCatalogue();
    // Deletes every vault record and makes a new client; only while the vault could not be read and not busy.
    void resetLocalLogin();
    // Sign-out: stops the tunnel first (a stop that fails keeps the account), then ends the session at the service
    // and forgets everything shown for the account. Never throws.
    rt::Awaitable<void> logout();
    // ---- Diagnostic reports ----
    //
    // A report is drafted from local evidence only, recorded in the journal before it leaves, sent at most once
    // as a support ticket, and afterwards only checked against the service's ticket list, never sent again.

    // The report shown for preview and sending.
    const std::optional<DiagnosticDraft>& diagnosticDraft() const noexcept { return diagnosticDraft_; }
    // The receipt of the report in hand; only a `local` one may be sent.
    const std::optional<DiagnosticReceipt>& diagnosticReceipt() const noexcept { return diagnosticReceipt_; }
    // The signed-in account's receipts from the journal, newest first.
    const std::vector<DiagnosticReceipt>& diagnosticHistory() const noexcept { return diagnosticHistory_; }
    // The Chinese words for a receipt's state, as the status line and the history show them.
    static std::string_view receiptStateText(DiagnosticReceipt::State state) noexcept;
    // The status line of account and report actions.
    const std::optional<std::string>& accountMessage() const noexcept { return accountMessage_; }
    void setAccountMessage(std::optional<std::string> message);

    // Builds a draft of the signed-in account from the last attempt's trace, the connection log, the checklist
    // (or the evidence before capture), the tunnel's runtime and the last doubtful upload, and publishes it with
    // its receipt and the account's receipts. Nothing while busy, without an account, or when the session
    // changed meanwhile; a body the draft refuses (a link or a credential in it) sets error and keeps the
    // previous draft. A store that saves nothing reads neither log nor journal.
    rt::Awaitable<void> generateDiagnostics(std::string checklist);
    // Records the draft's receipt as `sending`, uploads the report as a support ticket, records and publishes the
    // outcome (`received`, or `unconfirmed` for an error or a reply without a valid id). Nothing without a
    // client, while busy, without a `local` receipt of the signed-in account. When the session or account
    // changed while the `sending` record was saved, nothing is sent and the record is put back as `local`.
    rt::Awaitable<void> sendDiagnostics();
    // Looks for an `unconfirmed` report of the signed-in account in the service's ticket list and records what
    // it finds; never uploads anything.
    rt::Awaitable<void> reconcileDiagnostic(DiagnosticReceipt receipt);

    // ---- Latency probes ----
    //
    // Direct round trips to the lines' servers over the physical network, outside the tunnel: reachability and
    // distance, not proof that the proxy protocol works. At most three run at once, for all callers together.

    static constexpr std::size_t probeLimit = 3;
    static constexpr std::string_view measuredAllText = "测速完成：TCP / UDP 直连往返延迟，不含代理认证或远端 DNS。";

    // Line ids being measured (at most three).
    const std::set<std::string>& probing() const noexcept { return probing_; }
    // The last successful measurement of each line id, in milliseconds.
    const std::map<std::string, double>& latencies() const noexcept { return latencies_; }
    // Line ids whose last measurement failed.
    const std::set<std::string>& failedProbes() const noexcept { return failedProbes_; }
    bool measuringAll() const noexcept { return measuringAll_; }

    // "测速中…" while measured, else the latency as "<whole ms> ms", else "超时 / 不可用" after a failure, else
    // "未测速".
    std::string latencyText(const NodeEndpoint& endpoint) const;
    // Measures one line over `path` (the current physical path when none); a line already measured, or a fourth
    // probe, is dropped silently. A failure (the path wait's included) marks the line failed and removes its old
    // latency; a cancellation marks nothing. Never throws.
    rt::Awaitable<void> measure(NodeEndpoint endpoint, std::optional<DirectNodeProbe::Path> path = std::nullopt);
    // Measures the lines in batches of three, each batch after the previous one ended, over one path lookup, and
    // ends with a notice. Nothing while a list or a single line is measured; a path failure is a notice and marks
    // no line. Never throws.
    rt::Awaitable<void> measureAll(std::vector<NodeEndpoint> endpoints);
    // For the self-check while no tunnel runs: whether the selected line, named by its opaque id `expected`,
    // answers through its own protocol. `unchecked` unless the tunnel is disconnected with no attempt being
    // prepared, no session being restored and a client, the line is the one diagnostics name, and all of this
    // still holds after the probe. Changes no state; never throws.
    rt::Awaitable<SelectedLineEvidence> probeIdleSelection(std::string expected);

    // ---- Notifications, account security and usage ----
    //
    // Each member asks the control API once and publishes only while the session it began in lasts; failures go
    // to error as their Chinese text (cancellations show nothing), except the usage tab's, which has its own line.

    static constexpr std::int64_t lastNotificationPage = 100'000;

    // The notification page on screen, replaced as a whole by each load.
    const std::vector<GuardNotification>& notifications() const noexcept { return notifications_; }
    std::int64_t notificationPage() const noexcept { return notificationPage_; }
    bool notificationsHasMore() const noexcept { return notificationsHasMore_; }
    bool notificationsLoading() const noexcept { return notificationsLoading_; }
    bool submittingSecurityAction() const noexcept { return submittingSecurityAction_; }
    // The merged usage pages, kept when a later load fails.
    const std::optional<ClientUsagePage>& usage() const noexcept { return usage_; }
    bool usageLoading() const noexcept { return usageLoading_; }
    const std::optional<std::string>& usageError() const noexcept { return usageError_; }

    // Ends the account's other sign-in sessions and says how many in accountMessage. Nothing while busy.
    rt::Awaitable<void> revokeOthers();
    // Loads page 1 to 100000 (others are ignored); one load at a time. A reply for another page, or without its
    // page number or more-pages flag, is GuardError server "NOTIFICATION_PAGE" and keeps the page on screen.
    rt::Awaitable<void> loadNotifications(std::int64_t page);
    // One notification by id (letters, digits, "-" and "_" only: GuardError invalidProfile, nothing sent), marked
    // read when it was unread; returned as fetched. None on failure or when the session changed.
    rt::Awaitable<std::optional<GuardNotification>> notificationDetail(std::string id);
    // Marks a notification read and sets the read time of its entry in the page on screen, if it is there.
    rt::Awaitable<void> markRead(std::string id);
    // Whether the current e-mail is confirmed for a security change; none on failure or a changed session.
    rt::Awaitable<std::optional<SecurityState>> securityConfirmation();
    // Sends an account-security action with its fields ("SEND_" actions send a code, the others change the
    // account); true when it succeeded in the same session. Nothing, and false, while busy.
    rt::Awaitable<bool> security(std::string action, std::map<std::string, std::string> fields);
    // Loads every usage page, merged; a failure keeps the earlier pages and sets usageError.
    rt::Awaitable<void> loadUsage();
    // ---- Updates ----

    // The update model, made with the store and kept for its whole life.
    const std::shared_ptr<MacUpdateModel>& updates() const noexcept { return updates_; }
    // Runs the model's check over the control API's release list; returns at once, touching nothing, for a store
    // that saves nothing, without a client or with nobody signed in.
    rt::Awaitable<void> checkUpdates(bool manual);
    // The release as the list offers it now (the first entry with the same code, digest and size), verified
    // again at the wall-clock time. "UPDATE_CHANGED" without a client or a bootstrap, when the client or the
    // signed-in account changed during the fetch, or when no entry matches; the fetch's and the verification's
    // errors unchanged.
    rt::Awaitable<MacUpdateRelease> freshUpdate(MacUpdateRelease release) override;
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease release) override;
    rt::Awaitable<void> stopForUpdate() override;

private:
    struct Passkey {};

public:
    GuardStore(Passkey, GuardStoreConfiguration configuration);

private:
    friend class GuardStoreInspector;  // the tests' view of the private working state

    UserDefaults& defaults() const;
    void write(std::string_view key, DefaultsValue value);
    void removeSetting(std::string_view key);
    void stored(StoreField field);
    template <class T>
    void publish(T& field, T value, StoreField which) {
        field = std::move(value);
        stored(which);
    }

    void readSettings();
    void connectAccount();
    void refreshIntervalStored();
    void modeStored();
    void selectionStored();
    void policyStored();
    void scheduleRefresh();

    // Session, sign-in and the catalogue sync.
    rt::Awaitable<void> refreshBootstrap();
    rt::Awaitable<void> apply(Bootstrap bootstrap);
    rt::Awaitable<void> finishLogin();
    void scheduleAccountRecovery();
    void retryStartupCatalogue();
    rt::Awaitable<void> accountSessionExpired();
    void clearAccountPresentation();
    std::shared_ptr<StoreAPI> makeAccountAPI();
    double uptimeSeconds() const;
    // True when the failure is the GuardError case `kind`.
    static bool failedWith(const std::exception_ptr& failure, GuardError::Kind kind);

    void beginProcessWrite();
    bool processWriteRunning() const;
    rt::Awaitable<void> writePendingUsage();
    rt::Awaitable<std::shared_ptr<ProcessUsageStore>> database(std::string account);
    // Makes room in a cache of per-account records (usage databases, connection logs) for one more: from two
    // entries on, one whose account is not the running tunnel's is dropped.
    template <class Cache>
    void makeRoom(Cache& cache) const {
        if (cache.size() < 2) return;
        for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
            if (entry->first != activeProcessAccount_) {
                cache.erase(entry);
                return;
            }
        }
    }
    // The storage folder of the local records: the configuration's, else MacStorage::directory().
    std::optional<std::filesystem::path> storageDirectory() const;
    rt::any_io_executor ioExecutor() const;
    Date wallNow() const;
    // The log of one account, cached (at most two, never dropping the running tunnel's account's); MacError system
    // "DIAGNOSTIC_DIRECTORY" without a storage folder.
    std::shared_ptr<ConnectionHistory> connectionLog(const std::string& account);
    // A journal on "diagnostic-receipts.json" (not cached); the same error.
    std::shared_ptr<DiagnosticJournal> journal() const;

    // The plan for a start or a line switch: the temporary exit's while it is in use and kept, else the
    // catalogue's from the selected line. GuardError::invalidProfile without a selected line.
    std::string configuration(bool keepTemporary) const;
    // Forgets the temporary exit in use (not told to the core).
    void clearTemporary();
    bool temporaryInUse() const;
    void showGeoProgress(Uuid epoch, Uuid intent, int percent);
    rt::Awaitable<void> attempt(std::shared_ptr<AttemptTrace> trace, std::shared_ptr<BeforeNetworkCapture> before,
                                Uuid intent, Uuid epoch, std::int64_t started);
    void finishAttempt(const std::shared_ptr<AttemptTrace>& trace, const std::shared_ptr<BeforeNetworkCapture>& before);
    void writeConnectionModes(bool tun, bool proxy);
    void showModeNotice();
    bool tunnelRunning() const;
    // Shows a failure's text under the connect button; a cancellation shows nothing.
    void showFailure(const std::exception_ptr& failure);

    // Temporary exits.
    TemporaryOrderJournal::Token temporaryOrderKey(const std::string& intent);
    void acknowledgeOrder(const TemporaryOrderJournal::Token& token);
    std::optional<std::string> temporaryOwner() const;
    void scheduleTemporaryExpiry(std::string leaseID, Date end);
    // The plan of one candidate, the lease's gateway; and the plan that returns the core to `activeID` (the exit
    // in use, or the catalogue). Both throw what building and validation throw.
    std::string temporaryPlanFor(const TemporaryCatalog::Item& lease, const std::string& candidate) const;
    std::string restorePlanFor(const std::string& activeID) const;
    // After a start with the temporary plan failed: a core that refuses an exit without a line in front of it
    // will refuse every start with that plan, so the exit is forgotten and the next start takes the catalogue.
    void forgetRefusedTemporary(const std::exception_ptr& failure);

    GuardStoreConfiguration configuration_;
    tovek::Observers<StoreField> observers_;

    // Fields in the order of their kind: published first, then working state.
    bool localCredentialsUnavailable_ = false;
    bool savesPreferences_ = true;
    bool showStatusBarIcon_ = true;
    bool startAtLogin_ = false;
    bool autoConnect_ = false;
    StartupConnection startupConnection_;
    rt::Task<void> startupRetry_;
    bool tunEnabled_ = false;
    bool systemProxyEnabled_ = true;
    std::optional<TransientNotice> notice_;
    rt::Task<void> noticeTask_;
    SubscriptionRefreshInterval refreshInterval_ = SubscriptionRefreshInterval::hourly;
    Uuid usageEpoch_ = Uuid::random();
    std::optional<Uuid> geoProgressIntent_;
    bool restoringSession_ = false;
    std::optional<Bootstrap> bootstrap_;
    std::vector<NodeEndpoint> endpoints_;
    std::optional<std::string> selection_;
    bool busy_ = false;
    std::optional<std::string> error_;
    RoutingMode mode_ = RoutingMode::rules;
    std::optional<GeoReceipt> geo_;
    ConnectionPolicy policy_;
    std::optional<std::string> processUsageError_;
    std::optional<std::string> activeProcessAccount_;
    std::map<std::string, std::shared_ptr<ProcessUsageStore>> processDatabases_;
    PendingProcessUsage pendingProcessUsage_;
    rt::Task<void> processWriteTask_;
    std::map<std::string, std::shared_ptr<ConnectionHistory>> connectionHistory_;
    std::shared_ptr<BeforeNetworkCapture> beforeCapture_;
    std::optional<std::string> beforeNode_;
    std::shared_ptr<AttemptTrace> connectionTrace_;
    std::optional<std::string> traceOwner_;
    std::optional<std::string> temporaryLeaseID_;
    std::optional<NodeEndpoint> temporaryParent_;
    std::optional<std::string> temporaryPlan_;
    std::optional<Date> temporaryEnd_;
    std::optional<std::string> temporaryNodeID_;
    std::optional<std::string> temporaryExitLabel_;
    rt::Task<void> temporaryExpiry_;
    std::unique_ptr<TemporaryOrderJournal> temporaryOrders_;
    std::string temporaryPurchaseMessage_;
    bool temporaryPurchaseInProgress_ = false;
    // Order tokens the service accepted whose acknowledgement failed. The store lives as long as the process, and
    // so do they: a reservation that returns one must not send it again (the service would take the new order for
    // the old one).
    std::set<std::string> unacknowledgedOrders_;
    Uuid sessionEpoch_ = Uuid::random();
    Uuid connectionIntent_ = Uuid::random();
    rt::Task<void> connectionTask_;
    bool connectionPreparing_ = false;
    bool tunChanging_ = false;
    bool restoringGuard_ = false;
    bool mustStopExpiredTunnel_ = false;
    std::optional<Date> lastSync_;
    std::set<std::string> favorites_;
    std::shared_ptr<StoreAPI> api_;
    std::shared_ptr<TunnelController> tunnel_;
    rt::Task<void> refreshTask_;
    bool accountCataloguePending_ = false;
    rt::Task<void> accountRecovery_;
    // Seconds of monotonic uptime before which syncIfDue() does not sync (set by a sync that gave up).
    double nextAutomaticRefresh_ = 0;

    // Diagnostic reports
    std::optional<DiagnosticDraft> diagnosticDraft_;
    std::optional<DiagnosticReceipt> diagnosticReceipt_;
    std::vector<DiagnosticReceipt> diagnosticHistory_;
    std::optional<std::string> accountMessage_;

    // Latency probes
    std::set<std::string> probing_;
    std::map<std::string, double> latencies_;
    std::set<std::string> failedProbes_;
    bool measuringAll_ = false;

    // Notifications, account security and usage
    std::vector<GuardNotification> notifications_;
    std::int64_t notificationPage_ = 1;
    bool notificationsHasMore_ = false;
    bool notificationsLoading_ = false;
    bool submittingSecurityAction_ = false;
    std::optional<ClientUsagePage> usage_;
    bool usageLoading_ = false;
    std::optional<std::string> usageError_;

    // ---- Updates ----
    void makeUpdates();
    // Abandons the update model's running work (a sign-out, an expired session).
    void cancelUpdateWork();
    std::shared_ptr<MacUpdateModel> updates_;
};

}  // namespace tovek
