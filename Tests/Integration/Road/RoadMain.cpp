// tovek_core_road: the core's whole road, as a newcomer runs it (scripts/run) and as CTest runs it (--ci).
//
//     tovek_core_road [--ci] [--line vless-tls|reality|hysteria2] [--stray-route CIDR]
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
// --ci: no colours, and of the machine only resolv.conf is compared (other tests change the host's links
// meanwhile). --stray-route: a route added in "mac" after the first stop, which every later comparison must name.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "CoreHost/CoreHostRig.hpp"
#include "GuardDomain/Catalog/GuardConfiguration.hpp"
#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "Harness/Cleanup.hpp"
#include "Harness/GTest.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "Harness/Sandbox.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"
#include "Road/ApplicationHalf.hpp"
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
constexpr const char* resolvBefore = "search example\nnameserver 10.53.0.53\n";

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
};

// One catalogue line as the account's catalogue gives it.
struct RoadLine {
    std::string key;    // as --line names it
    std::string title;  // as the output names it
    std::string uri;
};

std::vector<RoadLine> catalogue() {
    const std::string user = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    return {
        {"vless-tls", "VLESS over TLS",
         "vless://" + user + "@vless.line.example:443?encryption=none&security=tls&sni=vless.line.example&type=tcp"
         "#VLESS-TLS"},
        {"reality", "REALITY+Vision",
         "vless://" + user + "@reality.line.example:8443?encryption=none&security=reality&sni=www.example.com"
         "&fp=native&pbk=abc-_XYZ&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#REALITY"},
        {"hysteria2", "Hysteria 2", "hy2://road-secret@hy2.line.example:8444?sni=hy2.line.example#HY2"},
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
            const auto lines = chosenLines();
            for (const auto& line : lines) lineStep(line);
            if (!options_.line || options_.line == "vless-tls") {
                rulesStep(lines.front());
                systemProxyStep(lines.front());
                temporaryExitStep(lines.front());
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
    };

    std::vector<RoadLine> chosenLines() const {
        std::vector<RoadLine> chosen;
        for (const auto& line : catalogue()) {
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
        for (const auto& failure : unremoved) left += failure + "\n";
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
            layout_.emplace(*run_, netns::MacGatewayOptions{
                                       .lines = {"203.0.113.9"},
                                       .hostRecords = {"vless.line.example,203.0.113.9",
                                                       "reality.line.example,203.0.113.9",
                                                       "hy2.line.example,203.0.113.9"}});
            sandbox_.emplace(netns::SandboxOptions{.privateEtc = true});
            // The host's may be a resolver manager's link, which the lease refuses to change.
            fs::remove(sandbox_->hostPath("/etc/resolv.conf"));
            sandbox_->writeFile("/etc/resolv.conf", resolvBefore);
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
        waitFor([&] { return layout_->mac.ip({"-j", "addr", "show"}).find("tentative") == std::string::npos; }, 10s);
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
                                    .netnsFd = layout_->mac.fd(),
                                    .environment = std::vector<std::string>{"LISTEN_FDS=1"},
                                    .extraFds = {brokerListener_},
                                    .setListenPid = true});
    }

    Snapshot macSnapshot() const {
        Snapshot snapshot = Snapshot::read(
            layout_->mac.name(), {.resolvConf = sandbox_->hostPath("/etc/resolv.conf"),
                                  .proxyStore = sandbox_->hostPath(std::string(layout::proxySettings)),
                                  .journalRoot = sandbox_->hostPath(std::string(layout::networkJournal))});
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
                session.client = std::make_unique<corehost::ServeClient>(*sandbox_, layout_->mac, sandbox_->users()[0],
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
        TunnelPlan plan;
        for (const auto& line : catalogue()) {
            const NodeEndpoint node = NodeEndpoint::parseURI(line.uri);
            TunnelCandidate candidate;
            candidate.id = node.id;
            const Bytes profile =
                GuardConfiguration::make(node, mode, mode == RoutingMode::rules, {}, {}, {}, {}, std::nullopt);
            candidate.profile = json::decode<TunnelProfile>(
                std::string_view(reinterpret_cast<const char*>(profile.data()), profile.size()));
            if (line.key == selected.key) plan.selectedID = candidate.id;
            plan.candidates.push_back(candidate);
        }
        return plan;
    }

    // start, then status polls until connected.
    bool start(Session& session, const RoadLine& line, RoutingMode mode, bool tun, bool systemProxy) {
        std::string failure;
        try {
            CoreRequest request(CoreRequest::Command::start, plan(line, mode), std::nullopt, std::nullopt, tun,
                                systemProxy);
            request.attemptID = Uuid::random();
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
        return report_.check("connected", last ? "the status says " + json::encode(*last) : "no status reply");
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

    // The checks that need the road rig's origin, resolvers and line servers.
    void trafficChecks(const std::vector<std::string>& names) {
        for (const auto& name : names) report_.skipped(name, "needs the road rig's origin and line servers");
    }

    // ---- steps 3 to 7 ----

    void lineStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("3 " + line.title + ", TUN mode, global routing");
        Session& session = current_;
        if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
            trafficChecks({"(a) the fetch went through the line", "(d) nothing leaked beside the line"});
        }
        stop(session);
        strayRoute();
        compareMac("mac as in its snapshot");
        checkInterrupt();
    }

    void rulesStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("4 " + line.title + ", rules mode");
        trafficChecks({"start with the rules", "(b) the domestic name went direct", "(a) the foreign name through the line"});
    }

    void systemProxyStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("5 " + line.title + ", system proxy mode, TUN off");
        Session& session = current_;
        if (connect(session) && start(session, line, RoutingMode::global, false, true)) {
            trafficChecks({"the fetch through the store's proxy went through the line"});
        }
        stop(session);
        compareMac("mac as in its snapshot (the store is back)");
    }

    void temporaryExitStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("6 " + line.title + " with a temporary exit");
        trafficChecks({"select of the HTTP CONNECT exit", "the fetch left through the gateway"});
    }

    void killStep(const RoadLine& line) {
        checkInterrupt();
        report_.step("7 " + line.title + ", SIGKILL of the core");
        Session& session = current_;
        if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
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
        layout_->mac.addRoute(*options_.strayRoute, "eth0", netns::MacGatewayLayout::gatewayAddress);
        strayAdded_ = true;
        report_.note("added the stray route " + *options_.strayRoute + " in mac");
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
            sandbox_.reset();
            layout_.reset();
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
            if (layout_ && sandbox_ && !macBefore_.parts.empty()) compareMac("mac as in its snapshot", 10s);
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
    std::optional<netns::MacGatewayLayout> layout_;
    std::optional<netns::Sandbox> sandbox_;
    int brokerListener_ = -1;
    netns::BackgroundProcess* broker_ = nullptr;
    Session current_;
    bool strayAdded_ = false;
};

int usage() {
    std::cerr << "usage: tovek_core_road [--ci] [--line vless-tls|reality|hysteria2] [--stray-route CIDR]\n";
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
        } else if ((argument == "--line" || argument == "--stray-route") && i + 1 < argc) {
            (argument == "--line" ? options.line : options.strayRoute) = argv[++i];
        } else {
            return usage();
        }
    }
    if (options.line) {
        bool known = false;
        for (const auto& line : catalogue()) known = known || line.key == *options.line;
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
