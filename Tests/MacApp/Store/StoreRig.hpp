#pragma once

// The store's test bench: the store on a runtime of no io threads over a manual clock, so the test is the main
// thread and runs the store's tasks with settle(); the vault in a scratch folder; settings in memory or in a
// scratch FileDefaults; and a scripted control API whose calls wait for the test to settle them, in any order.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacApp/Controller/ControllerRig.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::storetest {

// A control API whose calls are answered by the test: each call is logged and waits on a promise the test keeps.
class ScriptedAPI final : public StoreAPI {
public:
    struct GeoCall {
        bool refresh = false;
        GeoProgress progress;
        rt::OneShot<ControlAPI::PreparedGeo> answer;
    };

    rt::Awaitable<ControlAPI::PreparedGeo> prepareGeo(bool refresh, GeoProgress progress) override {
        GeoCall call{refresh, std::move(progress), {}};
        auto answer = call.answer;
        geoCalls.push_back(std::move(call));
        co_return co_await answer.wait();
    }

    std::deque<GeoCall> geoCalls;

    // ---- Temporary exits ----
    // The service's request log of "/api/client/v1/temporary-proxies": every call with its method, body and query.
    struct TemporaryCall {
        std::string method;
        std::optional<Pairs> body;
        Pairs query;
        rt::OneShot<Bytes> answer;
        // The body's value for `key`, empty when absent.
        std::string field(std::string_view key) const {
            if (body) {
                for (const auto& [name, value] : *body)
                    if (name == key) return value;
            }
            return {};
        }
    };
    rt::Awaitable<Bytes> temporaryProxies(std::string method, std::optional<Pairs> body, Pairs query) override {
        TemporaryCall call{std::move(method), std::move(body), std::move(query), {}};
        auto answer = call.answer;
        temporaryCalls.push_back(std::move(call));
        co_return co_await answer.wait();
    }
    std::deque<TemporaryCall> temporaryCalls;
    // ---- Session and catalogue ----
    // Like the real client: a sign-in that succeeds holds a session and writes "customer"; a sign-out drops both
    // records whatever the service answered; a call answered with GuardError sessionExpired drops the session and
    // both records, tells the store through its expiry callback, then fails.
    struct LoginCall {
        std::string email;
        std::string password;
        rt::OneShot<> answer;
    };
    struct ProfileCall {
        std::string address;
        rt::OneShot<std::vector<NodeEndpoint>> answer;
    };

    rt::Awaitable<bool> hasSession() override { co_return session; }
    rt::Awaitable<void> login(std::string email, std::string password) override {
        LoginCall call{std::move(email), std::move(password), {}};
        auto answer = call.answer;
        loginCalls.push_back(std::move(call));
        co_await answered(answer);
        session = true;
        AppCredentialVault(vaultFolder).write(toBytes(std::string(cookie)), "customer");
    }
    rt::Awaitable<void> logout() override {
        rt::OneShot<> answer;
        logoutCalls.push_back(answer);
        std::exception_ptr failure;
        try {
            co_await answer.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        dropSession();
        if (failure) std::rethrow_exception(failure);
    }
    rt::Awaitable<Bootstrap> bootstrap() override {
        rt::OneShot<Bootstrap> answer;
        bootstrapCalls.push_back(answer);
        co_return co_await answered(answer);
    }
    rt::Awaitable<std::vector<NodeEndpoint>> profile(std::string address) override {
        ProfileCall call{std::move(address), {}};
        auto answer = call.answer;
        profileCalls.push_back(std::move(call));
        co_return co_await answered(answer);
    }
    rt::Awaitable<void> revalidateEntrance() override {
        ++revalidations;
        co_return;
    }

    // Settles the oldest pending call of its kind.
    void answerBootstrap(Bootstrap value) { take(bootstrapCalls).resume(std::move(value)); }
    void answerProfile(std::vector<NodeEndpoint> lines) { take(profileCalls).answer.resume(std::move(lines)); }
    template <class E>
    void failBootstrap(E error) {
        take(bootstrapCalls).fail(std::move(error));
    }
    template <class E>
    void failProfile(E error) {
        take(profileCalls).answer.fail(std::move(error));
    }
    // Ends every call still pending with a cancellation, so no frame outlives the bench.
    void abandon() {
        for (auto& call : geoCalls)
            call.answer.fail(rt::CancellationError());
        for (auto& call : loginCalls)
            call.answer.fail(rt::CancellationError());
        for (auto& call : logoutCalls)
            call.fail(rt::CancellationError());
        for (auto& call : bootstrapCalls)
            call.fail(rt::CancellationError());
        for (auto& call : profileCalls)
            call.answer.fail(rt::CancellationError());
        for (auto& call : temporaryCalls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
        abandonRequests();
        for (auto& list : updateLists)
            if (!list.isCompleted()) list.fail(rt::CancellationError());
    }

    static constexpr std::string_view cookie = "cookie-9f8e7d6c5b4a";
    SessionExpiredCallback onExpired;
    std::filesystem::path vaultFolder;
    bool session = false;
    std::deque<LoginCall> loginCalls;
    std::deque<rt::OneShot<>> logoutCalls;
    std::deque<rt::OneShot<Bootstrap>> bootstrapCalls;
    std::deque<ProfileCall> profileCalls;
    int revalidations = 0;

private:
    template <class Queue>
    static typename Queue::value_type take(Queue& queue) {
        if (queue.empty()) throw std::logic_error("no such call is pending");
        auto call = std::move(queue.front());
        queue.pop_front();
        return call;
    }
    void dropSession() {
        session = false;
        AppCredentialVault vault(vaultFolder);
        vault.write(std::nullopt, "customer");
        vault.write(std::nullopt, "account-snapshot");
    }
    template <class T>
    rt::Awaitable<T> answered(rt::OneShot<T> answer) {
        std::exception_ptr expired;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await answer.wait();
                co_return;
            } else {
                co_return co_await answer.wait();
            }
        } catch (const GuardError& error) {
            if (!error.is(GuardError::Kind::sessionExpired)) throw;
            expired = std::current_exception();
        }
        dropSession();
        if (onExpired) co_await onExpired();
        std::rethrow_exception(expired);
    }

public:
    // ---- Diagnostic reports, notifications, account security and usage ----

