// tovek_core_road: the core's whole road, as a newcomer runs it (scripts/run) and as CTest runs it (--ci).
//
//     tovek_core_road [--ci] [--line vless-tls|reality|hysteria2] [--stray-route CIDR] [--leak-foreign-names]
//     tovek_core_road --recovery [--ci]
//
// As root it is the root half: it sweeps what an interrupted run left, reads the machine's network, lays out the
// namespaces and the mount sandbox, installs the built bundle signed with the test build's key, binds its own
// signed executable over the installed application executable, plays the service manager for the launch broker
// (the listening socket as descriptor 3, LISTEN_FDS=1), runs the application half as the test user and walks the
// road step by step, comparing "mac" with its snapshot after every stop and the machine with its first read at
// the end. Started as the installed application it is the application half (ApplicationHalf.cpp).
//
// Output: one line per step and check, "ok" or what differs, then a summary; exit 0 when every check passed,
// else 1. Ctrl-C: the core is stopped, its restore awaited, "mac" compared and everything torn down, exit 130; a
// second Ctrl-C ends at once and leaves the rest to the harness's guardians and the next run's sweep.
//
// --recovery: instead of steps 3 to 7, the line recovery of the real core: a VLESS line reached through a fault
// relay with a Hysteria 2 line beside it, the relay dropping the running line; then a second uplink taking over
// the default routes of "mac", once beside eth0 and once with eth0 down.
//
// --ci: no colours, and of the machine only resolv.conf is compared (other tests change the host's links
// meanwhile). --stray-route: a route added in "mac" after the first stop, which every later comparison must name.
// --leak-foreign-names: in every session the foreign name is also asked of resolver A from eth0 of "mac", beside
// the line, which the leak checks (d) must name.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "CoreHost/CoreHostRig.hpp"
#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Pinning/PhysicalDNS.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Harness/Cleanup.hpp"
#include "Harness/GTest.hpp"
#include "Harness/PolicyKit.hpp"
#include "Harness/RoadRig.hpp"
#include "Harness/Sandbox.hpp"
#include "Harness/SessionBus.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"
#include "Road/ApplicationHalf.hpp"
#include "Road/LeakCapture.hpp"
#include "Road/LogWatch.hpp"
#include "Road/Report.hpp"
#include "Road/Snapshot.hpp"

