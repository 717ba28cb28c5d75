#pragma once

// The connection self-check: nine checks run in a fixed order, one row each, a one-line summary and a text
// summary for the diagnostic report. The diagnostics screen owns one checklist for as long as it is shown; the
// check card shows it and starts or cancels its run.
//
//     auto checklist = ConnectionChecklist::make(main, ChecklistSystem::machine(main, io));
//     checklist->addObserver([](ConnectionChecklist::Property) { ... });
//     checklist->start(store);          // one run on the main executor
//     checklist->observe(*store);       // every 0.5 s while the screen is visible: a changed scope makes it stale
//     checklist->leave();               // the screen went: a running check is cancelled, a result goes stale
//
// Threading: every member runs on the main executor, and so do the run, its observers and the path watch's
// reports (the monitor's own strand posts them here with the watch's generation). The run is one task that
// holds the checklist until its end steps are done, so the screen may drop its checklist while a run still owes
// the core an `endDiagnostic`. The route check and the lookup run on the worker pool and are awaited to their
// end, also after a cancellation.
//
// Clocks: the readiness deadline, the polls and the durations read the monotonic clock of `system.time`;
// check 5's sleep is monotonic too (one clock for everything the deadline bounds).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Plan/RoutingMode.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Status/TunnelPhase.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "MacApp/Model/Observers.hpp"
#include "MacSupport/Diagnostics/CaptureOwnership.hpp"
#include "MacSupport/Diagnostics/DiagnosticGuard.hpp"
#include "MacSupport/Diagnostics/DiagnosticResponse.hpp"
#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Network/SystemCommands.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

class GuardStore;
class TunnelController;

// The nine checks in run and row order.
enum class MacCheck : std::uint8_t { coexistence, account, selection, network, core, line, capture, routing, request };
inline constexpr std::size_t macCheckCount = 9;
// Every check, in order.
const std::vector<MacCheck>& allChecks();
// The row title ("其他网络接管" …), and the check of a title (exact text).
std::string_view title(MacCheck check) noexcept;
std::optional<MacCheck> checkOfTitle(std::string_view text);

// The seventeen failure causes; the name is the run's failure code.
enum class CheckCause : std::uint8_t {
    sessionUnavailable,
    nodeUnavailable,
    modesDisabled,
    noPhysicalPath,
    helperMissing,
    busy,
    coreTimeout,
    lineTimeout,
    missingCoreIdentity,
    activeGuardMismatch,
    utunMissing,
    proxyMismatch,
    routeMismatch,
    resolverMismatch,
    lookupFailed,
    responseUnverified,
    requestFailed,
};
std::string_view name(CheckCause cause) noexcept;
// The cause of a name, case-sensitive.
std::optional<CheckCause> causeOfName(std::string_view text);

// One row; also what a failing check throws.
struct CheckFinding {
    std::string state;
    std::string detail;
    std::string repair;
    std::optional<CheckCause> cause;
    friend bool operator==(const CheckFinding&, const CheckFinding&) = default;
};

// What a result depends on; a result holds while a fresh scope equals the one its run took.
struct CheckScope {
    Uuid session;
    std::optional<std::string> owner;
    std::optional<std::string> node;
    std::optional<std::string> subscriptionRevision;
    RoutingMode mode = RoutingMode::rules;
    bool tun = false;
    bool proxy = false;
    std::string physical;

    // The store's values now, with the physical network's fingerprint `physical`.
    static CheckScope of(const GuardStore& store, std::string physical);
    friend bool operator==(const CheckScope&, const CheckScope&) = default;
};

// The system the checks read, each part replaceable by the tests. `machine()` gives the machine's own.
struct ChecklistSystem {
    // The clocks of the main executor's runtime (readings outside the run: step times, the deadline).
    std::shared_ptr<rt::TimeSource> time;
    // PhysicalNetworkFingerprint::current(); "unavailable/unavailable" when the dump fails.
    std::function<std::string()> fingerprint;
    // The desktop's proxy settings now (DesktopProxySettings::current()); null when none are configured.
    std::function<std::shared_ptr<const ProxySettings>()> proxySettings;
    // The core's last desktop mirror outcome ("desktop-mirror.json" of the proxy store); none when absent.
    std::function<std::optional<DesktopMirrorStatus>()> mirrorStatus;
    // The system resolvers' file, the names of the lookup check and the runner of the route and lookup tools.
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    HostContext host;
    std::shared_ptr<CommandRunning> runner;
    // if_nametoindex.
    std::function<unsigned(const std::string&)> interfaceIndex;
    // Check 0's sample of the network coexistence.
    std::function<rt::Awaitable<NetworkCoexistence::Sample>(PublicResolvers, std::shared_ptr<const ProxySettings>)>
        sample;
    // Check 8's DNS-over-HTTPS probe.
    std::function<rt::Awaitable<DiagnosticResponse>(DiagnosticResolver, std::optional<int> expectedProxy,
                                                    std::shared_ptr<const ProxySettings>)>
        fetch;
    // The application bundle; its "Contents/Helpers/TovekCore" must be a regular file the user may execute.
    std::filesystem::path bundle;
    // The path watch (a PhysicalPathMonitor over pathDigest on the main executor).
    std::function<std::shared_ptr<PathMonitor>()> makePathMonitor;

    // `io`: where the probe's HTTP session runs (the runtime's io executor).
    static ChecklistSystem machine(rt::any_io_executor main, rt::any_io_executor io);
};

