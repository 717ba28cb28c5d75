// tovek_store_driver: the application's store as the application runs it, without its screens, for the store's
// road on the rig (StoreRoadTests.cpp). It runs as the sandbox's test user in "mac": the settings, the vault and the
// storage folder are that user's own (ApplicationStart's, as the application makes them), the control API is
// reached by its built-in trust and through the desktop's proxy settings, names come from the system's resolver
// and certificates chain to the system's CA file.
//
//   tovek_store_driver STEP...
//
// Steps, in order, each printing one JSON line {"step": ..., "error": text or absent, ...what it saw}:
//   sign-in EMAIL PASSWORD   the control API's sign-in and catalogue, the account cached in the vault as a signed-in
//                            user's is; the store is made afterwards, so it starts signed in
//   rules                    the store's rule preparation; "domains" and "prefixes" of the stored bundle
//   plan                     the store's lines ("lines": their ids) and whether a plan can be built ("plan")
//   files                    the modes of the storage folder's files, the vault's among them ("modes": path -> octal)
//   connect tun|proxy|both   the capture modes set, then the connect button, until the tunnel is connected or
//                            failed: "phase", "activeID", "selectedID" (the selected line's opaque id),
//                            "systemProxyPort"
//   fetch URL                curl from here, through the local proxy when the tunnel runs without TUN: "status"
//   wait NAME                creates $HOME/NAME.waiting and runs the store until $HOME/NAME.go exists (at most
//                            60 s), so the test can switch the service meanwhile
//   sync                     the manual sync: "applied", "lines"
//   stop                     the connect button's stop: "phase"
//   usage                    the per-process usage flushed: "key" (the account key), "rows", "database" (its
//                            file process-usage/<key>.sqlite in the storage folder)
//   vault                    whether the vault holds the "customer" and the "account" snapshot, and the "phase"
//   self-check               the connection self-check over the machine's readers: its "rows", "summary",
//                            "failedCheck", "failureCode" and "logSummary"
//   sign-in-again EMAIL PASSWORD   the sign-in form of the running store: "signedIn", "phaseBefore" (the phase
//                            when the sign-in reached the service), "phase" afterwards
//   select ID                the routes tab's choice of the line ID (a switch while connected), until the tunnel
//                            settles: "phase", "selection", "activeID", "selectedID", "lineIDs" (id -> opaque id),
//                            "error" (the store's)
//   report                   the diagnostics screen's draft and send: "state" of the receipt, "cause" (its upload
//                            cause's label), "message" (the account message), "payload" (the draft's text)
//   reconcile                the receipt's check: "state", "serverID"
//   buy QUANTITY REGION      a temporary exit bought through the running line: "messages" (the purchase texts in
//                            order), "leases" (the cached catalogue's lease ids)
//   use                      the first cached lease as the active line: "phase", "activeID", "candidate" (the
//                            lease's candidate id), "leaseID" (the lease in use)
//   expire                   runs the store until no lease is in use (at most 150 s): "phase", "activeID"
//   settle                   runs the store until the tunnel has failed or stopped (at most 60 s): "phase",
//                            "event" (the runtime's last event), "error" (the tunnel's failure)
//   sign-out                 the account tab's "退出账户": the store's sign-out to its end: "signedIn" (a bootstrap
//                            left), "phase", "storeError" (the text the alert shows, absent for none)
//   recovering               runs the store until the tunnel is recovering a lost line (at most 90 s): "recovering"
//                            (what shows the login screen's offline panel), "manualResume", "signedIn", "phase"
//   latency                  the routes tab's "measure all" over the store's lines: "latencies" (id -> {"text",
//                            "tone"} as the tab shows them), "mostProbing" (the most probes the store ran at once)
// Every line also carries "restoring" (the store still restoring its session), and since the line before: the
// "notices" shown, the "requests" the controller made of the core (status polls left out; "command", and a plan's
// "candidates"; the client's own "disconnect" and "close" among them) and the usage "snapshots" the core pushed (their
// ids). Exit status 0 when every step ran (a step's failure is in its line), 2 on a bad command line.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Shell/ApplicationStart.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Tabs/RoutesModel.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