    // One call of the control API's pipeline: the service's request log, and the reply the test gives.
    struct Call {
        std::string path;
        std::string method;
        std::optional<ControlAPI::Pairs> body;
        ControlAPI::Pairs query;
        bool envelope = true;
        rt::OneShot<Bytes> answer;

        // Answers with a successful envelope around `data` (JSON text).
        void reply(const std::string& data) const {
            answer.resume(toBytes("{\"success\":true,\"data\":" + data + "}"));
        }
        // The body's value of `key`, or none.
        std::optional<std::string> field(std::string_view key) const {
            if (!body) return std::nullopt;
            for (const auto& [name, value] : *body)
                if (name == key) return value;
            return std::nullopt;
        }
    };
    struct UsageCall {
        std::int64_t page = 0;
        rt::OneShot<ClientUsagePage> answer;
    };

    rt::Awaitable<Bytes> request(std::string path, std::string method, std::optional<ControlAPI::Pairs> body,
                                 ControlAPI::Pairs query, bool envelope) override {
        Call call{std::move(path), std::move(method), std::move(body), std::move(query), envelope, {}};
        auto answer = call.answer;
        calls.push_back(std::move(call));
        co_return co_await answer.wait();
    }
    rt::Awaitable<ClientUsagePage> usage(std::int64_t page) override {
        UsageCall call{page, {}};
        auto answer = call.answer;
        usageCalls.push_back(std::move(call));
        co_return co_await answer.wait();
    }
    // Fails every call of the reports' family still waiting (abandon() ends them all).
    void abandonRequests() {
        for (auto& call : calls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
        for (auto& call : usageCalls)
            if (!call.answer.isCompleted()) call.answer.fail(rt::CancellationError());
    }

    std::deque<Call> calls;
    std::deque<UsageCall> usageCalls;

    // ---- Updates ----
    // Each list request waits for the test: it answers the oldest with `updateLists.front().resume(...)`.
    rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates() override {
        rt::OneShot<std::vector<MacUpdateRelease>> answer;
        updateLists.push_back(answer);
        co_return co_await answer.wait();
    }
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease) override { co_return updateCookieText; }

    std::deque<rt::OneShot<std::vector<MacUpdateRelease>>> updateLists;
    std::optional<std::string> updateCookieText;
};

// Latency probes whose path lookups, measurements and line probes wait for the test.
struct ScriptedProbes {
    struct Measurement {
        NodeEndpoint line;
        DirectNodeProbe::Path path;
        rt::OneShot<double> answer;
    };
    struct LineProbe {
        TunnelProfile profile;
        rt::OneShot<SelectedLineEvidence> answer;
    };
    std::deque<rt::OneShot<DirectNodeProbe::Path>> paths;
    std::deque<Measurement> measurements;
    std::deque<LineProbe> lineProbes;

