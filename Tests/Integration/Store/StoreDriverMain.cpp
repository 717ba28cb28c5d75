// tovek_store_driver: the application's store as the application runs it, without its screens, for the store's
// road on the rig (StoreRoadTests.cpp). It runs as the sandbox's test user in "mac": the settings, the vault and the
// storage folder are that user's own (ApplicationStart's, as the application makes them), the control API is
// reached by its built-in trust and through the desktop's proxy settings, names come from the system's resolver
// and certificates chain to the system's CA file.
//
//   tovek_store_driver STEP...
//   tovek_store_driver --interactive     the steps read from stdin, one command line at a time (steps and their
//                                        arguments), each step answered by its line; the store runs between lines
//
// Steps, in order, each printing one JSON line {"step": ..., "error": text or absent, ...what it saw}:
//   sign-in EMAIL PASSWORD   the control API's sign-in and catalogue, the account cached in the vault as a signed-in
//                            user's is; the store is made afterwards, so it starts signed in
//   rules                    the store's rule preparation; "domains" and "prefixes" of the stored bundle
//   plan                     the store's lines ("lines": their ids) and whether a plan can be built ("plan")
//   files                    the modes of the storage folder's files, the vault's among them ("modes": path -> octal)
//   modes tun|proxy|both     the capture switches set: "phase"
//   mode global|rules        the routing mode set, as the mode picker sets it: "mode"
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
//                            "failedCheck", "failureCode" and "logSummary"; the checklist stays, as on a screen
//                            still shown, until the next self-check
//   watch NAME observe|path  as wait NAME, then watches the last self-check's result for 5 s in 0.5 s periods, the
//                            screen's staleness check called at the end of each ("observe") or only the path
//                            watch left to notice a change ("path"): "stale", "periods" (until it was stale, or
//                            all 10), "summary"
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
//   recovering               runs the store until the core or the tunnel says a lost line is recovering (at most
//                            90 s): "recovering" (whether it did: what shows the login screen's offline panel),
//                            "lastFailure", "manualResume", "signedIn", "phase"
//   settle                   runs the store until the tunnel has failed or stopped (at most 60 s): "phase",
//                            "event" (the runtime's last event), "error" (the tunnel's failure)
//   sign-out                 the account tab's "退出账户": the store's sign-out to its end: "signedIn" (a bootstrap
//                            left), "phase", "storeError" (the text the alert shows, absent for none)
//   latency                  the routes tab's "measure all" over the store's lines: "latencies" (id -> {"text",
//                            "tone"} as the tab shows them), "mostProbing" (the most probes the store ran at once)
//   fetch-with PROGRAM URL   as fetch, with PROGRAM (a copy of curl under a name of the test's) in place of curl
//   process-usage            the per-process page on "今日", loaded once: "rows" ({"owner", "name", "amounts" as
//                            shown, and the row's "upload" and "download" bytes})
//   vault-holding TEXT       every vault record opened: "records" (their names), "holding" (those whose plaintext
//                            holds TEXT)
// The temporary IP page's model over the running store (its settings the application's, its regions the
// bundle's), each step printing the page as "page" (see pageState):
//   page-open                the page shown: its saved catalogue or a fetch, until it has one or an error
//   page-close               the page gone (its tasks end); the next page-open makes a new one
//   page-quantity N          the quantity field
//   page-region CODE         a row of the region picker; "page-search TEXT" types into its search field, the
//                            line's "matches" the rows it lists (codes)
//   page-prepare             the buy button: the preparation until it ends ("page.quote" the sheet's)
//   page-confirm             the sheet's confirm, then (unless refused at once) the page run until no action runs
//                            and nothing is pending (at most 150 s): "orderStates" (the order history's states as each
//                            listing changed them, the first order's), "pendingSeen"
//   page-refresh             a refresh
//   page-use ID / page-stop ID   the card of lease ID: its use or stop, until the action ends
//   page-renew ID            the card's renewal asked and confirmed, until the action ends
//   page-remove ID           the card's removal asked and confirmed, until it and its refresh end
//   page-show                nothing: the page as it shows now
//   page-shot NAME           with TOVEK_DRIVER_SHOTS set to a folder: the page's window (its QML over the same model,
//                            on Qt's offscreen display, reduce motion on) saved there as NAME.png ("saved")
//   page-corrupt             the vault's lease catalogue record replaced by JSON that is no catalogue
// Every page line also carries "cacheReadable" (the saved catalogue opens and decodes), "leaseID", "phase" and
// "activeID".
// "expire" also prints "leftAt" (the wall clock's seconds when no lease was in use any more).
// Every line also carries "restoring" (the store still restoring its session), and since the line before: the
// "notices" shown, the "requests" the controller made of the core (status polls left out; "command", and a plan's
// "candidates"; the client's own "disconnect" and "close" among them) and the usage "snapshots" the core pushed (their
// ids). Exit status 0 when every step ran (a step's failure is in its line), 2 on a bad command line.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/Orders/LocalTemporaryCatalog.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Controller/ApplicationController.hpp"
#include "MacApp/Errors/StoreErrorText.hpp"
#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/ApplicationStart.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "MacApp/Tabs/AboutPages.hpp"
#include "MacApp/Tabs/ProcessUsageModel.hpp"
#include "MacApp/Tabs/RoutesModel.hpp"
#include "MacApp/Views/ScreenModels.hpp"
#include "MacApp/Views/TemporaryPageModel.hpp"
#include "MacApp/Views/TemporaryProxyScreen.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