#include <boost/describe/enum_to_string.hpp>

namespace {

using namespace tovek;
using namespace std::chrono_literals;

// Runs `work` on the main executor, driving the main loop as the GUI thread would, for at most `bound`.
rt::Task<void> drive(rt::Runtime& runtime, rt::Awaitable<void> work, std::chrono::seconds bound = 40s) {
    auto task = rt::spawn(runtime.mainExecutor(), std::move(work));
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
        if (runtime.mainLoop().runReady() == 0) std::this_thread::sleep_for(1ms);
    }
    runtime.mainLoop().runReady();
    return task;
}

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return userText(failure) + " (" + error.what() + ")";
    } catch (...) {
        return userText(failure);
    }
}

bool finished(const rt::Task<void>& task, boost::json::object& line) {
    if (!task.isFinished()) {
        line["error"] = "did not finish";
        return false;
    }
    if (task.error()) {
        line["error"] = failureText(task.error());
        return false;
    }
    return true;
}

rt::Awaitable<void> signIn(std::shared_ptr<ControlAPI> api, std::string email, std::string password) {
    co_await api->login(std::move(email), std::move(password));
    auto catalogue = co_await api->catalogue();
    const AccountSnapshot snapshot{catalogue->first, catalogue->second};
    SecureStore::write(toBytes(json::encode(snapshot)), AccountSnapshot::vaultRecord);
}

rt::Awaitable<void> prepareRules(std::shared_ptr<GuardStore> store, bool* ready) {
    *ready = co_await store->prepareGeo(false);
}

// What the store's controller asked of the core (status polls left out) and the usage snapshots the core pushed,
// since the last line was printed.
struct CoreTraffic {
    std::mutex lock;
    boost::json::array requests;
    boost::json::array snapshots;

    void take(boost::json::object& line) {
        std::lock_guard guard(lock);
        line["requests"] = std::exchange(requests, {});
        line["snapshots"] = std::exchange(snapshots, {});
    }
};

// The application's core client, passed every call unchanged, noting each request it carries.
class NotedClient final : public TunnelClient {
public:
    NotedClient(std::shared_ptr<TunnelClient> client, std::shared_ptr<CoreTraffic> traffic)
        : client_(std::move(client)), traffic_(std::move(traffic)) {}
    rt::Awaitable<void> launch(std::filesystem::path core, bool updater, double authorizationTimeout) override {
        return client_->launch(std::move(core), updater, authorizationTimeout);
    }
    rt::Awaitable<CoreReply> request(CoreRequest request) override {
        if (request.command != CoreRequest::Command::status) {
            boost::json::object noted{{"command", std::string(CoreRequest::wireName(request.command))}};
            if (request.plan) {
                boost::json::array candidates;
                for (const auto& candidate : request.plan->candidates)
                    candidates.push_back(boost::json::string(candidate.id));
                noted["candidates"] = std::move(candidates);
            }
            std::lock_guard guard(traffic_->lock);
            traffic_->requests.push_back(std::move(noted));
        }
        return client_->request(std::move(request));
    }
    rt::Awaitable<void> disconnect() override {
        note("disconnect");
        return client_->disconnect();
    }
    rt::Awaitable<void> close() override {
        note("close");
        return client_->close();
    }

private:
    void note(const char* call) {
        std::lock_guard guard(traffic_->lock);
        traffic_->requests.push_back(boost::json::object{{"command", call}});
    }

    std::shared_ptr<TunnelClient> client_;
    std::shared_ptr<CoreTraffic> traffic_;
};

// The application's controller parts, its client noted.
TunnelControllerDependencies notedDependencies(rt::any_io_executor io, std::shared_ptr<CoreTraffic> traffic) {
    auto dependencies = applicationControllerDependencies(io);
    dependencies.makeClient = [make = dependencies.makeClient, traffic](CoreClient::ProcessUsageSink sink) {
        CoreClient::ProcessUsageSink noting = [sink, traffic](ProcessUsageSnapshot snapshot) {
            {
                std::lock_guard guard(traffic->lock);
                traffic->snapshots.push_back(boost::json::string(snapshot.id.string()));
            }
            return sink(std::move(snapshot));
        };
        return std::make_shared<NotedClient>(make(std::move(noting)), traffic);
    };
    return dependencies;
}