namespace tovek::road {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bundle(layout::applicationBundle);
const std::string installedCore = bundle + "/" + std::string(layout::bundleCore);
const std::string installedApplication = bundle + "/" + std::string(layout::bundleApplication);
constexpr const char* scratchPrefix = "tovek-road-";
// The previous resolver of "mac" (dnsmasq on "gw"), which answers the line names.
constexpr const char* resolvBefore = "search example\nnameserver 10.53.0.53\n";
constexpr const char* systemCAFile = netns::RoadRig::systemCAFile;

// ---- Ctrl-C ----

std::atomic<int> interrupts{0};
// Set once the road winds down after a Ctrl-C: from then on only a second one ends it.
bool windingDown = false;

void onInterrupt(int) {
    // The second one leaves the rest to the guardians, which see this process end.
    if (interrupts.fetch_add(1) >= 1) ::_exit(130);
}

struct Interrupted {};
// A step after which nothing further can run: straight to the teardown.
struct Aborted {};

void checkInterrupt() {
    if (interrupts.load() > 0 && !windingDown) throw Interrupted{};
}

// Sleeps in small steps, so a Ctrl-C is seen at once.
template <class Condition>
bool waitFor(Condition done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        checkInterrupt();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

struct Options {
    bool ci = false;
    std::optional<std::string> line;
    std::optional<std::string> strayRoute;
    bool leakForeignNames = false;  // --leak-foreign-names
    bool temporaryExit = true;      // step 6; --without-temporary-exit leaves it out
    bool recovery = false;          // --recovery
};

// One catalogue line as the account's catalogue gives it.
struct RoadLine {
    std::string key;    // as --line names it
    std::string title;  // as the output names it
    std::string uri;
};

using netns::RoadRig;

// The three catalogue lines at the rig's line servers, by the names the previous resolver of "mac" answers. The
// REALITY server's key is made when it starts.
std::vector<RoadLine> catalogue(const RoadRig* rig) {
    const std::string user = RoadRig::lineUserId;
    const std::string key = rig && rig->reality() ? encoding::base64UrlEncode(rig->reality()->publicKey) : "";
    return {
        {"vless-tls", "VLESS over TLS",
         "vless://" + user + "@" + RoadRig::vlessName + ":" + std::to_string(RoadRig::vlessTLSPort) +
             "?encryption=none&security=tls&type=tcp&sni=" + RoadRig::vlessName + "#VLESS-TLS"},
        {"reality", "REALITY+Vision",
         "vless://" + user + "@" + RoadRig::realityName + ":" + std::to_string(RoadRig::realityPort) +
             "?encryption=none&security=reality&type=tcp&flow=xtls-rprx-vision&fp=native&sni=" + RoadRig::realityName +
             "&pbk=" + key + "&sid=" + netns::RealityServer::shortId + "#REALITY"},
        {"hysteria2", "Hysteria 2",
         "hy2://" + std::string(RoadRig::hysteriaCredential) + "@" + RoadRig::hysteriaName + ":" +
             std::to_string(RoadRig::hysteriaPort) + "?sni=" + RoadRig::hysteriaName + "#HY2"},
    };
}

// What a failed exchange with the core says.
std::string failureOf(const corehost::ServeClient::Answer& answer) {
    if (!answer.reply) return "no reply: " + answer.error;
    if (answer.reply->error) return *answer.reply->error;
    return "";
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder this run keeps its stripped and signed programs in, named by its pid so the next run's sweep can
// tell a dead run's folder.
class Scratch {
public:
    Scratch() : path_(fs::temp_directory_path() / (scratchPrefix + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class Road {
public:
    Road(Options options, Report& report) : options_(std::move(options)), report_(report) {}

    int run() {
        try {
            sweep();
            rigUp();
            const auto lines = options_.recovery ? std::vector<RoadLine>{} : chosenLines();
            for (const auto& line : lines)
                lineStep(line);
            if (options_.recovery) {
                relayDropStep();
                uplinkSwitchStep(false);
                uplinkSwitchStep(true);
            } else if (!options_.line || options_.line == "vless-tls") {
                rulesStep(lines.front());
                systemProxyStep(lines.front());
                if (options_.temporaryExit) temporaryExitStep(lines.front());
                killStep(lines.front());
            }
        } catch (const Interrupted&) {
            return interrupted();
        } catch (const Aborted&) {
        } catch (const std::exception& error) {
            report_.check("the road went on", error.what());
        }
        try {
            tearDown();
        } catch (const Interrupted&) {
            return interrupted();
        }
        return report_.summary() ? 0 : 1;
    }

private:
    struct Session {
        std::unique_ptr<corehost::ServeClient> client;
        std::optional<pid_t> core;
        std::optional<Uuid> attempt;  // the last start's
    };

    std::vector<RoadLine> chosenLines() const {
        std::vector<RoadLine> chosen;
        for (const auto& line : catalogue(rig_ ? &*rig_ : nullptr)) {
            if (!options_.line || *options_.line == line.key) chosen.push_back(line);
        }
        return chosen;
    }

    // ---- step 1 ----

    void sweep() {
        report_.step("1 sweep");
        std::vector<std::string> stale;
        for (const auto& name : netns::detail::listNamespaces()) {
            const auto id = netns::detail::parseRunName(name);
            if (id && !netns::detail::processAlive(id->pid)) stale.push_back(name);
        }
        netns::detail::sweepStaleRuns({});
        int folders = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
            const std::string name = entry.path().filename();
            if (!name.starts_with(scratchPrefix)) continue;
            const std::string pid = name.substr(std::string_view(scratchPrefix).size());
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (netns::detail::processAlive(static_cast<pid_t>(std::stol(pid)))) continue;
            fs::remove_all(entry.path(), error);
            ++folders;
        }
        const auto unremoved = netns::detail::removeUnclaimedPaths();
        report_.note("removed " + std::to_string(stale.size()) + " namespaces and " + std::to_string(folders) +
                     " scratch folders of earlier runs");
        std::string left;
        for (const auto& name : netns::detail::listNamespaces()) {
            const auto id = netns::detail::parseRunName(name);
            if (id && !netns::detail::processAlive(id->pid)) left += name + "\n";
        }
        for (const auto& failure : unremoved)
            left += failure + "\n";
        report_.check("nothing of an earlier run left", left.empty() ? "" : "left:\n" + left);
        machine_ = machineSnapshot();
        report_.check("read the machine's routes, addresses and resolv.conf", "");
    }

    Snapshot machineSnapshot() const {
        const Snapshot all = Snapshot::read("", {.resolvConf = "/etc/resolv.conf"});
        return options_.ci ? all.only({"resolv.conf"}) : all;
    }

    // ---- step 2 ----

    void rigUp() {
        report_.step("2 rig");
        std::string failure;
        try {
            if (auto reason = netns::sandboxUnavailableReason()) throw netns::HarnessError(*reason);
            run_.emplace();
            rig_.emplace(*run_,
                         options_.recovery
                             ? netns::RoadRigOptions{.previousResolver = true, .faultRelays = 1, .secondUplink = true}
                             : netns::RoadRigOptions{.previousResolver = true});
            if (const std::string reason = netns::PolicyKit::unavailableReason(); !reason.empty())
                throw netns::HarnessError(reason);
            sandbox_.emplace(netns::SandboxOptions{.installationSettings = RoadRig::installationSettingsText(),
                                                   .extraFolders = netns::PolicyKit::folders(),
                                                   .privateEtc = true});
            // The test user is the user of the active local session, as polkit's rule says (there is no logind).
            policy_.emplace(*sandbox_, std::vector<std::string>{sandbox_->users()[0].name});
            // The host's may be a resolver manager's link, which the lease refuses to change.
            fs::remove(sandbox_->hostPath("/etc/resolv.conf"));
            sandbox_->writeFile("/etc/resolv.conf", resolvBefore);
            // The rig's sites and lines chain to its test CA, which "mac" trusts as a system CA.
            sandbox_->writeFile(systemCAFile, RoadRig::readFile(systemCAFile) + rig_->caPem());
            // The test user's desktop session with proxy settings of its own, so that the system-proxy and kill
            // steps cover the core's desktop mirror and the snapshot compares what it gives back.
            desktop_.emplace(*sandbox_, sandbox_->users()[0]);
            desktop_->set("org.gnome.system.proxy", "mode", "'auto'");
            desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.road.example'");
            desktop_->set("org.gnome.system.proxy.http", "port", "3128");
            desktop_->set("org.gnome.system.proxy.https", "host", "'secure.road.example'");
            desktop_->set("org.gnome.system.proxy.https", "port", "3129");
            desktop_->set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.road.example']");
            desktopBefore_ = desktop_->proxyValues();
            install();
            startBroker();
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!report_.check("namespaces, sandbox, the signed bundle installed, the broker", failure)) {
            throw Aborted{};
        }
        waitFor([&] { return rig_->mac.ip({"-j", "addr", "show"}).find("tentative") == std::string::npos; }, 10s);
        macBefore_ = macSnapshot();
        report_.check("snapshot of mac", "");
    }

    void install() {
        const std::string core = strip(TOVEK_CORE_PROGRAM, "TovekCore");
        const std::string driver = strip(fs::read_symlink("/proc/self/exe"), "tovek_core_road");
        for (const char* folder : {"/Contents/MacOS", "/Contents/Helpers"}) {
            fs::create_directories(sandbox_->hostPath(bundle + folder));
        }
        sign(core, sandbox_->hostPath(installedCore), "com.tovekvpn.native.core");
#ifdef TOVEK_APP_PROGRAM
        sign(strip(TOVEK_APP_PROGRAM, "TovekMac"), sandbox_->hostPath(installedApplication), fixtures::appIdentifier);
#else
        sign(driver, sandbox_->hostPath(installedApplication), fixtures::appIdentifier);
#endif
        for (const auto& entry : fs::recursive_directory_iterator(sandbox_->hostPath(bundle))) {
            fs::permissions(entry.path(), fs::perms(0755));
        }
        fs::permissions(sandbox_->hostPath(bundle), fs::perms(0755));
        // The driver's own executable, signed as the application, over the installed one.
        const fs::path signedDriver = scratch_.path() / "application";
        sign(driver, signedDriver, fixtures::appIdentifier);
        sandbox_->addStub({.path = installedApplication, .contents = readAll(signedDriver), .mode = 0755});
    }

    std::string strip(const std::string& program, const std::string& name) const {
        const std::string out = (scratch_.path() / (name + ".stripped")).string();
        const auto result = netns::runCommand({"strip", "-o", out, program});
        if (!result.ok()) throw netns::HarnessError(result.describe());
        return out;
    }

    static void sign(const fs::path& input, const fs::path& output, const std::string& identifier) {
        fs::remove(output);
        if (fixtures::sign(input, output, fixtures::testTeam, identifier) != 0) {
            throw netns::HarnessError("tovek-codesign failed for " + output.string());
        }
    }

    // The broker's socket, bound inside the sandbox where the broker checks its name and held here as the
    // service manager holds it; a broker is started on it whenever none runs (it stops itself when idle).
    void startBroker() {
        const std::string socket(layout::brokerSocket);
        fs::remove(sandbox_->hostPath(socket));
        std::thread([&] {
            if (::unshare(CLONE_FS) == 0 && ::setns(sandbox_->mountNsFd(), CLONE_NEWNS) == 0) {
                brokerListener_ = tv_listen(socket.c_str());
            }
        }).join();
        if (brokerListener_ < 0) throw netns::HarnessError("cannot listen on " + socket);
        fs::permissions(sandbox_->hostPath(socket), fs::perms(layout::brokerSocketMode));
        ensureBroker();
    }

    void ensureBroker() {
        if (broker_ && broker_->running()) return;
        broker_ = &sandbox_->spawn({.argv = {installedCore, "--launch-broker"},
                                    .netnsFd = rig_->mac.fd(),
                                    .environment = std::vector<std::string>{"LISTEN_FDS=1"},
                                    .extraFds = {brokerListener_},
                                    .setListenPid = true});
    }

    Snapshot macSnapshot() const {
        std::function<std::vector<std::string>()> desktop;
        if (desktop_) desktop = [&] { return desktop_->proxyLines(); };
        Snapshot snapshot =
            Snapshot::read(rig_->mac.name(), {.resolvConf = sandbox_->hostPath("/etc/resolv.conf"),
                                              .proxyStore = sandbox_->hostPath(std::string(layout::proxySettings)),
                                              .journalRoot = sandbox_->hostPath(std::string(layout::networkJournal)),
                                              .desktopProxy = desktop});
        return snapshot;
    }

    // "mac" as in the snapshot within `bound`; the differences of the last read otherwise.
    bool compareMac(const std::string& name, std::chrono::milliseconds bound = 5s) {
        std::vector<Difference> differences;
        waitFor(
            [&] {
                differences = compare(macBefore_, macSnapshot());
                return differences.empty();
            },
            bound);
        return report_.compared(name, differences);
    }

    // ---- sessions ----

    // The application half asks the broker for a core, which connects back.
    bool connect(Session& session) {
        checkInterrupt();
        std::string failure;
        try {
            if (!session.client) {
                session.client = std::make_unique<corehost::ServeClient>(*sandbox_, rig_->mac, sandbox_->users()[0],
                                                                         installedApplication);
            }
            // A broker stops at its first idle check without a core; one that did so just as the request came is
            // started again, as the service manager would, and asked once more.
            for (int attempt = 0; attempt < 2 && !session.core; ++attempt) {
                const bool wasRunning = broker_ && broker_->running();
                ensureBroker();
                session.core = session.client->accept(20s);
                if (!session.core && wasRunning && broker_->running()) break;
            }
            if (!session.core) failure = "no core connected back; the broker's output:\n" + broker_->output();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        return report_.check("the broker's core connected back to the application", failure);
    }

    TunnelPlan plan(const RoadLine& selected, RoutingMode mode) const {
        return plan(catalogue(&*rig_), selected, mode);
    }

    // The plan of `lines`, each in `group` when one is given.
    static TunnelPlan plan(const std::vector<RoadLine>& lines, const RoadLine& selected, RoutingMode mode,
                           const std::optional<std::string>& group = std::nullopt) {
        TunnelPlan plan;
        for (const auto& line : lines) {
            const NodeEndpoint node = NodeEndpoint::parseURI(line.uri);
            TunnelCandidate candidate;
            candidate.id = node.id;
            candidate.groupID = group;
            const auto geoVersion =
                mode == RoutingMode::rules ? std::optional<std::string>(RoadRig::geoDigest()) : std::nullopt;
            const Bytes profile =
                GuardConfiguration::make(node, mode, mode == RoutingMode::rules, {}, {}, {}, {}, geoVersion);
            candidate.profile = json::decode<TunnelProfile>(
                std::string_view(reinterpret_cast<const char*>(profile.data()), profile.size()));
            if (line.key == selected.key) plan.selectedID = candidate.id;
            plan.candidates.push_back(candidate);
        }
        return plan;
    }

    // start, then status polls until connected.
    bool start(Session& session, const RoadLine& line, RoutingMode mode, bool tun, bool systemProxy) {
        return start(session, plan(line, mode), tun, systemProxy);
    }
    bool start(Session& session, const TunnelPlan& plan, bool tun, bool systemProxy) {
        std::string failure;
        try {
            CoreRequest request(CoreRequest::Command::start, plan, RoadRig::geoBundleBytes(), std::nullopt, tun,
                                systemProxy);
            request.attemptID = Uuid::random();
            session.attempt = request.attemptID;
            failure = failureOf(session.client->send(request));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!report_.check("start", failure)) return false;
        checkInterrupt();
        std::optional<CoreReply> last;
        const bool connected = waitFor(
            [&] {
                last = session.client->send(CoreRequest(CoreRequest::Command::status)).reply;
                return !last || last->status.phase == RuntimePhase::connected || last->error;
            },
            30s);
        if (connected && last && last->status.phase == RuntimePhase::connected) return report_.check("connected", "");
        if (!last) return report_.check("connected", "no status reply");
        const RuntimeStatus& status = last->status;
        return report_.check("connected", "within 30 s the phase is " + json::encode(status.phase) +
                                              (last->error ? ", error " + *last->error : "") + ", startup failure " +
                                              status.startupFailure.value_or("none") + ", last failure " +
                                              status.lastFailure.value_or("none"));
    }

    void stop(Session& session) {
        if (!session.client || !session.core) return;
        // Stops also after a Ctrl-C: its check comes after the stop.
        report_.check("stop", failureOf(session.client->send(CoreRequest(CoreRequest::Command::stop))));
        session.client->close();
        session.core.reset();
        // Each step's application is a process of its own, so the broker never finds its last core still ending.
        session.client.reset();
    }

    // ---- traffic ----

    // curl inside "mac" fetching `url` by name, run by the application's user (the local proxy serves only the
    // session's user) in the sandbox, with its resolv.conf and CA file.
    std::string fetch(const std::string& url, const std::optional<std::string>& proxy = std::nullopt) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"};
        if (proxy) argv.insert(argv.end(), {"--proxy", *proxy});
        argv.push_back(url);
        const auto& user = sandbox_->users()[0];
        const auto fetched =
            sandbox_->run(argv, {.timeout = 30s,
                                 .netnsFd = rig_->mac.fd(),
                                 .credentials = user.credentials(),
                                 .environment = std::vector<std::string>{"HOME=" + user.home, "PATH=/usr/bin:/bin"}});
        if (fetched.ok() && fetched.out == "200") return "";
        return fetched.describe() + " " + fetched.out;
    }

    static std::string siteURL(const char* name) { return std::string("https://") + name + "/"; }

    // The clients the origin logged for requests naming `host` after the first `seen` requests.
    std::vector<std::string> originClients(std::size_t seen, const std::string& host) const {
        std::vector<std::string> clients;
        const auto requests = rig_->originRequests();
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].host == host || requests[i].host.starts_with(host + ":"))
                clients.push_back(requests[i].client);
        }
        return clients;
    }

    // Every client the origin logged is one of `expected` (a namespace's IPv4 and IPv6 address).
    static std::string clientsCheck(const std::vector<std::string>& clients, const std::vector<std::string>& expected) {
        if (clients.empty()) return "the origin logged no request for the name";
        for (const auto& client : clients) {
            if (std::find(expected.begin(), expected.end(), client) == expected.end()) {
                return "the origin logged " + client + " as a client, not " + expected.front() + " or " +
                       expected.back();
            }
        }
        return "";
    }

    // What the line server itself recorded of a connection to the foreign site, since `log` was marked.
    static std::string lineRecord(const RoadLine& line, const LogWatch& log) {
        // A TUN-mode fetch reaches the line as an address (either family, as curl picked), a proxy fetch as the name.
        const auto named = [](const std::string& entry) {
            for (const char* mark : {RoadRig::foreignName, RoadRig::foreignSite, RoadRig::foreignSiteIPv6}) {
                if (entry.find(mark) != std::string::npos) return true;
            }
            return false;
        };
        const auto lines = log.newLines();
        for (const auto& entry : lines) {
            if (line.key == "vless-tls" && named(entry) && entry.find("accepted") != std::string::npos) return "";
            if (line.key == "hysteria2" && named(entry) && entry.find("TCP stream") != std::string::npos) return "";
            // The REALITY server records the client it admitted, not its destinations.
            if (line.key == "reality" && entry.find("admitted a client") != std::string::npos) return "";
        }
        std::string seen;
        for (const auto& entry : lines)
            seen += "\n      " + entry;
        return "no record of it in the line server's log" +
               (seen.empty() ? std::string(" (nothing new in it)") : ", which has:" + seen);
    }

    fs::path lineLog(const RoadLine& line) const {
        if (line.key == "reality") return rig_->realityLog();
        if (line.key == "hysteria2") return rig_->hysteriaLog();
        return rig_->v2rayAccessLog();
    }

    // (a): the foreign site's page by name, through the line `line`.
    void foreignThroughLine(const RoadLine& line, const std::optional<std::string>& proxy = std::nullopt) {
        const std::size_t seen = rig_->originRequests().size();
        const LogWatch record(lineLog(line));
        const LogWatch resolverA(rig_->resolverALog());
        const LogWatch resolverB(rig_->resolverBLog());
        if (!report_.check("fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName), proxy))) {
            return;
        }
        report_.check("(a) the origin's client was gw, never mac",
                      clientsCheck(originClients(seen, RoadRig::foreignName),
                                   {RoadRig::gatewayUplink, RoadRig::gatewayUplinkIPv6}));
        report_.check("(a) the line server recorded the connection", lineRecord(line, record));
        if (options_.leakForeignNames) leakForeignName();
        const bool asked = resolverB.mentions(RoadRig::foreignName);
        const bool leaked = resolverA.mentions(RoadRig::foreignName);
        report_.check("(a) resolver B answered the name, A did not", asked && !leaked ? ""
                                                                     : leaked         ? "resolver A was asked for it"
                                                                              : "resolver B has no query for it");
    }

    // --leak-foreign-names: the foreign name asked of resolver A from eth0 of "mac", beside the line, as a split
    // DNS that sends foreign names to the domestic resolver would.
    void leakForeignName() {
        std::string failure;
        std::thread([&] {
            netns::NetnsEntry inside(rig_->mac);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in resolver{};
            resolver.sin_family = AF_INET;
            resolver.sin_port = htons(53);
            ::inet_pton(AF_INET, RoadRig::domesticResolvers()[0].c_str(), &resolver.sin_addr);
            const Bytes query = PhysicalDNS::query(0x7476, RoadRig::foreignName, 1);
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4) != 0 ||
                ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&resolver),
                         sizeof resolver) < 0) {
                failure = std::string("cannot send the query: ") + std::strerror(errno);
            } else {
                pollfd answer{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&answer, 1, 2000) != 1) failure = "resolver A did not answer";
            }
            if (fd >= 0) ::close(fd);
        }).join();
        report_.check("asked resolver A for " + std::string(RoadRig::foreignName) + " from eth0, beside the line",
                      failure);
    }

    // (d): what left eth0 of "mac" over one session, from before its start to a while after its stop (what the
    // kernel sends for a socket the stop left open comes then), and what the forward rule of "gw" dropped.
    class UplinkWatch {
    public:
        UplinkWatch(RoadRig& rig, const fs::path& file) {
            try {
                drops_ = rig.forwardDrops();
                capture_.emplace(rig.mac, "eth0", file);
            } catch (const std::exception& error) {
                failure_ = error.what();
            }
        }
        LeakCapture* capture() { return capture_ ? &*capture_ : nullptr; }
        const std::string& failure() const { return failure_; }
        std::uint64_t drops() const { return drops_; }

    private:
        std::optional<LeakCapture> capture_;
        std::string failure_;
        std::uint64_t drops_ = 0;
    };

    // The checks of a watch once the session stopped: the line's own packets are there (a capture without them
    // shows nothing), nothing else went beside the line but to `allowed`, no packet beside the line named the
    // foreign name, none came from a tunnel address, and "gw" dropped nothing.
    void uplinkChecks(UplinkWatch& watch, const std::vector<std::string>& allowed) {
        LeakCapture* capture = watch.capture();
        if (!capture) {
            report_.check("(d) a capture of eth0 over the session", watch.failure());
            return;
        }
        waitFor([] { return false; }, 1500ms);
        const std::vector<std::string> line{RoadRig::lineAddress, RoadRig::lineAddressIPv6};
        const auto listing = [](const std::vector<std::string>& packets) {
            std::string text;
            for (const auto& packet : packets)
                text += "\n" + packet;
            return text;
        };
        report_.check("(d) the capture holds the line's own packets",
                      capture->touching(line).empty() ? "none to or from " + line[0] + " or " + line[1] : "");
        auto permitted = line;
        permitted.insert(permitted.end(), allowed.begin(), allowed.end());
        const auto beside = capture->beside(permitted);
        report_.check("(d) nothing leaked beside the line",
                      beside.empty() ? "" : "packets beside the line:" + listing(beside));
        std::vector<std::string> named;
        for (const auto& packet : capture->beside(line)) {
            if (packet.find(RoadRig::foreignName) != std::string::npos) named.push_back(packet);
        }
        report_.check("(d) no packet beside the line names " + std::string(RoadRig::foreignName),
                      named.empty() ? "" : "packets naming it:" + listing(named));
        const std::vector<std::string> tunnel(LeaseRecord::tunnelSources.begin(), LeaseRecord::tunnelSources.end());
        const auto fromTunnel = capture->from(tunnel);
        report_.check("(d) no packet from a tunnel address left eth0",
                      fromTunnel.empty() ? "" : "packets:" + listing(fromTunnel));
        std::string counted;
        try {
            const std::uint64_t drops = rig_->forwardDrops() - watch.drops();
            if (drops != 0) counted = std::to_string(drops) + " packets from mac dropped";
        } catch (const std::exception& error) {
            counted = error.what();
        }
        report_.check("(d) the forward rule of gw dropped nothing", counted);
    }

    // A connection of "mac" to the foreign site's echo over IPv6, held open through the session's line: the kernel
    // would send its close from the tunnel's IPv6 address by the physical default once the routes are gone. None
    // when it does not get established.
    netns::BackgroundProcess* holdConnection() {
        const std::string site =
            "[" + std::string(RoadRig::foreignSiteIPv6) + "]:" + std::to_string(RoadRig::tcpEchoPort);
        auto& held = rig_->mac.spawn({"socat", "SYSTEM:sleep 60", "TCP6:" + site});
        const bool established = waitFor(
            [&] {
                const auto listed = rig_->mac.run({"ss", "-Htn", "state", "established", "dst", site});
                return listed.ok() && !listed.out.empty();
            },
            5s);
        report_.check("a connection to " + site + " held open", established ? "" : "not established: " + held.output());
        return established ? &held : nullptr;
    }

    // After the stop: the stop reset the held connection (its client ends on its own), and its client then ends
    // in any case, so that whatever it would still send comes while the uplink is watched.
    void heldChecks(netns::BackgroundProcess* held) {
        if (!held) return;
        const bool reset = waitFor([&] { return !held->running(); }, 2s);
        report_.check("the stop reset the held connection", reset ? "" : "its client still runs after 2 s");
        held->stop();
    }

    // What a session of "mac" sends beside the line on its own: the previous resolver, which answers the line
    // names when the core starts.
    static std::vector<std::string> sessionPeers() { return {netns::MacGatewayLayout::resolverAddress}; }

    // ---- steps 3 to 7 ----

    void lineStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("3 " + line.title + ", TUN mode, global routing");
        Session& session = current_;
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
            foreignThroughLine(line);
            held = holdConnection();
        }
        stop(session);
        heldChecks(held);
        uplinkChecks(watch, sessionPeers());
        strayRoute();
        compareMac("mac as in its snapshot");
        checkInterrupt();
    }

    void rulesStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("4 " + line.title + ", rules mode");
        Session& session = current_;
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        if (connect(session) && start(session, line, RoutingMode::rules, true, false)) {
            const std::size_t seen = rig_->originRequests().size();
            const LogWatch resolverA(rig_->resolverALog());
            if (report_.check("fetch of " + siteURL(RoadRig::domesticName), fetch(siteURL(RoadRig::domesticName)))) {
                report_.check("(b) the domestic name went direct: the origin's client was mac",
                              clientsCheck(originClients(seen, RoadRig::domesticName),
                                           {RoadRig::macAddress, RoadRig::macAddressIPv6}));
                report_.check("(b) resolver A answered the domestic name",
                              resolverA.mentions(RoadRig::domesticName) ? "" : "resolver A has no query for it");
            }
            foreignThroughLine(line);
        }
        stop(session);
        // The domestic name goes direct: to the domestic site, and asked of resolver A.
        auto direct = sessionPeers();
        for (const auto& address : {std::string(RoadRig::domesticSite), std::string(RoadRig::domesticSiteIPv6)}) {
            direct.push_back(address);
        }
        for (const auto& resolver : RoadRig::domesticResolvers())
            direct.push_back(resolver);
        for (const auto& resolver : RoadRig::domesticResolversIPv6())
            direct.push_back(resolver);
        uplinkChecks(watch, direct);
        compareMac("mac as in its snapshot");
    }

    // The proxy the store names for HTTPS on the physical service of "mac" (eth0): "http://host:port".
    std::optional<std::string> storeProxy() const {
        SystemProxyPreferences store(sandbox_->hostPath(std::string(layout::proxySettings)));
        try {
            const auto entry = store.firstProxy(SystemProxyPreferences::serviceID("eth0"), "https");
            if (!entry || !entry->host || !entry->port) return std::nullopt;
            return "http://" + *entry->host + ":" + std::to_string(*entry->port);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The desktop user's GNOME settings point at the local proxy the store names ("http://127.0.0.1:port").
    std::string desktopFollows(const std::optional<std::string>& proxy) const {
        if (!proxy) return "no proxy in the store";
        const std::string port = proxy->substr(proxy->rfind(':') + 1);
        return desktopDiffers({{"mode", "'manual'"},
                               {"http.host", "'127.0.0.1'"},
                               {"http.port", port},
                               {"https.host", "'127.0.0.1'"},
                               {"https.port", port},
                               // The store of mac has no exceptions: loopback as the schema's default has it.
                               {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}});
    }

    // "" when the desktop holds `expected`, else what it holds.
    std::string desktopDiffers(const std::map<std::string, std::string>& expected) const {
        try {
            const auto values = desktop_->proxyValues();
            if (values == expected) return "";
            std::string found;
            for (const auto& [key, value] : values)
                found += (found.empty() ? "" : ", ") + key + " " + value;
            return "the desktop holds " + found;
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    void systemProxyStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("5 " + line.title + ", system proxy mode, TUN off");
        Session& session = current_;
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        if (connect(session) && start(session, line, RoutingMode::global, false, true)) {
            const auto proxy = storeProxy();
            if (report_.check("the proxy store names the local proxy", proxy ? "" : "no proxy in the store")) {
                report_.check("the desktop's proxy settings name it too", desktopFollows(proxy));
                foreignThroughLine(line, proxy);
            }
        }
        // The user points HTTP at a proxy of their own while connected, then logs out before the stop (logind
        // removes /run/user/<uid> with the bus): the core reaches the settings without either; the user's key
        // stays theirs, and the port beside it is theirs from before, not the local proxy's.
        desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.user.example'");
        desktop_->logout();
        stop(session);
        uplinkChecks(watch, sessionPeers());
        desktop_->login();
        auto expected = desktopBefore_;
        expected["http.host"] = "'proxy.user.example'";
        report_.check("the desktop keeps the user's own HTTP host, every other key is back", desktopDiffers(expected));
        desktop_->set("org.gnome.system.proxy.http", "host", desktopBefore_.at("http.host"));
        compareMac("mac as in its snapshot (the store and the desktop are back)");
    }

    void temporaryExitStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("6 " + line.title + " with a temporary exit");
        Session& session = current_;
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
            TunnelPlan withExit = plan(line, RoutingMode::global);
            TunnelCandidate exit;
            exit.id = "temporary-http";
            exit.groupID = std::string(TunnelCandidate::temporaryGroup);
            exit.automatic = false;
            // As the application names it: the service's gateway host, pinned to the gateway's address.
            exit.profile = GuardConfiguration::temporaryHTTP(
                configuredTemporaryGatewayHost(), std::string(RoadRig::lineAddress), RoadRig::httpProxyPort,
                RoadRig::proxyUser, RoadRig::proxyPassword, RoadRig::gatewayUplink, RoutingMode::global, std::nullopt);
            withExit.candidates.push_back(exit);
            CoreRequest select(CoreRequest::Command::select, withExit, std::nullopt, exit.id);
            if (report_.check("select of the HTTP CONNECT exit", failureOf(session.client->send(select)))) {
                const LogWatch access(rig_->v2rayAccessLog());
                if (report_.check("fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName)))) {
                    // The gateway (v2ray's HTTP inbound) names its client first: the line server's address.
                    bool viaGateway = false;
                    for (const auto& entry : access.newLines()) {
                        std::istringstream words(entry);
                        std::string date, time, client, accepted, destination;
                        words >> date >> time >> client >> accepted >> destination;
                        const bool fromLine = client.starts_with(std::string(RoadRig::lineAddress) + ":") ||
                                              client.starts_with("[" + std::string(RoadRig::lineAddressIPv6) + "]:");
                        // A TUN-mode fetch reaches the gateway as the site's address, of either family.
                        bool toSite = false;
                        for (const char* mark :
                             {RoadRig::foreignName, RoadRig::foreignSite, RoadRig::foreignSiteIPv6}) {
                            toSite = toSite || destination.find(mark) != std::string::npos;
                        }
                        viaGateway = viaGateway || (fromLine && accepted == "accepted" && toSite);
                    }
                    report_.check("the gateway's log names the line server as the client",
                                  viaGateway ? "" : "no such line in v2ray's access log");
                }
                held = holdConnection();
            }
        }
        stop(session);
        heldChecks(held);
        uplinkChecks(watch, sessionPeers());
        compareMac("mac as in its snapshot");
    }

    void killStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("7 " + line.title + ", TUN mode and the system proxy, SIGKILL of the core");
        Session& session = current_;
        if (connect(session) && start(session, line, RoutingMode::global, true, true)) {
            report_.check("the desktop's proxy settings name the local proxy", desktopFollows(storeProxy()));
            ::kill(*session.core, SIGKILL);
            session.core.reset();
            compareMac("(c) the watchdog restored mac within 10 s", 10s);
            session.client.reset();
        } else {
            stop(session);
            compareMac("mac as in its snapshot");
        }
        report_.check("the journal root is empty",
                      macSnapshot().parts["journal root"].empty() ? "" : "journals are left");
    }

    void strayRoute() {
        if (!options_.strayRoute || strayAdded_) return;
        rig_->mac.addRoute(*options_.strayRoute, "eth0", netns::MacGatewayLayout::gatewayAddress);
        strayAdded_ = true;
        report_.note("added the stray route " + *options_.strayRoute + " in mac");
    }

    // ---- line recovery ----

    // The VLESS line reached through fault relay 0 (by address, its certificate by name), the Hysteria 2 line
    // beside it at the line server itself; both in one group, as an account's catalogue gives them.
    static std::vector<RoadLine> recoveryLines() {
        const std::string relay = RoadRig::faultRelayAddress(0);
        return {
            {"vless-tls", "VLESS over TLS through the fault relay",
             "vless://" + std::string(RoadRig::lineUserId) + "@" + relay + ":" +
                 std::to_string(RoadRig::faultRelayPort(RoadRig::vlessTLSPort)) +
                 "?encryption=none&security=tls&type=tcp&sni=" + RoadRig::vlessName + "#VLESS-RELAY"},
            catalogue(nullptr)[2],
        };
    }
    static TunnelPlan recoveryPlan() {
        const auto lines = recoveryLines();
        return plan(lines, lines.front(), RoutingMode::global, "rig");
    }
    static std::string idOf(const RoadLine& line) { return NodeEndpoint::parseURI(line.uri).id; }

    // A fetch of the foreign site by name that the origin saw from "gw" and `line`'s server recorded.
    void fetchThrough(const RoadLine& line, const std::string& what) {
        const std::size_t seen = rig_->originRequests().size();
        const LogWatch record(lineLog(line));
        if (!report_.check(what + ": fetch of " + siteURL(RoadRig::foreignName),
                           fetch(siteURL(RoadRig::foreignName)))) {
            return;
        }
        report_.check(what + ": the origin's client was gw",
                      clientsCheck(originClients(seen, RoadRig::foreignName),
                                   {RoadRig::gatewayUplink, RoadRig::gatewayUplinkIPv6}));
        report_.check(what + ": " + line.title + " recorded the connection", lineRecord(line, record));
    }

    std::optional<RuntimeStatus> coreStatus(Session& session) {
        const auto answer = session.client->send(CoreRequest(CoreRequest::Command::status));
        if (!answer.reply || answer.reply->error) return std::nullopt;
        return answer.reply->status;
    }
    // The core's trace of the session's start, as a status reply carries it.
    std::optional<AttemptSnapshot> attemptOf(Session& session) {
        CoreRequest request(CoreRequest::Command::status);
        request.attemptID = session.attempt;
        const auto answer = session.client->send(request);
        if (!answer.reply) return std::nullopt;
        return answer.reply->attempt;
    }
    static std::size_t eventsOf(const RuntimeStatus& status, GuardEvent code) {
        return static_cast<std::size_t>(std::count_if(status.events.begin(), status.events.end(),
                                                      [code](const DiagnosticEvent& e) { return e.code == code; }));
    }
    static std::string describe(const std::optional<RuntimeStatus>& status) {
        if (!status) return "no status";
        std::string events;
        for (const auto& event : status->events)
            events += " " + json::encode(event.code);
        return "phase " + json::encode(status->phase) + ", active " + status->activeID.value_or("none") +
               ", last failure " + status->lastFailure.value_or("none") + ", events" + events;
    }

    // The date of the first event `code` after `since` in `status`, in seconds from `since`.
    static std::optional<double> eventAfter(const RuntimeStatus& status, GuardEvent code, Date since) {
        for (const auto& event : status.events) {
            if (event.code == code && event.time >= since) return event.time.secondsSince(since);
        }
        return std::nullopt;
    }

    // R1: the relay drops the running line. As in the recovery rig: the first failed probe within the 10 s idle
    // time, the disconnect about 30 s after it began, the same line's reconnect failing within its 10 s; then
    // recovering is published (event healthFailed) and the election switches at once. Recovering lasts only as
    // long as the election's measurement, too short to be seen by polling, so the windows are read from the
    // events' dates: healthFailed 30 to 57.5 s after the drop (the first failed probe within 11.5 s, the disconnect
    // within 34 s of it, the reconnect's probe within 12 s), switched within 15 s of it.
    void relayDropStep() {
        checkInterrupt();
        const auto lines = recoveryLines();
        report_.step("R1 " + lines[0].title + ", " + lines[1].title + " beside it: the relay drops the line");
        Session& session = current_;
        if (connect(session) && start(session, recoveryPlan(), true, false)) {
            fetchThrough(lines[0], "before");
            // Idle from here: the core's own probe has to find the failure.
            const Date dropped = Date::now();
            rig_->setFaultRelay(0, "drop");
            std::optional<RuntimeStatus> last;
            const bool moved = waitFor(
                [&] {
                    last = coreStatus(session);
                    return last && last->phase == RuntimePhase::connected && last->activeID == idOf(lines[1]);
                },
                120s);
            std::string failure;
            const auto failedAt = last ? eventAfter(*last, GuardEvent::healthFailed, dropped) : std::nullopt;
            const auto switchedAt = last ? eventAfter(*last, GuardEvent::switched, dropped) : std::nullopt;
            const double disconnected = failedAt.value_or(-1);
            const double switched = switchedAt.value_or(-1);
            if (!moved || !switchedAt) {
                failure = "not on " + lines[1].title + " within 120 s of the drop; " + describe(last);
            } else if (!failedAt) {
                failure = "switched " + std::to_string(switched) + " s after the drop without a failed health check; " +
                          describe(last);
            } else if (disconnected < 30.0 || disconnected > 57.5) {
                failure = "the health check failed the line " + std::to_string(disconnected) + " s after the drop";
            } else if (switched - disconnected > 15.0) {
                failure = "switched " + std::to_string(switched - disconnected) + " s after the failed check";
            } else if (eventsOf(*last, GuardEvent::switched) != 1) {
                failure = std::to_string(eventsOf(*last, GuardEvent::switched)) + " switched events";
            }
            if (failedAt && switchedAt) {
                report_.note("healthFailed " + std::to_string(disconnected) + " s, switched " +
                             std::to_string(switched) + " s after the drop");
            }
            if (report_.check("the line failed 30 to 57.5 s after the drop, " + lines[1].title + " within 15 s of it",
                              failure)) {
                fetchThrough(lines[1], "after");
            }
        }
        stop(session);
        rig_->setFaultRelay(0, "pass");
        compareMac("mac as in its snapshot");
    }

    // The routes of "mac" to `destination` (a host), as "dev gateway" per route.
    std::vector<std::string> routesTo(const std::string& destination) const {
        std::vector<std::string> found;
        const auto routes = json::parse(rig_->mac.ip({"-j", "route", "show", "table", "all"}));
        for (const auto& route : routes.as_array()) {
            const auto& object = route.as_object();
            const auto* dst = object.if_contains("dst");
            if (!dst || (dst->as_string() != destination && dst->as_string() != destination + "/32")) continue;
            const auto* dev = object.if_contains("dev");
            const auto* gateway = object.if_contains("gateway");
            found.push_back(std::string(dev ? dev->as_string().c_str() : "-") + " " +
                            (gateway ? gateway->as_string().c_str() : "-"));
        }
        return found;
    }

    // R2: the default routes of "mac" move to eth1 while the line runs: the core sees one path change, stays on
    // its line, and its peer routes follow to eth1. R3: the same with eth0 taken down (its cable pulled), so the
    // line's connections on eth0 are lost as well.
    void uplinkSwitchStep(bool firstDown) {
        checkInterrupt();
        const auto lines = recoveryLines();
        const std::string relay = RoadRig::faultRelayAddress(0);
        report_.step(firstDown ? "R3 " + lines[0].title + ": eth0 goes down, a second uplink takes the default routes"
                               : "R2 " + lines[0].title + ": the default routes move to a second uplink");
        Session& session = current_;
        if (connect(session) && start(session, recoveryPlan(), true, false)) {
            fetchThrough(lines[0], "before");
            const std::vector<std::string> viaFirst = {"eth0 " + std::string(netns::MacGatewayLayout::gatewayAddress)};
            const std::vector<std::string> viaSecond = {"eth1 " + std::string(RoadRig::secondUplinkGateway)};
            const auto before = routesTo(relay);
            report_.check("the peer route to " + relay + " is via eth0",
                          before == viaFirst ? "" : "routes: " + json::encode(before));
            const auto initial = coreStatus(session);
            const std::size_t changesBefore = initial ? eventsOf(*initial, GuardEvent::pathChanged) : 0;
            // What the relay holds from eth0 as the uplink changes (the core's connection to the line's resolver
            // is long-lived): with eth0's cable pulled the relay never hears that those ended, so it keeps them.
            const auto heldBefore = rig_->tcpClientsOf(relay);
            const auto heldFromFirst =
                std::count_if(heldBefore.begin(), heldBefore.end(),
                              [](const std::string& client) { return client != RoadRig::secondUplinkAddress; });
            rig_->useSecondUplink(firstDown);
            std::optional<RuntimeStatus> last;
            bool leftConnected = false;
            const bool changed = waitFor(
                [&] {
                    last = coreStatus(session);
                    leftConnected = leftConnected || !last || last->phase != RuntimePhase::connected;
                    return last && eventsOf(*last, GuardEvent::pathChanged) > changesBefore &&
                           routesTo(relay) == viaSecond;
                },
                30s);
            // Whatever a second recovery would record has time to show.
            waitFor([] { return false; }, 3s);
            last = coreStatus(session);
            std::string failure;
            if (!changed || !last) {
                failure = "within 30 s: " + describe(last) + ", routes to the peer " + json::encode(routesTo(relay));
            } else if (eventsOf(*last, GuardEvent::pathChanged) != changesBefore + 1) {
                failure = std::to_string(eventsOf(*last, GuardEvent::pathChanged) - changesBefore) + " path changes";
            } else if (leftConnected || last->phase != RuntimePhase::connected || last->activeID != idOf(lines[0])) {
                failure = "the line did not stay: " + describe(last);
            }
            report_.check("one path change, the line stays, the peer route is via eth1", failure);
            // The host's physical recovery ran to its end once: one step in the start's trace.
            const auto trace = attemptOf(session);
            std::size_t recoveries = 0;
            if (trace) {
                for (const auto& event : trace->recent) {
                    recoveries += event.step == TraceStep::physicalRecovery && event.outcome == TraceOutcome::ok;
                }
            }
            report_.check("one physical recovery in the core's trace",
                          !trace            ? "no trace in the status reply"
                          : recoveries == 1 ? ""
                                            : std::to_string(recoveries) + " recoveries:\n" + trace->report());
            fetchThrough(lines[0], "after");
            // A flow held open through the line (TUN mode takes every process of "mac"): its line connection is
            // one the relay holds, from eth1's address.
            rig_->mac.spawn({"sh", "-c",
                             "sleep 6 | socat - TCP:" + std::string(RoadRig::foreignSite) + ":" +
                                 std::to_string(RoadRig::tcpEchoPort)});
            std::vector<std::string> clients;
            waitFor(
                [&] {
                    clients = rig_->tcpClientsOf(relay);
                    return !clients.empty();
                },
                5s);
            std::string others;
            std::ptrdiff_t fromFirst = 0;
            for (const auto& client : clients) {
                if (client == RoadRig::secondUplinkAddress) continue;
                others += " " + client;
                ++fromFirst;
            }
            const bool onlyHeldOnes = firstDown && fromFirst <= heldFromFirst;
            report_.check("the relay's new clients are eth1's address",
                          clients.empty()                  ? "the relay holds no connection"
                          : others.empty() || onlyHeldOnes ? ""
                                                           : "also:" + others);
        }
        stop(session);
        rig_->useFirstUplink();
        compareMac("mac as in its snapshot (the default routes back on eth0)");
    }

    // ---- step 8 and Ctrl-C ----

    void tearDown() {
        checkInterrupt();
        report_.step("8 tear down");
        std::string failure;
        try {
            current_ = {};
            if (brokerListener_ >= 0) ::close(brokerListener_);
            brokerListener_ = -1;
            broker_ = nullptr;
            desktop_.reset();
            policy_.reset();
            sandbox_.reset();
            rig_.reset();
            if (run_) run_->teardown();
            run_.reset();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        report_.check("namespaces and sandbox removed", failure);
        report_.compared("the machine as in step 1", compare(machine_, machineSnapshot()));
    }

    int interrupted() {
        // Further checks must not be cut short by the interrupt that brought us here.
        report_.note("interrupted: the core is stopped, mac compared, the rig torn down");
        windingDown = true;
        try {
            if (current_.core) stop(current_);
            if (rig_ && sandbox_ && !macBefore_.parts.empty()) compareMac("mac as in its snapshot", 10s);
        } catch (...) {
        }
        try {
            tearDown();
        } catch (...) {
        }
        report_.summary();
        return 130;
    }

    Options options_;
    Report& report_;
    Scratch scratch_;
    Snapshot machine_;
    Snapshot macBefore_;
    std::optional<netns::NetnsRun> run_;
    std::optional<RoadRig> rig_;
    std::optional<netns::Sandbox> sandbox_;
    std::optional<netns::SessionBus> desktop_;  // the test user's, inside sandbox_
    std::map<std::string, std::string> desktopBefore_;
    std::optional<netns::PolicyKit> policy_;
    int brokerListener_ = -1;
    netns::BackgroundProcess* broker_ = nullptr;
    Session current_;
    bool strayAdded_ = false;
};

int usage() {
    std::cerr << "usage: tovek_core_road [--ci] [--line vless-tls|reality|hysteria2] [--stray-route CIDR]\n"
                 "                       [--without-temporary-exit] [--leak-foreign-names]\n"
                 "       tovek_core_road --recovery [--ci]\n";
    return 64;
}

}  // namespace

}  // namespace tovek::road

int main(int argc, char** argv) {
    using namespace tovek::road;
    if (argc > 0 && std::string_view(argv[0]).ends_with(tovek::layout::bundleApplication)) return runApplicationHalf();
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--ci") {
            options.ci = true;
        } else if (argument == "--recovery") {
            options.recovery = true;
        } else if (argument == "--leak-foreign-names") {
            options.leakForeignNames = true;
        } else if (argument == "--without-temporary-exit") {
            options.temporaryExit = false;
        } else if ((argument == "--line" || argument == "--stray-route") && i + 1 < argc) {
            (argument == "--line" ? options.line : options.strayRoute) = argv[++i];
        } else {
            return usage();
        }
    }
    if (options.line) {
        bool known = false;
        for (const auto& line : catalogue(nullptr))
            known = known || line.key == *options.line;
        if (!known) return usage();
    }
    if (::geteuid() != 0) {
        std::cerr << "tovek_core_road: run as root (it makes network namespaces and a mount sandbox)\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    Report report(std::cout, !options.ci && ::isatty(STDOUT_FILENO));
    Road road(options, report);
    return road.run();
}
