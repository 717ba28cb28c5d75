// The root half of the core's whole road (tovek_core_road; RoadMain.cpp says what it does and takes): `Road` walks
// the steps, its members by concern in RoadSetUp.cpp (steps 1, 2 and 8: the sweep, the rig, the signed bundle,
// the broker, the snapshots and the tear-down), RoadSessions.cpp (a core from the broker, start and stop),
// RoadTraffic.cpp (the fetches, and what the origin, the line servers and the uplink's capture saw of them),
// RoadSteps.cpp (steps 3 to 7) and RoadRecovery.cpp (--recovery).
#pragma once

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
#include "Road/ControllerHalf.hpp"
#include "Road/LeakCapture.hpp"
#include "Road/LogWatch.hpp"
#include "Road/Report.hpp"
#include "Road/SignedInstallation.hpp"
#include "Road/Snapshot.hpp"

namespace tovek::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* scratchPrefix = "tovek-road-";
// The previous resolver of "mac" (dnsmasq on "gw"), which answers the line names.
constexpr const char* resolvBefore = "search example\nnameserver 10.53.0.53\n";
constexpr const char* systemCAFile = netns::RoadRig::systemCAFile;

// ---- Ctrl-C ----

inline std::atomic<int> interrupts{0};
// Set once the road winds down after a Ctrl-C: from then on only a second one ends it.
inline bool windingDown = false;

inline void onInterrupt(int) {
    // The second one leaves the rest to the guardians, which see this process end.
    if (interrupts.fetch_add(1) >= 1) ::_exit(130);
}

struct Interrupted {};
// A step after which nothing further can run: straight to the teardown.
struct Aborted {};