// Runs the main loop until `done` holds, for at most `bound`.
bool pump(rt::Runtime& runtime, const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until) {
        if (runtime.mainLoop().runReady() == 0) std::this_thread::sleep_for(1ms);
    }
    return done();
}

std::string phaseName(TunnelPhase phase) { return boost::describe::enum_to_string(phase, "?"); }

// curl's status code for `url`, run beside the main loop so the store keeps polling its tunnel meanwhile.
std::string curl(rt::Runtime& runtime, const std::string& url, const std::optional<std::int64_t>& proxyPort) {
    std::string command = "curl -sS --max-time 20 -o /dev/null -w '%{http_code}'";
    if (proxyPort) command += " --proxy http://127.0.0.1:" + std::to_string(*proxyPort);
    command += " '" + url + "' 2>&1";
    auto result = std::async(std::launch::async, [command] {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    });
    pump(
        runtime, [&] { return result.wait_for(0s) == std::future_status::ready; }, 40s);
    return result.get();
}

rt::Awaitable<void> connectWith(std::shared_ptr<GuardStore> store, bool tun, bool proxy) {
    co_await store->setConnectionModes(tun, proxy);
    co_await store->toggle();
}

rt::Awaitable<void> syncNow(std::shared_ptr<GuardStore> store, bool* applied) {
    *applied = co_await store->sync(false);
}

rt::Awaitable<void> loginAgain(std::shared_ptr<GuardStore> store, std::string email, std::string password,
                               bool* signedIn) {
    *signedIn = co_await store->login(std::move(email), std::move(password));
}

rt::Awaitable<void> draftAndSend(std::shared_ptr<GuardStore> store) {
    co_await store->generateDiagnostics("");
    co_await store->sendDiagnostics();
}

rt::Awaitable<void> buyExit(std::shared_ptr<GuardStore> store, std::int64_t quantity, std::string region) {
    co_await store->temporaryBuy(quantity, std::move(region));
}

rt::Awaitable<void> useFirstLease(std::shared_ptr<GuardStore> store) {
    auto cached = store->savedTemporaryCatalog();
    if (!cached || cached->leases.empty()) throw std::runtime_error("no lease in the cache");
    co_await store->startTemporary(cached->leases.front().id);
}

rt::Awaitable<void> usageRows(std::shared_ptr<GuardStore> store, std::size_t* rows) {
    const Date now = Date::now();
    auto found = co_await store->processUsageRows(now.adding(-86400), now.adding(86400), 0);
    *rows = found.size();
}

boost::json::array lineIDs(const GuardStore& store) {
    boost::json::array lines;
    for (const auto& endpoint : store.endpoints())
        lines.push_back(boost::json::string(endpoint.id));
    return lines;
}

std::string octal(std::filesystem::perms perms) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms) & 07777);
    return text;
}

}  // namespace