    void abandon() {
        for (auto& path : paths)
            if (!path.isCompleted()) path.fail(rt::CancellationError());
        for (auto& measurement : measurements)
            if (!measurement.answer.isCompleted()) measurement.answer.fail(rt::CancellationError());
        for (auto& probe : lineProbes)
            if (!probe.answer.isCompleted()) probe.answer.fail(rt::CancellationError());
    }
    // The measurements not yet answered.
    std::size_t waiting() const {
        return static_cast<std::size_t>(
            std::count_if(measurements.begin(), measurements.end(), [](auto& m) { return !m.answer.isCompleted(); }));
    }
};

inline NodeEndpoint line(std::string id, std::string host = "hk.example") {
    NodeEndpoint node;
    node.id = std::move(id);
    node.name = "香港";
    node.host = std::move(host);
    node.port = 8443;
    node.transport = NodeTransport::hysteria2;
    node.credential = "secret";
    node.parameters = {{"sni", "hk.example"}};
    return node;
}

// The bootstrap of the account "user@example.com"; the revision tells loads apart.
inline Bootstrap account(std::string revision = "r1") {
    Bootstrap bootstrap;
    bootstrap.account.email = "user@example.com";
    bootstrap.subscription.profileUrl = "https://gw.example/api/client/v1/profile";
    bootstrap.subscription.managed = true;
    bootstrap.subscription.status = "ACTIVE";
    bootstrap.subscription.profileRevision = std::move(revision);
    return bootstrap;
}

// The core's status on `active`.
inline controllertest::Outcome onLine(std::optional<std::string> active, RuntimePhase phase = RuntimePhase::connected) {
    RuntimeStatus status;
    status.phase = phase;
    status.activeID = std::move(active);
    return {CoreReply(status), nullptr, false};
}

// An available lease of the shipped gateway host until `until`, with its credentials.
inline TemporaryCatalog::Item lease(std::string id, Date until) {
    TemporaryCatalog::Item item;
    item.id = std::move(id);
    item.region = "HK";
    item.exitIp = "203.0.113.9";
    item.state = "available";
    item.expiresAt = encoding::formatInternetDate(until);
    item.connection = TemporaryCatalog::Connection{.host = HostContext{}.temporaryGatewayHost,
                                                   .connectionHost = "192.0.2.7",
                                                   .port = 8080,
                                                   .username = "lease-user",
                                                   .password = "lease-password-secret"};
    return item;
}

inline GeoReceipt receipt(char digit = 'a') {
    return GeoReceipt{.id = std::string(64, digit), .domains = 120, .prefixes = 45, .preparedAt = Date(1000)};
}

// Opens the store's private working state to the tests.
}  // namespace tovek::storetest

namespace tovek {
class GuardStoreInspector {
public:
    explicit GuardStoreInspector(GuardStore& store) : store_(store) {}
    std::optional<std::string>& temporaryPlan() { return store_.temporaryPlan_; }
    std::optional<Date>& temporaryEnd() { return store_.temporaryEnd_; }
    void setEndpoints(std::vector<NodeEndpoint> endpoints) { store_.endpoints_ = std::move(endpoints); }
    // A new catalogue as a sync applies it: stored, then the observers are told.
    void publishEndpoints(std::vector<NodeEndpoint> endpoints) {
        store_.publish(store_.endpoints_, std::move(endpoints), StoreField::endpoints);
    }
    void setGeo(std::optional<GeoReceipt> geo) { store_.geo_ = std::move(geo); }
    void renewSession() { store_.sessionEpoch_ = Uuid::random(); }
    std::string configuration(bool keepTemporary) { return store_.configuration(keepTemporary); }
    bool startupPending() const { return store_.startupConnection_.pending; }
    void setActiveProcessAccount(std::optional<std::string> key) { store_.activeProcessAccount_ = std::move(key); }
    void signIn(std::string email) {
        Bootstrap bootstrap;
        bootstrap.account.email = std::move(email);
        store_.bootstrap_ = std::move(bootstrap);
    }
    const PendingProcessUsage& pendingProcessUsage() const { return store_.pendingProcessUsage_; }
    bool writing() const { return store_.processWriteRunning(); }
    rt::Task<void> writeTask() const { return store_.processWriteTask_; }
    std::size_t openDatabases() const { return store_.processDatabases_.size(); }
    // What a connection attempt sets when it begins.
    void beginAttempt(std::shared_ptr<AttemptTrace> trace, std::optional<std::string> owner,
                      std::shared_ptr<BeforeNetworkCapture> before = nullptr) {
        store_.connectionTrace_ = std::move(trace);
        store_.traceOwner_ = std::move(owner);
        store_.beforeCapture_ = std::move(before);
        store_.beforeNode_ = store_.diagnosticNode();
    }
    void useTemporary(Date end, std::string nodeID) {
        store_.temporaryEnd_ = end;
        store_.temporaryNodeID_ = std::move(nodeID);
    }
    // A lease of the temporary exits held (or none), as a lease's connection publishes it.
    void publishTemporaryLease(std::optional<std::string> leaseID, std::optional<std::string> nodeID,
                               std::optional<std::string> label) {
        store_.temporaryNodeID_ = std::move(nodeID);
        store_.temporaryExitLabel_ = std::move(label);
        store_.publish(store_.temporaryLeaseID_, std::move(leaseID), StoreField::temporaryLeaseID);
    }
    const std::map<std::string, std::shared_ptr<ConnectionHistory>>& logs() const { return store_.connectionHistory_; }
    std::shared_ptr<ConnectionHistory> connectionLog(const std::string& key) { return store_.connectionLog(key); }
    const std::shared_ptr<AttemptTrace>& connectionTrace() const { return store_.connectionTrace_; }
    // Temporary exits
    void setPurchaseInProgress(bool running) { store_.temporaryPurchaseInProgress_ = running; }
    void setTemporaryLeaseID(std::optional<std::string> id) { store_.temporaryLeaseID_ = std::move(id); }
    const std::optional<NodeEndpoint>& temporaryParent() const { return store_.temporaryParent_; }