inline void checkInterrupt() {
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

// Who plays the application: the road's own driver (ApplicationHalf.cpp), the real store and controller headless
// (the store driver over the application's store code), or the installed application's window.
enum class Application { driver, store, gui };

struct Options {
    bool ci = false;
    Application application = Application::driver;  // --application driver|store|gui
    std::optional<std::string> line;
    std::optional<std::string> strayRoute;
    bool leakForeignNames = false;  // --leak-foreign-names
    bool temporaryExit = true;      // step 6; --without-temporary-exit leaves it out
    bool recovery = false;          // --recovery
    bool controller = false;        // --controller
    std::string screenshots;        // --screenshots DIR, with --application gui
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
inline std::vector<RoadLine> catalogue(const RoadRig* rig) {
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
// The serve cores running now in `sandbox`'s mount namespace (a core's first argument is its mode); other runs on
// the machine have cores of their own in their own mount namespaces.
std::vector<pid_t> serveCores(const netns::Sandbox& sandbox);

inline std::string failureOf(const corehost::ServeClient::Answer& answer) {
    if (!answer.reply) return "no reply: " + answer.error;
    if (answer.reply->error) return *answer.reply->error;
    return "";
}

inline std::string readAll(const fs::path& path) {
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

class StoreHalf;

class Road {
public:
    Road(Options options, Report& report) : options_(std::move(options)), report_(report) {}

    int run();

private:
    struct Session {
        std::unique_ptr<corehost::ServeClient> client;
        std::optional<pid_t> core;
        std::optional<Uuid> attempt;  // the last start's
    };

    std::vector<RoadLine> chosenLines() const;

    // ---- step 1 ----

    void sweep();

    Snapshot machineSnapshot() const;

    // ---- step 2 ----

    void rigUp();

    void install();

    Snapshot macSnapshot() const;

    // "mac" as in the snapshot within `bound`; the differences of the last read otherwise.
    bool compareMac(const std::string& name, std::chrono::milliseconds bound = 5s);

    // ---- sessions ----

    // The application half asks the broker for a core, which connects back.
    bool connect(Session& session);

    TunnelPlan plan(const RoadLine& selected, RoutingMode mode) const;

    // The plan of `lines`, each in `group` when one is given.
    static TunnelPlan plan(const std::vector<RoadLine>& lines, const RoadLine& selected, RoutingMode mode,
                           const std::optional<std::string>& group = std::nullopt);

    // start, then status polls until connected.
    bool start(Session& session, const RoadLine& line, RoutingMode mode, bool tun, bool systemProxy);
    bool start(Session& session, const TunnelPlan& plan, bool tun, bool systemProxy);

    void stop(Session& session);

    // ---- traffic ----

    // curl inside "mac" fetching `url` by name, run by the application's user (the local proxy serves only the
    // session's user) in the sandbox, with its resolv.conf and CA file.
    std::string fetch(const std::string& url, const std::optional<std::string>& proxy = std::nullopt);

    static std::string siteURL(const char* name) { return std::string("https://") + name + "/"; }

    // The clients the origin logged for requests naming `host` after the first `seen` requests.
    std::vector<std::string> originClients(std::size_t seen, const std::string& host) const;

    // Every client the origin logged is one of `expected` (a namespace's IPv4 and IPv6 address).
    static std::string clientsCheck(const std::vector<std::string>& clients, const std::vector<std::string>& expected);

    // What the line server itself recorded of a connection to the foreign site, since `log` was marked.
    static std::string lineRecord(const RoadLine& line, const LogWatch& log);

    fs::path lineLog(const RoadLine& line) const;

    // (a): the foreign site's page by name, through the line `line`.
    void foreignThroughLine(const RoadLine& line, const std::optional<std::string>& proxy = std::nullopt);

    // --leak-foreign-names: the foreign name asked of resolver A from eth0 of "mac", beside the line, as a split
    // DNS that sends foreign names to the domestic resolver would.
    void leakForeignName();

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
    void uplinkChecks(UplinkWatch& watch, const std::vector<std::string>& allowed);

    // A connection of "mac" to the foreign site's echo over IPv6, held open through the session's line: the kernel
    // would send its close from the tunnel's IPv6 address by the physical default once the routes are gone. None
    // when it does not get established.
    netns::BackgroundProcess* holdConnection();

    // After the stop: the stop reset the held connection (its client ends on its own), and its client then ends
    // in any case, so that whatever it would still send comes while the uplink is watched.
    void heldChecks(netns::BackgroundProcess* held);

    // What a session of "mac" sends beside the line on its own: the previous resolver, which answers the line
    // names when the core starts.
    static std::vector<std::string> sessionPeers() { return {netns::MacGatewayLayout::resolverAddress}; }

    // ---- steps 3 to 7 ----

    void lineStep(const RoadLine& line);

    void rulesStep(const RoadLine& line);
    // (b): the domestic site's page by name, direct from mac, its name asked of resolver A.
    void domesticDirect();
    // What a rules-mode session sends beside the line: the session's own peers, the domestic site and resolver A.
    static std::vector<std::string> rulesPeers();

    // The proxy the store names for HTTPS on the physical service of "mac" (eth0): "http://host:port".
    std::optional<std::string> storeProxy() const;

    // The desktop user's GNOME settings point at the local proxy the store names ("http://127.0.0.1:port").
    std::string desktopFollows(const std::optional<std::string>& proxy) const;

    // "" when the desktop holds `expected`, else what it holds.
    std::string desktopDiffers(const std::map<std::string, std::string>& expected) const;

    void systemProxyStep(const RoadLine& line);

    void temporaryExitStep(const RoadLine& line);

    void killStep(const RoadLine& line);

    void strayRoute();

    // ---- line recovery ----

    // The VLESS line reached through fault relay 0 (by address, its certificate by name), the Hysteria 2 line
    // beside it at the line server itself; both in one group, as an account's catalogue gives them.
    static std::vector<RoadLine> recoveryLines();
    static TunnelPlan recoveryPlan();
    static std::string idOf(const RoadLine& line) { return NodeEndpoint::parseURI(line.uri).id; }

    // A fetch of the foreign site by name that the origin saw from "gw" and `line`'s server recorded.
    void fetchThrough(const RoadLine& line, const std::string& what);

    std::optional<RuntimeStatus> coreStatus(Session& session);
    // The core's trace of the session's start, as a status reply carries it.
    std::optional<AttemptSnapshot> attemptOf(Session& session);
    static std::size_t eventsOf(const RuntimeStatus& status, GuardEvent code);
    static std::string describe(const std::optional<RuntimeStatus>& status);

    // The date of the first event `code` after `since` in `status`, in seconds from `since`.
    static std::optional<double> eventAfter(const RuntimeStatus& status, GuardEvent code, Date since);

    // R1: the relay drops the running line. As in the recovery rig: the first failed probe within the 10 s idle
    // time, the disconnect about 30 s after it began, the same line's reconnect failing within its 10 s; then
    // recovering is published (event healthFailed) and the election switches at once. Recovering lasts only as
    // long as the election's measurement, too short to be seen by polling, so the windows are read from the
    // events' dates: healthFailed 30 to 57.5 s after the drop (the first failed probe within 11.5 s, the disconnect
    // within 34 s of it, the reconnect's probe within 12 s), switched within 15 s of it.
    void relayDropStep();

    // The routes of "mac" to `destination` (a host), as "dev gateway" per route.
    std::vector<std::string> routesTo(const std::string& destination) const;

    // R2: the default routes of "mac" move to eth1 while the line runs: the core sees one path change, stays on
    // its line, and its peer routes follow to eth1. R3: the same with eth0 taken down (its cable pulled), so the
    // line's connections on eth0 are lost as well.
    void uplinkSwitchStep(bool firstDown);

    // ---- the controller's road (--controller, RoadController.cpp) ----

    // The broker's units in /etc/systemd/system and a systemctl stub that calls the socket enabled, so the
    // application's launch finds the broker registered.
    void registerBroker();
    // The plan as a file of the test user's inside the sandbox; its path there.
    std::string writePlan(const TunnelPlan& plan, const std::string& name) const;
    // Steps C1 to C5 (RoadController.cpp says what they do).
    void controllerRoad();

    // ---- the real application's road (--application store, RoadStore.cpp) ----

    // Steps 3 to 7 with the store and controller as the demo user, signed in at the rig's service.
    void storeRoad();
    // After a switch from `from` to `to` while connected: a fetch of the foreign site that `to`'s server recorded
    // and `from`'s did not.
    void switchedFetch(const RoadLine& from, const RoadLine& to,
                       const std::optional<std::string>& proxy = std::nullopt);
    // After a Ctrl-C: the application's stop, when it runs.
    void storeStop();
    // The installed application's window as the demo user (--application gui): Xvfb, the accessibility bus and
    // TovekMac in the sandbox, driven from outside by road-gui.py; screenshots into `shots`.
    void guiRoad();
    // The fetch of the foreign site that the gateway's log names the line server as the client of.
    void gatewayFetch();

    // ---- step 8 and Ctrl-C ----

    void tearDown();

    int interrupted();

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
    std::optional<SignedInstallation> installation_;
    Session current_;
    std::shared_ptr<StoreHalf> guiHalf_;       // --application gui: the window's hands
    netns::BackgroundProcess* gui_ = nullptr;  // --application gui: TovekMac
    std::shared_ptr<StoreHalf> storeHalf_;     // --application store (shared: its type is RoadStore.cpp's)
    bool strayAdded_ = false;
};

}  // namespace tovek::road