#include <boost/describe/enum_to_string.hpp>

namespace {

using namespace tovek;
using namespace std::chrono_literals;

// One turn of the main loop, and of Qt's events when the page is shown on a display.
std::size_t turn(rt::Runtime& runtime) {
    std::size_t ran = runtime.mainLoop().runReady();
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    return ran;
}

// Runs `work` on the main executor, driving the main loop as the GUI thread would, for at most `bound`.
rt::Task<void> drive(rt::Runtime& runtime, rt::Awaitable<void> work, std::chrono::seconds bound = 40s) {
    auto task = rt::spawn(runtime.mainExecutor(), std::move(work));
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
        if (turn(runtime) == 0) std::this_thread::sleep_for(1ms);
    }
    turn(runtime);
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
bool pump(rt::Runtime& runtime, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until) {
        if (turn(runtime) == 0) std::this_thread::sleep_for(1ms);
    }
    return done();
}

std::string phaseName(TunnelPhase phase) { return boost::describe::enum_to_string(phase, "?"); }

// curl's status code for `url`, run beside the main loop so the store keeps polling its tunnel meanwhile;
// `program` is curl or a copy of it.
std::string curl(rt::Runtime& runtime, const std::string& url, const std::optional<std::int64_t>& proxyPort,
                 const std::string& program = "curl") {
    std::string command = "'" + program + "' -sS --max-time 20 -o /dev/null -w '%{http_code}'";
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

// The page as it shows: the heading, the panel, the route panel, the cards and the order history.
boost::json::object pageState(const TemporaryProxyScreen& page) {
    boost::json::object state{{"balance", page.balanceText()},
                              {"unitPrice", page.unitPriceText()},
                              {"note", page.purchaseNote()},
                              {"message", page.actionMessage()},
                              {"error", page.errorText().value_or("")},
                              {"routeValue", page.routeValue()},
                              {"routeBadge", page.routeBadge()},
                              {"pending", page.pending()},
                              {"working", page.working()},
                              {"loading", page.loading()},
                              {"region", page.regionCode()}};
    if (auto total = page.total()) state["total"] = *total;
    if (const auto& quote = page.purchaseQuote()) {
        state["quote"] = {
            {"total", quote->total}, {"quantity", quote->quantity}, {"code", quote->code}, {"unitFen", quote->unitFen}};
    }
    const Date now = Date::now();
    boost::json::array cards;
    for (const auto& card : page.leaseCards()) {
        const auto look = temporaryLeaseCard(card.lease, card.inputs, now);
        boost::json::object shown{{"id", card.lease.id},
                                  {"pill", look.pill},
                                  {"countdown", look.countdown},
                                  {"exitAddress", look.exitAddress},
                                  {"primaryLabel", look.primaryLabel},
                                  {"primaryEnabled", look.primaryEnabled},
                                  {"renewItem", look.renewItem},
                                  {"renewLabel", look.renewLabel},
                                  {"feedback", look.feedback},
                                  {"expiresAt", card.lease.expiresAt}};
        if (auto end = TemporaryCatalog::timestamp(card.lease.expiresAt))
            shown["end"] = static_cast<std::int64_t>(end->unixSeconds());
        cards.push_back(std::move(shown));
    }
    state["cards"] = std::move(cards);
    boost::json::array orders;
    for (const auto& row : page.orderRows())
        orders.push_back({{"id", row.id}, {"status", row.status}, {"position", row.position}});
    state["orders"] = std::move(orders);
    return state;
}

// The order history's statuses, joined, as one text ("已提交,已提交"); empty without orders.
std::string orderStatuses(const TemporaryProxyScreen& page) {
    std::string joined;
    for (const auto& row : page.orderRows())
        joined += (joined.empty() ? "" : ",") + row.status;
    return joined;
}
}  // namespace

