#pragma once

// The store's test bench: the store on a runtime of no io threads over a manual clock, so the test is the main
// thread and runs the store's tasks with settle(); the vault in a scratch folder; settings in memory or in a
// scratch FileDefaults; and a scripted control API whose calls wait for the test to settle them, in any order.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/Plan/FileDefaults.hpp"
#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacApp/Controller/ControllerRig.hpp"
#include "MacApp/Store/GuardStore.hpp"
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

    // ---- Updates ----
    // Each list request waits for the test: it answers the oldest with `updateLists.front().resume(...)`.
    rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates() override {
        rt::OneShot<std::vector<MacUpdateRelease>> answer;
        updateLists.push_back(answer);
        co_return co_await answer.wait();
    }
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease) override { co_return cookie; }

    std::deque<rt::OneShot<std::vector<MacUpdateRelease>>> updateLists;
    std::optional<std::string> cookie;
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
    const std::map<std::string, std::shared_ptr<ConnectionHistory>>& logs() const { return store_.connectionHistory_; }
    std::shared_ptr<ConnectionHistory> connectionLog(const std::string& key) { return store_.connectionLog(key); }
    void setLastSync(Date date) { store_.lastSync_ = date; }
    const std::shared_ptr<AttemptTrace>& connectionTrace() const { return store_.connectionTrace_; }
    // Updates: nobody signed in any more.
    void signOut() { store_.bootstrap_.reset(); }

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
    // The key the store's update model verifies manifests with; the built-in one when empty. The model's parts
    // (its download and updater client) as the test gives them.
    std::optional<Bytes> updateKey;
    MacUpdateDependencies updates;
    // The real tunnel controller's core client, scripted, and the path monitors of its starts.
    std::shared_ptr<controllertest::ScriptedTunnelClient> core =
        std::make_shared<controllertest::ScriptedTunnelClient>();
    std::vector<std::shared_ptr<controllertest::ScriptedPathMonitor>> monitors;

    ~StoreRig() {
        core->abandonHeld();
        settle();
        std::filesystem::remove_all(scratch);
    }

    AppCredentialVault vault() const { return AppCredentialVault(vaultFolder); }

    // Settings in a scratch file instead of memory.
    FileDefaults& useFile() {
        file = std::make_unique<FileDefaults>(scratch / "config" / "defaults.json");
        return *file;
    }

    std::shared_ptr<GuardStore> make(bool useAPI = true) {
        GuardStoreConfiguration configuration{.main = runtime.executor(), .time = clock, .useAPI = useAPI};
        configuration.api.vaultDirectory = vaultFolder;
        configuration.api.storageDirectory = storage;
        configuration.api.defaults = file ? static_cast<UserDefaults*>(file.get()) : &memory;
        configuration.makeAPI = [this](ControlAPIConfiguration, SessionExpiredCallback) -> std::shared_ptr<StoreAPI> {
            if (apiFails) throw AppCredentialError(AppCredentialError::Code::damaged);
            return api;
        };
        configuration.saveLoginItem = [this](bool enabled, const std::filesystem::path& bundle) {
            if (loginItemFails) throw std::runtime_error("login item");
            loginItems.emplace_back(enabled, bundle);
        };
        configuration.bundle = "/opt/tovek/托维.app";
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
        return GuardStore::make(std::move(configuration));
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