    // Diagnostic reports, latency probes, notifications and usage
    // What a sign-out does to the session: a new epoch and no account.
    void signOut() {
        store_.sessionEpoch_ = Uuid::random();
        store_.bootstrap_.reset();
    }
    void setBusy(bool busy) { store_.busy_ = busy; }
    void setConnectionPreparing(bool preparing) { store_.connectionPreparing_ = preparing; }
    void setRestoringSession(bool restoring) { store_.restoringSession_ = restoring; }

    // The tab pages' inputs, published as the store's own loads publish them.
    void publishBootstrap(std::optional<Bootstrap> bootstrap) {
        store_.publish(store_.bootstrap_, std::move(bootstrap), StoreField::bootstrap);
    }
    void publishUsage(std::optional<ClientUsagePage> usage) {
        store_.publish(store_.usage_, std::move(usage), StoreField::usage);
    }
    void publishLastSync(std::optional<Date> date) { store_.publish(store_.lastSync_, date, StoreField::lastSync); }

private:
    GuardStore& store_;
};
}  // namespace tovek

namespace tovek::storetest {

class StoreRig {
public:
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 0, .blockingThreads = 1, .timeSource = clock}};
    std::filesystem::path scratch = makeScratch();
    std::filesystem::path vaultFolder = scratch / "vault";
    std::filesystem::path storage = scratch / "storage";
    MemoryDefaults memory;
    std::unique_ptr<FileDefaults> file;
    std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
    // Login-item saves: (enabled, bundle), and whether the next one fails.
    std::vector<std::pair<bool, std::filesystem::path>> loginItems;
    bool loginItemFails = false;
    bool apiFails = false;
    // A real client in place of the scripted one (the integration tests' ControlAPI against the fake service).
    std::function<std::shared_ptr<StoreAPI>(SessionExpiredCallback)> client;
    // The update model's background check, until the store holds its MacUpdateModel.
    std::function<rt::Awaitable<void>(bool manual)> checkUpdates;
    int updateCancels = 0;
    // The store's main executor: the runtime's io executor (run by settle()) unless a test drives the main loop.
    std::optional<rt::any_io_executor> mainExecutor;
    // Where the store's usage databases run their actors; the main executor when empty (which must then be an
    // io_context's, not the Qt loop's).
    std::optional<rt::any_io_executor> ioExecutor;
    // The key the store's update model verifies manifests with; the built-in one when empty. The model's parts
    // (its download and updater client) as the test gives them.
    std::optional<Bytes> updateKey;
    MacUpdateDependencies updates;
    // The real tunnel controller's core client, scripted, and the path monitors of its starts.
    std::shared_ptr<controllertest::ScriptedTunnelClient> core =
        std::make_shared<controllertest::ScriptedTunnelClient>();
    std::vector<std::shared_ptr<controllertest::ScriptedPathMonitor>> monitors;
    ScriptedProbes probes;

    // Operations the test started on the main executor (run()); each is cancelled, and every call still pending
    // ended, before the bench goes (stopRunning()).
    std::vector<rt::Task<void>> running;

    ~StoreRig() {
        stopRunning();
        core->abandonHeld();
        settle();
        // The evidence of an attempt is refined on the worker thread; its task ends before the runtime does.
        drainWorkers();
        std::filesystem::remove_all(scratch);
    }

    AppCredentialVault vault() const { return AppCredentialVault(vaultFolder); }

    // Settings in a scratch file instead of memory.
    FileDefaults& useFile() {
        file = std::make_unique<FileDefaults>(scratch / "config" / "defaults.json");
        return *file;
    }

    std::shared_ptr<GuardStore> make(bool useAPI = true) {
        GuardStoreConfiguration configuration{.main = mainExecutor.value_or(runtime.executor()),
                                              .io = ioExecutor.value_or(rt::any_io_executor()),
                                              .time = clock,
                                              .useAPI = useAPI};
        configuration.api.vaultDirectory = vaultFolder;
        configuration.api.storageDirectory = storage;
        configuration.api.defaults = file ? static_cast<UserDefaults*>(file.get()) : &memory;
        configuration.makeAPI = [this](ControlAPIConfiguration,
                                       SessionExpiredCallback onExpired) -> std::shared_ptr<StoreAPI> {
            if (apiFails) throw AppCredentialError(AppCredentialError::Code::damaged);
            if (client) return client(std::move(onExpired));
            api->onExpired = std::move(onExpired);
            api->vaultFolder = vaultFolder;
            return api;
        };
        configuration.saveLoginItem = [this](bool enabled, const std::filesystem::path& bundle) {
            if (loginItemFails) throw std::runtime_error("login item");
            loginItems.emplace_back(enabled, bundle);
        };
        configuration.bundle = "/opt/tovek/托维.app";
        configuration.checkUpdates = checkUpdates;
        configuration.cancelUpdates = [this] { ++updateCancels; };
        configuration.updateKey = updateKey;
        configuration.updates = updates;
        TunnelControllerDependencies tunnel;
        tunnel.makeClient = [client = core](CoreClient::ProcessUsageSink) { return client; };
        tunnel.bundle = "/opt/tovek/托维.app";
        tunnel.storageDirectory = [this] { return std::optional(storage); };
        tunnel.makePathMonitor = [this] {
            monitors.push_back(std::make_shared<controllertest::ScriptedPathMonitor>());
            return monitors.back();
        };
        configuration.tunnel = std::move(tunnel);
        configuration.probePath = [this]() -> rt::Awaitable<DirectNodeProbe::Path> {
            rt::OneShot<DirectNodeProbe::Path> answer;
            probes.paths.push_back(answer);
            co_return co_await answer.wait();
        };
        configuration.measureLine = [this](NodeEndpoint endpoint, DirectNodeProbe::Path path) -> rt::Awaitable<double> {
            ScriptedProbes::Measurement measurement{std::move(endpoint), path, {}};
            auto answer = measurement.answer;
            probes.measurements.push_back(std::move(measurement));
            co_return co_await answer.wait();
        };
        configuration.probeSelectedLine = [this](TunnelProfile profile) -> rt::Awaitable<SelectedLineEvidence> {
            ScriptedProbes::LineProbe probe{std::move(profile), {}};
            auto answer = probe.answer;
            probes.lineProbes.push_back(std::move(probe));
            co_return co_await answer.wait();
        };
        return GuardStore::make(std::move(configuration));
    }

    // Every file under the scratch folder (settings, vault, logs) whose bytes hold `text`.
    std::vector<std::filesystem::path> filesHolding(std::string_view text) const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), {}};
            if (bytes.find(text) != std::string::npos) found.push_back(entry.path());
        }
        return found;
    }
    // Starts an operation of the store and runs it as far as it goes.
    void run(rt::Awaitable<void> op) {
        running.push_back(rt::spawn(runtime.executor(), std::move(op)));
        settle();
    }
    // Fails the control API's waiting calls and cancels the operations run() started, while their store lives
    // (a bench that holds the store calls it first).
    void stopRunning() {
        api->abandon();
        probes.abandon();
        for (auto& task : running)
            task.cancel();
        settle();
    }
    // Runs every handler that is ready on the main executor, the test's thread.
    void settle() {
        while (runtime.ioContext().poll() > 0) {
        }
    }
    // Lets work handed to the one worker thread end, then runs what it resumed.
    void drainWorkers() {
        rt::blockOn(runtime, rt::runBlocking([](const rt::CancelFlag&) {}));
        settle();
    }
    // Moves both clocks and runs what woke.
    void advance(std::chrono::milliseconds d) {
        settle();
        clock->advance(d);
        settle();
    }

private:
    static std::filesystem::path makeScratch() {
        std::string name = "/tmp/tv-store-XXXXXX";
        return ::mkdtemp(name.data());
    }
};

}  // namespace tovek::storetest