// The self-check as the diagnostics screen runs it, over the machine's own readers and the installation's
// settings: "rows" (title -> {state, detail}), "summary", "failedCheck", "failureCode" and "logSummary". The
// checklist is returned, its path watch on, as a screen still shown keeps it.
std::shared_ptr<ConnectionChecklist> selfCheck(rt::Runtime& runtime, const std::shared_ptr<GuardStore>& store,
                                               boost::json::object& line) {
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
        return checklist;
    } catch (...) {
        line["error"] = failureText(std::current_exception());
    }
    return nullptr;
}

// Watches a self-check's result after a change: ten periods of 0.5 s, each ended by the screen's staleness check
// when `observing`, else only the path watch's reports can make it stale.
void watchResult(rt::Runtime& runtime, const std::shared_ptr<GuardStore>& store, ConnectionChecklist& checklist,
                 bool observing, boost::json::object& line) {
    int periods = 0;
    while (periods < 10 && !checklist.stale()) {
        ++periods;
        pump(
            runtime, [&] { return checklist.stale(); }, 500ms);
        if (observing) checklist.observe(*store);
    }
    line["stale"] = checklist.stale();
    line["periods"] = periods;
    line["summary"] = checklist.summary();
}

// The next command line of an interactive run as `steps` from its first (`i` 0), the main loop running
// meanwhile so the store keeps polling its tunnel while the caller is busy elsewhere; false at the end of input.
bool nextCommand(rt::Runtime& runtime, std::vector<std::string>& steps, std::size_t& i) {
    static std::string input;
    for (;;) {
        if (const auto end = input.find('\n'); end != std::string::npos) {
            std::istringstream line(input.substr(0, end));
            input.erase(0, end + 1);
            steps.clear();
            for (std::string word; line >> word;)
                steps.push_back(word);
            i = 0;
            if (!steps.empty()) return true;
            continue;
        }
        runtime.mainLoop().runReady();
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (::poll(&ready, 1, 5) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) return false;
        input.append(chunk, static_cast<std::size_t>(n));
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    const bool interactive = steps.size() == 1 && steps.front() == "--interactive";
    if (interactive) steps.clear();
    // As the application: a socket whose peer went (the desktop's bus at a logout) is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    // With TOVEK_DRIVER_SHOTS the page is also shown, as the application draws it, on Qt's offscreen display, with
    // reduce motion on; "page-shot NAME" saves the window to that folder as NAME.png.
    const char* shots = std::getenv("TOVEK_DRIVER_SHOTS");
    std::unique_ptr<QGuiApplication> display;
    if (shots) {
        std::filesystem::create_directories(shots);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int qtArgc = 1;
        display = std::make_unique<QGuiApplication>(qtArgc, argv);
        GuardStyle::registerForQml();
        ScreenModels::registerForQml();
        AppearanceProvider::shared().setReduceMotionOverride(true);
    }
    std::unique_ptr<TemporaryPageModel> shown;
    std::unique_ptr<QQuickView> view;
    // As the application starts: the installation settings first, then its settings, its vault and a control API
    // that follows the system's proxy.
    const InstallationSettings settings = InstallationSettings::loadAtStart();
    rt::Runtime runtime;
    ApplicationStart start;
    std::shared_ptr<GuardStore> store;
    std::vector<std::string> notices;   // shown since the last line was printed
    std::vector<std::string> purchase;  // the purchase texts since the last line was printed
    auto traffic = std::make_shared<CoreTraffic>();
    std::shared_ptr<TemporaryProxyScreen> page;
    std::shared_ptr<ConnectionChecklist> checked;  // the last self-check's, as its screen keeps it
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
    for (std::size_t i = 0; i < steps.size() || (interactive && nextCommand(runtime, steps, i)); ++i) {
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
        } else if ((step == "modes" || step == "mode") && i + 1 < steps.size()) {
            makeStore();
            const std::string value = steps[++i];
            if (step == "modes") {
                finished(drive(runtime, store->setConnectionModes(value != "proxy", value != "tun"), 90s), line);
                line["phase"] = phaseName(store->tunnel()->phase());
            } else {
                store->setMode(value == "rules" ? RoutingMode::rules : RoutingMode::global);
                line["mode"] = value;
            }
        } else if (step == "self-check") {
            makeStore();
            if (checked) checked->leave();
            checked = selfCheck(runtime, store, line);
        } else if ((step == "fetch" && i + 1 < steps.size()) || (step == "fetch-with" && i + 2 < steps.size())) {
            makeStore();
            const auto& status = store->tunnel()->runtime();
            const bool viaProxy = !status.tunEnabled.value_or(false);
            const std::string program = step == "fetch" ? "curl" : steps[++i];
            line["status"] = curl(runtime, steps[++i], viaProxy ? status.systemProxyPort : std::nullopt, program);
        } else if ((step == "wait" && i + 1 < steps.size()) || (step == "watch" && i + 2 < steps.size())) {
            makeStore();
            const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
            const std::string name = steps[++i];
            const bool observing = step == "watch" && steps[++i] == "observe";
            std::ofstream(home / (name + ".waiting")).put('\n');
            if (!pump(
                    runtime, [&] { return std::filesystem::exists(home / (name + ".go")); }, 60s)) {
                line["error"] = "not told to go on";
            } else if (step == "watch") {
                if (checked) {
                    watchResult(runtime, store, *checked, observing, line);
                } else {
                    line["error"] = "no self-check to watch";
                }
            }
        } else if (step == "recovering") {
            // The core's own phase or the tunnel's, whichever says it first: a signed-out store still shows the
            // tunnel recovering on its login screen.
            makeStore();
            const auto& tunnel = *store->tunnel();
            const auto& runtimeStatus = tunnel.runtime();
            line["recovering"] = pump(
                runtime, [&] { return runtimeStatus.phase == RuntimePhase::recovering || tunnel.isRecovering(); }, 90s);
            if (runtimeStatus.lastFailure) line["lastFailure"] = *runtimeStatus.lastFailure;
            line["manualResume"] = runtimeStatus.requiresManualResume.value_or(false);
            line["signedIn"] = store->bootstrap().has_value();
            line["phase"] = phaseName(tunnel.phase());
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
        } else if (step == "process-usage") {
            makeStore();
            auto page = ProcessUsageModel::make(store, runtime.mainExecutor(), runtime.sharedTimeSource(), {});
            if (finished(drive(runtime, page->load()), line)) {
                boost::json::array rows;
                const auto shown = page->shownRows();
                for (std::size_t row = 0; row < shown.size(); ++row) {
                    rows.push_back({{"owner", shown[row].owner},
                                    {"name", shown[row].name},
                                    {"amounts", shown[row].amounts},
                                    {"upload", page->rows()[row].upload},
                                    {"download", page->rows()[row].download}});
                }
                line["rows"] = std::move(rows);
                if (page->failure()) line["error"] = *page->failure();
            }
        } else if (step == "vault-holding" && i + 1 < steps.size()) {
            makeStore();
            const std::string text = steps[++i];
            boost::json::array records;
            boost::json::array holding;
            try {
                const auto storage = MacStorage::directory();
                if (!storage) throw std::runtime_error("no storage folder");
                for (const auto& entry : std::filesystem::directory_iterator(*storage / SecureStore::folderName)) {
                    if (entry.path().extension() != ".sealed") continue;
                    const std::string name = entry.path().stem().string();
                    const auto record = SecureStore::read(name);
                    if (!record) continue;
                    records.push_back(boost::json::string(name));
                    if (toString(*record).find(text) != std::string::npos) holding.push_back(boost::json::string(name));
                }
            } catch (...) {
                line["error"] = failureText(std::current_exception());
            }
            line["records"] = std::move(records);
            line["holding"] = std::move(holding);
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
        } else if (step.starts_with("page-")) {
            makeStore();
            auto card = [&](const std::string& id) -> std::optional<std::string> {
                if (!page) return std::nullopt;
                for (const auto& shown : page->leaseCards())
                    if (shown.lease.id == id) return id;
                return std::nullopt;
            };
            auto idle = [&] { return !page->working() && !page->loading(); };
            const bool takesArgument = step == "page-shot" || step == "page-quantity" || step == "page-region" ||
                                       step == "page-search" || step == "page-use" || step == "page-stop" ||
                                       step == "page-renew" || step == "page-remove";
            std::string argument;
            if (takesArgument) {
                if (i + 1 >= steps.size()) {
                    std::cerr << step << " takes an argument\n";
                    return 2;
                }
                argument = steps[++i];
            }
            if (step == "page-open") {
                auto bundled = TemporaryProxyScreen::bundledRegions(LicenceContent::bundleNotices().parent_path());
                if (!page && display) {
                    // The page's QML appears the model itself.
                    shown = std::make_unique<TemporaryPageModel>(store, runtime.mainExecutor(), &start.defaults(),
                                                                 std::move(bundled));
                    page = shown->page();
                    view = std::make_unique<QQuickView>();
                    view->setInitialProperties({{"model", QVariant::fromValue<QObject*>(shown.get())}});
                    view->setResizeMode(QQuickView::SizeRootObjectToView);
                    view->resize(1020, 780);
                    view->setSource(QUrl(QStringLiteral("qrc:/tovek/shell/TemporaryProxyPage.qml")));
                    if (!view->errors().isEmpty()) line["error"] = view->errors().front().toString().toStdString();
                    view->show();
                } else if (!page) {
                    page = TemporaryProxyScreen::make(runtime.mainExecutor(), store, &start.defaults(),
                                                      std::move(bundled));
                    page->appear();
                } else {
                    page->appear();
                }
                pump(
                    runtime, [&] { return !page->loading() && (page->catalog() || page->errorText()); }, 30s);
            } else if (!page) {
                line["error"] = "the page is not open";
            } else if (step == "page-close") {
                page->disappear();
                view.reset();
                shown.reset();
                page.reset();
                runtime.mainLoop().runReady();
            } else if (step == "page-shot") {
                if (!view) {
                    std::cerr << "page-shot NAME needs TOVEK_DRIVER_SHOTS and a shown page\n";
                    return 2;
                }
                const std::string& name = argument;
                // The tick and a rendering or two, so the window shows the state just reached.
                const auto until = std::chrono::steady_clock::now() + 1500ms;
                while (std::chrono::steady_clock::now() < until) {
                    if (turn(runtime) == 0) std::this_thread::sleep_for(5ms);
                }
                const std::string path = std::string(shots) + "/" + name + ".png";
                line["saved"] = view->grabWindow().save(QString::fromStdString(path));
            } else if (step == "page-quantity") {
                page->setQuantity(std::stoll(argument));
            } else if (step == "page-region") {
                page->chooseRegion(argument);
            } else if (step == "page-search") {
                page->openRegions();
                page->setRegionSearch(argument);
                boost::json::array matches;
                for (const auto& region : page->matchingRegions())
                    matches.push_back(boost::json::string(region.code));
                line["matches"] = std::move(matches);
                page->closeRegions();
            } else if (step == "page-prepare") {
                finished(drive(runtime, page->preparePurchase(), 60s), line);
            } else if (step == "page-refresh") {
                finished(drive(runtime, page->refresh(), 60s), line);
            } else if (step == "page-confirm") {
                // The order history as each change of the page left it, once per new reading.
                boost::json::array states;
                bool pendingSeen = false;
                auto note = [&] {
                    pendingSeen = pendingSeen || page->pending();
                    const std::string now = orderStatuses(*page);
                    if (!now.empty() && (states.empty() || states.back().as_string() != now))
                        states.push_back(boost::json::string(now));
                };
                page->changed = note;
                page->confirmPurchase();
                // A confirmation refused at once starts nothing to wait for.
                if (page->working()) {
                    pump(
                        runtime, [&] { return idle() && !page->pending(); }, 150s);
                }
                page->changed = nullptr;
                line["orderStates"] = std::move(states);
                line["pendingSeen"] = pendingSeen;
            } else if (step == "page-show") {
            } else if (step == "page-corrupt") {
                SecureStore::write(toBytes(std::string("{\"not\": \"a catalogue\"}")),
                                   LocalTemporaryCatalog::vaultRecord);
            } else if (auto id = card(argument); !id) {
                line["error"] = "no card " + argument;
            } else {
                if (step == "page-use") {
                    page->use(*id);
                } else if (step == "page-stop") {
                    page->stop(*id);
                } else if (step == "page-renew") {
                    page->askRenewal(*id);
                    page->confirmRenewal();
                } else if (step == "page-remove") {
                    page->askRemoval(*id);
                    page->confirmRemoval();
                }
                runtime.mainLoop().runReady();
                pump(
                    runtime, [&] { return idle() && !page->removalRuns(*id); }, 120s);
            }
            if (page) line["page"] = pageState(*page);
            try {
                line["cacheReadable"] = store->savedTemporaryCatalog().has_value();
            } catch (...) {
                line["cacheReadable"] = false;
            }
            if (store->temporaryLeaseID()) line["leaseID"] = *store->temporaryLeaseID();
            const auto& tunnel = *store->tunnel();
            line["phase"] = phaseName(tunnel.phase());
            if (tunnel.runtime().activeID) line["activeID"] = *tunnel.runtime().activeID;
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
                line["leftAt"] = static_cast<std::int64_t>(Date::now().unixSeconds());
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
    if (page) page->disappear();
    view.reset();
    shown.reset();
    page.reset();
    if (checked) checked->leave();
    checked.reset();
    store.reset();
    runtime.mainLoop().runReady();
    return 0;
}