// The self-check as the diagnostics screen runs it, over the machine's own readers and the installation's
// settings: "rows" (title -> {state, detail}), "summary", "failedCheck", "failureCode" and "logSummary".
void selfCheck(rt::Runtime& runtime, const std::shared_ptr<GuardStore>& store, boost::json::object& line) {
    try {
        const auto settings = InstallationSettings::loadAtStart();
        ChecklistSystem system = ChecklistSystem::machine(runtime.mainExecutor(), runtime.executor());
        system.time = runtime.sharedTimeSource();
        system.host = settings.context();
        auto checklist = ConnectionChecklist::make(runtime.mainExecutor(), std::move(system));
        checklist->start(store);
        pump(
            runtime, [&] { return !checklist->running(); }, 120s);
        boost::json::object rows;
        for (const auto& [check, finding] : checklist->rows())
            rows[std::string(title(check))] = {{"state", finding.state}, {"detail", finding.detail}};
        line["rows"] = std::move(rows);
        line["summary"] = checklist->summary();
        if (checklist->failedCheck()) line["failedCheck"] = std::string(title(*checklist->failedCheck()));
        if (checklist->failureCode()) line["failureCode"] = *checklist->failureCode();
        line["logSummary"] = checklist->logSummary();
        checklist->leave();
    } catch (...) {
        line["error"] = failureText(std::current_exception());
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    // As the application starts: the installation settings first, then its settings, its vault and a control API
    // that follows the system's proxy.
    const InstallationSettings settings = InstallationSettings::loadAtStart();
    rt::Runtime runtime;
    ApplicationStart start;
    std::shared_ptr<GuardStore> store;
    std::vector<std::string> notices;   // shown since the last line was printed
    std::vector<std::string> purchase;  // the purchase texts since the last line was printed
    auto traffic = std::make_shared<CoreTraffic>();
    auto makeStore = [&] {
        if (!store) {
            auto configuration = start.storeConfiguration(runtime);
            configuration.host = settings.context();
            configuration.tunnel = notedDependencies(runtime.executor(), traffic);
            store = GuardStore::make(std::move(configuration));
            store->addObserver([&](StoreField field) {
                if (field == StoreField::notice && store->notice()) notices.push_back(store->notice()->message);
                if (field == StoreField::temporaryPurchaseMessage && !store->temporaryPurchaseMessage().empty()) {
                    purchase.push_back(store->temporaryPurchaseMessage());
                }
            });
            // The application's start-up road: the cached session's account refreshed.
            if (store->restoringSession()) drive(runtime, store->restore());
        }
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        boost::json::object line{{"step", step}};
        if (step == "sign-in") {
            if (i + 2 >= steps.size() || store) {
                std::cerr << "sign-in EMAIL PASSWORD comes first\n";
                return 2;
            }
            std::string email = steps[++i];
            std::string password = steps[++i];
            try {
                auto api = ControlAPI::make(runtime.executor(), start.configuration(), {});
                finished(drive(runtime, signIn(api, email, password)), line);
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
        } else if (step == "rules") {
            makeStore();
            bool ready = false;
            if (finished(drive(runtime, prepareRules(store, &ready)), line)) {
                line["ready"] = ready;
                if (store->geo()) {
                    line["receipt"] = store->geo()->id;
                    if (auto bytes = GeoStorage::verifiedBundle(store->geo()->id, *MacStorage::directory())) {
                        GeoBundle bundle = GeoBundle::decoded(*bytes);
                        line["domains"] = json::parse(json::encode(bundle.domains));
                        line["prefixes"] = json::parse(json::encode(bundle.prefixes));
                    }
                }
                if (store->error()) line["error"] = *store->error();
            }
        } else if (step == "plan") {
            makeStore();
            line["lines"] = lineIDs(*store);
            line["email"] = store->bootstrap() ? store->bootstrap()->account.email : "";
            try {
                line["plan"] = store->catalogueConfiguration().has_value();
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
        } else if (step == "files") {
            makeStore();
            boost::json::object modes;
            if (auto root = MacStorage::directory(); root && std::filesystem::exists(*root)) {
                modes[root->string()] = octal(std::filesystem::status(*root).permissions());
                for (const auto& entry : std::filesystem::recursive_directory_iterator(*root))
                    modes[entry.path().string()] = octal(entry.symlink_status().permissions());
            }
            line["modes"] = std::move(modes);
        } else if (step == "connect" && i + 1 < steps.size()) {
            makeStore();
            const std::string modes = steps[++i];
            const auto task = drive(runtime, connectWith(store, modes != "proxy", modes != "tun"), 90s);
            finished(task, line);
            const auto& tunnel = *store->tunnel();
            pump(
                runtime,
                [&] { return tunnel.phase() == TunnelPhase::connected || tunnel.phase() == TunnelPhase::failed; }, 60s);
            line["phase"] = phaseName(tunnel.phase());
            if (tunnel.runtime().activeID) line["activeID"] = *tunnel.runtime().activeID;
            if (auto selected = store->selected()) line["selectedID"] = GuardStore::opaqueID(*selected);
            if (tunnel.runtime().systemProxyPort) line["systemProxyPort"] = *tunnel.runtime().systemProxyPort;
            if (tunnel.failure()) line["error"] = *tunnel.failure();
            if (store->error()) line["error"] = *store->error();
        } else if (step == "self-check") {
            makeStore();
            selfCheck(runtime, store, line);
        } else if (step == "fetch" && i + 1 < steps.size()) {
            makeStore();
            const auto& status = store->tunnel()->runtime();
            const bool viaProxy = !status.tunEnabled.value_or(false);
            line["status"] = curl(runtime, steps[++i], viaProxy ? status.systemProxyPort : std::nullopt);
        } else if (step == "wait" && i + 1 < steps.size()) {
            makeStore();
            const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
            const std::string name = steps[++i];
            std::ofstream(home / (name + ".waiting")).put('\n');
            if (!pump(
                    runtime, [&] { return std::filesystem::exists(home / (name + ".go")); }, 60s)) {
                line["error"] = "not told to go on";
            }
        } else if (step == "sync") {
            makeStore();
            bool applied = false;
            if (finished(drive(runtime, syncNow(store, &applied), 150s), line)) line["applied"] = applied;
            line["lines"] = lineIDs(*store);
            if (store->error()) line["error"] = *store->error();
        } else if (step == "latency") {
            makeStore();
            std::size_t most = 0;
            const auto token = store->addObserver([&](StoreField field) {
                if (field == StoreField::probing) most = std::max(most, store->probing().size());
            });
            finished(drive(runtime, store->measureAll(store->endpoints()), 120s), line);
            store->removeObserver(token);
            boost::json::object latencies;
            for (const auto& endpoint : store->endpoints()) {
                latencies[endpoint.id] = {{"text", store->latencyText(endpoint)},
                                          {"tone", toneName(RoutesContent::tone(*store, endpoint)).toStdString()}};
            }
            line["latencies"] = std::move(latencies);
            line["mostProbing"] = most;
        } else if (step == "sign-out") {
            makeStore();
            finished(drive(runtime, store->logout(), 90s), line);
            line["signedIn"] = store->bootstrap().has_value();
            line["phase"] = phaseName(store->tunnel()->phase());
            if (store->error()) line["storeError"] = *store->error();
        } else if (step == "recovering") {
            makeStore();
            const auto& tunnel = *store->tunnel();
            pump(
                runtime, [&] { return tunnel.isRecovering(); }, 90s);
            line["recovering"] = tunnel.isRecovering();
            line["manualResume"] = tunnel.runtime().requiresManualResume.value_or(false);
            line["signedIn"] = store->bootstrap().has_value();
            line["phase"] = phaseName(tunnel.phase());
        } else if (step == "stop") {
            makeStore();
            finished(drive(runtime, store->stopRecovery(), 60s), line);
            line["phase"] = phaseName(store->tunnel()->phase());
        } else if (step == "usage") {
            makeStore();
            std::size_t rows = 0;
            if (finished(drive(runtime, usageRows(store, &rows)), line)) line["rows"] = rows;
            if (auto key = store->processAccountKey()) {
                line["key"] = *key;
                const auto storage = MacStorage::directory();
                line["database"] = storage && std::filesystem::exists(*storage / "process-usage" / (*key + ".sqlite"));
            }
        } else if (step == "vault") {
            makeStore();
            line["customer"] = SecureStore::read(ControlAPI::customerRecord).has_value();
            line["account"] = SecureStore::read(AccountSnapshot::vaultRecord).has_value();
            line["phase"] = phaseName(store->tunnel()->phase());
        } else if (step == "sign-in-again" && i + 2 < steps.size()) {
            makeStore();
            std::string email = steps[++i];
            std::string password = steps[++i];
            bool signedIn = false;
            if (finished(drive(runtime, loginAgain(store, email, password, &signedIn), 90s), line)) {
                line["signedIn"] = signedIn;
            }
            line["phase"] = phaseName(store->tunnel()->phase());
            line["lines"] = lineIDs(*store);
        } else if (step == "select" && i + 1 < steps.size()) {
            makeStore();
            const std::string id = steps[++i];
            const auto& endpoints = store->endpoints();
            const auto chosen = std::find_if(endpoints.begin(), endpoints.end(),
                                             [&](const NodeEndpoint& endpoint) { return endpoint.id == id; });
            if (chosen == endpoints.end()) {
                line["error"] = "no line " + id;
            } else {
                finished(drive(runtime, store->chooseAndConnect(*chosen), 90s), line);
            }
            const auto& tunnel = *store->tunnel();
            pump(
                runtime, [&] { return !store->busy() && !isBusy(tunnel.phase()); }, 60s);
            line["phase"] = phaseName(tunnel.phase());
            if (store->selection()) line["selection"] = *store->selection();
            if (tunnel.runtime().activeID) line["activeID"] = *tunnel.runtime().activeID;
            if (auto selected = store->selected()) line["selectedID"] = GuardStore::opaqueID(*selected);
            boost::json::object opaque;
            for (const auto& endpoint : endpoints)
                opaque[endpoint.id] = GuardStore::opaqueID(endpoint);
            line["lineIDs"] = std::move(opaque);
            if (store->error()) line["error"] = *store->error();
        } else if (step == "report" || step == "reconcile") {
            makeStore();
            if (step == "report") {
                finished(drive(runtime, draftAndSend(store), 60s), line);
            } else if (store->diagnosticReceipt()) {
                finished(drive(runtime, store->reconcileDiagnostic(*store->diagnosticReceipt()), 60s), line);
            }
            if (const auto& receipt = store->diagnosticReceipt()) {
                line["state"] = boost::describe::enum_to_string(receipt->state, "?");
                if (receipt->uploadCause && receipt->uploadCause->label) line["cause"] = *receipt->uploadCause->label;
                if (receipt->serverID) line["serverID"] = *receipt->serverID;
            }
            if (store->diagnosticDraft()) line["payload"] = store->diagnosticDraft()->payload;
            if (store->accountMessage()) line["message"] = *store->accountMessage();
        } else if (step == "buy" && i + 2 < steps.size()) {
            makeStore();
            const std::int64_t quantity = std::stoll(steps[++i]);
            const std::string region = steps[++i];
            purchase.clear();
            finished(drive(runtime, buyExit(store, quantity, region), 120s), line);
            boost::json::array messages;
            for (const auto& message : purchase)
                messages.push_back(boost::json::string(message));
            line["messages"] = std::move(messages);
            boost::json::array leases;
            try {
                if (auto cached = store->savedTemporaryCatalog()) {
                    for (const auto& lease : cached->leases)
                        leases.push_back(boost::json::string(lease.id));
                }
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
            line["leases"] = std::move(leases);
        } else if (step == "use" || step == "expire" || step == "settle") {
            makeStore();
            const auto& tunnel = *store->tunnel();
            if (step == "use") {
                auto cached = store->savedTemporaryCatalog();
                if (cached && !cached->leases.empty()) {
                    line["candidate"] = GuardStore::temporaryCandidateID(cached->leases.front().id);
                }
                finished(drive(runtime, useFirstLease(store), 90s), line);
            } else if (step == "expire") {
                if (!pump(
                        runtime, [&] { return !store->temporaryLeaseID(); }, 150s)) {
                    line["error"] = "the lease is still in use";
                }
            } else {
                pump(
                    runtime,
                    [&] {
                        return !store->busy() &&
                               (tunnel.phase() == TunnelPhase::failed || tunnel.phase() == TunnelPhase::disconnected);
                    },
                    60s);
                if (!tunnel.runtime().events.empty()) {
                    line["event"] = boost::describe::enum_to_string(tunnel.runtime().events.back().code, "?");
                }
                if (tunnel.failure()) line["error"] = *tunnel.failure();
            }
            line["phase"] = phaseName(tunnel.phase());
            if (tunnel.runtime().activeID) line["activeID"] = *tunnel.runtime().activeID;
            if (store->temporaryLeaseID()) line["leaseID"] = *store->temporaryLeaseID();
        } else {
            std::cerr << "unknown step " << step << "\n";
            return 2;
        }
        if (store) {
            line["restoring"] = store->restoringSession();
            boost::json::array shown;
            for (const auto& notice : notices)
                shown.push_back(boost::json::string(notice));
            notices.clear();
            line["notices"] = std::move(shown);
            traffic->take(line);
        }
        std::cout << json::serialize(line) << std::endl;
    }
    store.reset();
    runtime.mainLoop().runReady();
    return 0;
}