class ConnectionChecklist : public std::enable_shared_from_this<ConnectionChecklist> {
public:
    enum class Property { rows, running, summary };

    static constexpr std::chrono::seconds readinessDeadline{55};
    static constexpr std::chrono::milliseconds corePoll{150};
    static constexpr std::chrono::milliseconds linePoll{450};

    // Texts of the lifecycle, the card and the run.
    static constexpr std::string_view staleSummary = "上次结果已失效。请按当前账号、网络与线路重新检查。";
    static constexpr std::string_view cancellingSummary = "正在取消并清理本轮检查…";

    static std::shared_ptr<ConnectionChecklist> make(rt::any_io_executor main, ChecklistSystem system);
    ConnectionChecklist(const ConnectionChecklist&) = delete;
    ConnectionChecklist& operator=(const ConnectionChecklist&) = delete;

    std::uint64_t addObserver(Observers<Property>::Observer observer) { return observers_.add(std::move(observer)); }
    void removeObserver(std::uint64_t token) { observers_.remove(token); }

    // Published.
    const std::map<MacCheck, CheckFinding>& rows() const noexcept { return rows_; }
    bool running() const noexcept { return running_; }
    const std::string& summary() const noexcept { return summary_; }
    // Read by the card and the tests.
    MacCheck current() const noexcept { return current_; }
    bool stale() const noexcept { return stale_; }
    const Uuid& checkID() const noexcept { return checkID_; }
    const std::map<MacCheck, std::int64_t>& durations() const noexcept { return durations_; }
    std::optional<MacCheck> failedCheck() const noexcept { return failedCheck_; }
    const std::optional<std::string>& failureCode() const noexcept { return failureCode_; }
    const std::optional<DiagnosticGuard>& live() const noexcept { return live_; }
    const std::optional<NetworkCoexistence>& coexistence() const noexcept { return coexistence_; }
    const std::optional<CaptureOwnership>& sampledOwner() const noexcept { return sampledOwner_; }
    bool watchingPath() const noexcept { return pathMonitor_ != nullptr; }
    const rt::Task<void>& task() const noexcept { return task_; }

    // The check card's button while a run is on: the cancelling summary, then the run's task cancelled.
    void cancel();
    // Starts a run over the store's scope now; nothing while one runs.
    void start(std::shared_ptr<GuardStore> store);
    // The staleness check (the screen calls it every 0.5 s while visible).
    void observe(const GuardStore& store);
    // The screen went away.
    void leave();
    // The result no longer holds: stale, the run cancelled, rows cleared, the stale summary.
    void invalidate();

    // The text summary of the last result for the diagnostic report; empty when stale or without rows.
    std::string logSummary() const;

private:
    struct RunState;
    ConnectionChecklist(rt::any_io_executor main, ChecklistSystem system);

    std::int64_t uptimeMs() const;
    CheckScope scopeOf(const GuardStore& store) const;
    void setRow(MacCheck check, CheckFinding finding);
    void setRows(std::map<MacCheck, CheckFinding> rows);
    void setSummary(std::string summary);
    void setRunning(bool running);
    void monitorPath();
    void stopPathWatch();

    void step(MacCheck check);
    void pass(std::string detail);
    rt::Awaitable<CaptureOwnership> owner(GuardStore& store, RunState& run);
    void showCoexistence(NetworkCoexistence value);
    rt::Awaitable<void> inspectNetwork(GuardStore& store, RunState& run);

    rt::Awaitable<void> run(std::shared_ptr<GuardStore> store, CheckScope context);
    rt::Awaitable<void> checks(GuardStore& store, RunState& run);
    void checkAccount(GuardStore& store, const CheckScope& context);
    void checkSelection(GuardStore& store, const CheckScope& context);
    void checkNetwork(const CheckScope& context);
    rt::Awaitable<void> checkCore(GuardStore& store, RunState& run);
    rt::Awaitable<void> checkLine(GuardStore& store, RunState& run);
    void checkCapture(RunState& run);
    rt::Awaitable<void> checkRouting(RunState& run);
    rt::Awaitable<void> checkRequest(GuardStore& store, RunState& run);
    void recordFailure(std::exception_ptr error, bool cancelled);
    std::vector<std::string> expectedDNS(const CheckScope& context) const;
    rt::Awaitable<bool> routesMatch(std::string utun, std::vector<std::string> dns) const;

    const rt::any_io_executor main_;
    const ChecklistSystem system_;
    Observers<Property> observers_;

    std::map<MacCheck, CheckFinding> rows_;
    bool running_ = false;
    std::string summary_;
    MacCheck current_ = MacCheck::account;
    rt::Task<void> task_;
    std::optional<CheckScope> scope_;
    std::optional<DiagnosticGuard> live_;
    bool stale_ = false;
    std::shared_ptr<PathMonitor> pathMonitor_;
    Uuid pathMonitorID_ = Uuid::random();
    bool receivedInitialPath_ = false;
    Uuid checkID_ = Uuid::random();
    std::int64_t stepStarted_ = 0;
    std::map<MacCheck, std::int64_t> durations_;
    std::optional<MacCheck> failedCheck_;
    std::optional<std::string> failureCode_;
    std::optional<NetworkCoexistence> coexistence_;
    std::optional<NetworkCoexistence> beforeCapture_;
    std::optional<CaptureOwnership> sampledOwner_;
    std::optional<TunnelPhase> completedPhase_;
};

}  // namespace tovek
