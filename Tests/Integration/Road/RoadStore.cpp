// The real application's road (--application store): the store and controller as the application runs them,
// without its screens (the store driver, bound over the installed application), run as the demo user in "mac" on
// the user's session bus, signed in at the rig's control service with the demo account. Each step does what the
// driver's steps do, as a user would: the line picked, the capture and routing modes set, the connect button, the
// stop; the checks are the driver's, plus a switch of lines while connected, a sync through the line in system
// proxy mode and a temporary exit bought from the service and used.

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Road/Road.hpp"

namespace tovek::road {

// An application half run as a user in "mac", one command line in and one JSON line out per step: the store
// driver's interactive run, or the GUI's hands (road-gui.py).
class StoreHalf {
public:
    StoreHalf(netns::Sandbox& sandbox, const netns::Namespace& mac, const netns::TestUser& user,
              std::vector<std::string> environment,
              std::vector<std::string> argv = {installedApplication, "--interactive"}) {
        int toHalf[2];
        int fromHalf[2];
        if (::pipe2(toHalf, O_CLOEXEC) != 0 || ::pipe2(fromHalf, O_CLOEXEC) != 0) throw netns::HarnessError("pipe");
        process_ = &sandbox.spawn({.argv = std::move(argv),
                                   .netnsFd = mac.fd(),
                                   .stdinFd = toHalf[0],
                                   .stdoutFd = fromHalf[1],
                                   .credentials = user.credentials(),
                                   .environment = std::move(environment)});
        ::close(toHalf[0]);
        ::close(fromHalf[1]);
        input_ = toHalf[1];
        output_ = fromHalf[0];
    }
    ~StoreHalf() {
        ::close(input_);
        ::close(output_);
        // Its end of input ends the store, which stops what runs; what is left the sandbox ends.
        netns::waitFor(process_->pid(), 20s);
        process_->stop();
    }
    StoreHalf(const StoreHalf&) = delete;
    StoreHalf& operator=(const StoreHalf&) = delete;

    // Whether it ended within `bound`, and how.
    bool ended(std::chrono::milliseconds bound) {
        return waitFor([&] { return !process_->running(); }, bound);
    }
    std::string howItEnded() const {
        const auto status = process_->exitStatus();
        if (!status) return "still runs";
        if (WIFSIGNALED(*status)) return std::string("ended by ") + ::strsignal(WTERMSIG(*status));
        return "exited with status " + std::to_string(WEXITSTATUS(*status));
    }

    // The step's line, or {"error": why} when none came.
    boost::json::object step(const std::string& command, std::chrono::milliseconds wait = 200s) {
        const std::string answer = netns::exchangeLine(input_, output_, buffered_, command, wait, "", "");
        try {
            return json::parse(answer).as_object();
        } catch (const std::exception&) {
            return {{"error", "no answer to \"" + command + "\": " + answer + "\n" + process_->output()}};
        }
    }

private:
    netns::BackgroundProcess* process_ = nullptr;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

namespace {

// The service's line id and name (as the window shows it) of the catalogue's lines, by the road's key.
const std::pair<std::string, std::string>& serviceLine(const RoadLine& line) {
    static const std::map<std::string, std::pair<std::string, std::string>> lines{
        {"vless-tls", {"rig-vless-tls", "VLESS TLS"}},
        {"reality", {"rig-reality", "REALITY"}},
        {"hysteria2", {"rig-hysteria", "Hysteria 2"}}};
    return lines.at(line.key);
}
std::string serviceID(const RoadLine& line) { return serviceLine(line).first; }

// The line after `line` in the catalogue, the first after the last.
RoadLine nextLine(const std::vector<RoadLine>& all, const RoadLine& line) {
    const auto at = std::find_if(all.begin(), all.end(), [&](const RoadLine& other) { return other.key == line.key; });
    return all[static_cast<std::size_t>(at - all.begin() + 1) % all.size()];
}

std::string text(const boost::json::object& line, const char* key) {
    const auto* value = line.if_contains(key);
    if (!value) return "";
    return value->is_string() ? std::string(value->as_string()) : json::serialize(*value);
}

// "" when the step ran without an error and each key holds its value; what differs otherwise.
std::string expect(const boost::json::object& line,
                   std::initializer_list<std::pair<const char*, std::string>> expected) {
    if (const std::string error = text(line, "error"); !error.empty()) return error;
    std::string differs;
    for (const auto& [key, value] : expected) {
        const std::string found = text(line, key);
        if (value.empty() || found != value)
            differs +=
                (differs.empty() ? "" : ", ") + std::string(key) + " is \"" + found + "\", not \"" + value + "\"";
    }
    return differs;
}

}  // namespace

void Road::switchedFetch(const RoadLine& from, const RoadLine& to, const std::optional<std::string>& proxy) {
    const LogWatch before(lineLog(from));
    const LogWatch after(lineLog(to));
    if (report_.check("fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName), proxy))) {
        report_.check("the new line's server recorded it", lineRecord(to, after));
        report_.check("the old line's server did not",
                      lineRecord(from, before).empty() ? "it recorded the fetch too" : "");
    }
}

void Road::storeStop() {
    if (storeHalf_) report_.check("stop", expect(storeHalf_->step("stop", 60s), {{"phase", "disconnected"}}));
}

void Road::storeRoad() {
    const auto& user = sandbox_->users()[0];
    const auto startHalf = [&] {
        storeHalf_ = std::make_shared<StoreHalf>(*sandbox_, rig_->mac, user, desktop_->environment());
    };
    startHalf();
    const auto half = [&]() -> StoreHalf& { return *storeHalf_; };
    const auto lines = chosenLines();
    // The service's lines as the store lists them.
    boost::json::array ids;
    for (const auto& line : catalogue(&*rig_))
        ids.push_back(boost::json::string(serviceID(line)));
    const std::string allLines = json::serialize(ids);

    report_.step("2 the demo user signs in at the demo service");
    {
        // A user outside the active session, signed in as well, is refused a core by the broker's policy gate. First,
        // since the service keeps one session per account: the demo user's sign-in then ends this one's.
        const auto& other = sandbox_->users()[1];
        StoreHalf outside(*sandbox_, rig_->mac, other, {"HOME=" + other.home, "PATH=/usr/bin:/bin"});
        outside.step("sign-in " + std::string(RoadRig::serviceEmail) + " " + RoadRig::servicePassword);
        outside.step("modes tun");
        installation_->ensureBroker();
        const auto refused = outside.step("select " + serviceID(catalogue(&*rig_).front()));
        report_.check("a second user, outside the session, is refused a core",
                      text(refused, "phase") == "connected" ? "it connected"
                      : text(refused, "error") == MacError::system(code::HELPER_NOT_AUTHORIZED).errorDescription()
                          ? ""
                          : "answered " + json::serialize(refused));
        outside.step("stop");
    }
    const auto signedIn = half().step("sign-in " + std::string(RoadRig::serviceEmail) + " " + RoadRig::servicePassword);
    if (!report_.check("sign-in with the demo account", text(signedIn, "error"))) throw Aborted{};
    const auto rules = half().step("rules");
    const auto rigRules = RoadRig::geoBundle();
    const bool sameRules = rules.contains("domains") && rules.contains("prefixes") &&
                           rules.at("domains") == json::parse(json::encode(rigRules.domains)) &&
                           rules.at("prefixes") == json::parse(json::encode(rigRules.prefixes));
    report_.check("the rule files extract to the rig's rules",
                  !text(rules, "error").empty() ? text(rules, "error")
                  : sameRules                   ? ""
                              : "the stored bundle holds " + text(rules, "domains") + " " + text(rules, "prefixes"));
    report_.check("the catalogue's three lines", expect(half().step("plan"), {{"lines", allLines}}));

    // Connects on `line` with the modes given; true when connected on it.
    const auto connectOn = [&](const RoadLine& line, const char* modes, const char* routing) {
        half().step(std::string("mode ") + routing);
        half().step(std::string("modes ") + modes);
        const auto selected = half().step("select " + serviceID(line));
        const auto* ids = selected.if_contains("lineIDs");
        const auto* opaque = ids && ids->is_object() ? ids->as_object().if_contains(serviceID(line)) : nullptr;
        return report_.check(
            "connected on " + line.title,
            expect(selected, {{"phase", "connected"}, {"activeID", opaque ? std::string(opaque->as_string()) : ""}}));
    };
    const auto stopped = [&] { report_.check("stop", expect(half().step("stop"), {{"phase", "disconnected"}})); };

    for (std::size_t n = 0; n < lines.size(); ++n) {
        checkInterrupt();
        const RoadLine& line = lines[n];
        report_.step("3 " + line.title + ", TUN mode, global routing");
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        installation_->ensureBroker();
        if (connectOn(line, "tun", "global")) {
            foreignThroughLine(line);
            // The routes tab's choice of another line while connected: the next fetch goes by that line alone.
            const RoadLine next = nextLine(catalogue(&*rig_), line);
            const auto switched = half().step("select " + serviceID(next));
            if (report_.check("switched to " + next.title,
                              expect(switched, {{"phase", "connected"}, {"activeID", text(switched, "selectedID")}}))) {
                switchedFetch(line, next);
            }
            held = holdConnection();
        }
        stopped();
        heldChecks(held);
        uplinkChecks(watch, sessionPeers());
        strayRoute();
        compareMac("mac as in its snapshot");
    }
    if (options_.line && options_.line != "vless-tls") return;
    const RoadLine& line = lines.front();

    checkInterrupt();
    report_.step("4 " + line.title + ", rules mode");
    {
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        installation_->ensureBroker();
        if (connectOn(line, "tun", "rules")) {
            domesticDirect();
            foreignThroughLine(line);
        }
        stopped();
        uplinkChecks(watch, rulesPeers());
        compareMac("mac as in its snapshot");
    }

    checkInterrupt();
    report_.step("5 " + line.title + ", system proxy mode, TUN off");
    {
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        installation_->ensureBroker();
        if (connectOn(line, "proxy", "global")) {
            const auto proxy = storeProxy();
            if (report_.check("the proxy store names the local proxy", proxy ? "" : "no proxy in the store")) {
                report_.check("the desktop's proxy settings name it too", desktopFollows(proxy));
                foreignThroughLine(line, proxy);
            }
            // The application's own requests follow the desktop's proxy settings, so its sync goes by the line.
            const std::size_t before = rig_->serviceRequests().size();
            const auto synced = half().step("sync");
            std::string clients;
            const auto requests = rig_->serviceRequests();
            for (std::size_t i = before; i < requests.size(); ++i) {
                if (requests[i].client != RoadRig::serviceGateway) clients += " " + requests[i].client;
            }
            report_.check("a sync reached the service from gw, through the line",
                          !expect(synced, {{"lines", allLines}}).empty() ? expect(synced, {{"lines", allLines}})
                          : requests.size() == before                    ? "the service logged no request"
                          : clients.empty()                              ? ""
                                                                         : "the service's clients were" + clients);
        }
        // The user points HTTP at a proxy of their own while connected, then logs out before the stop: the core
        // reaches the settings without the bus, and the user's key stays theirs.
        desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.user.example'");
        desktop_->logout();
        // The session's programs end with it: GLib ends a program whose session bus went away, the application
        // among them (it reads the desktop's settings on that bus); the core then ends its session and restores.
        if (report_.check("the application ended with the session", half().ended(10s) ? "" : "it still runs")) {
            report_.note("the application " + half().howItEnded());
        } else {
            stopped();
        }
        report_.check("the core's session ended", waitFor([&] { return serveCores(*sandbox_).empty(); }, 15s)
                                                      ? ""
                                                      : "a serve core still runs 15 s after the logout");
        uplinkChecks(watch, sessionPeers());
        desktop_->login();
        // The demo user opens the application again, still signed in; it loads the catalogue as at every start.
        startHalf();
        const auto again = half().step("sync");
        report_.check("the application again, signed in, with the catalogue", expect(again, {{"lines", allLines}}));
        auto expected = desktopBefore_;
        expected["http.host"] = "'proxy.user.example'";
        report_.check("the desktop keeps the user's own HTTP host, every other key is back", desktopDiffers(expected));
        desktop_->set("org.gnome.system.proxy.http", "host", desktopBefore_.at("http.host"));
        // A second proxy session on the same line: the foreign name is again asked beyond the line, nothing the
        // first session left behind answers it.
        report_.note("a second system proxy session on " + line.title);
        installation_->ensureBroker();
        if (connectOn(line, "proxy", "global")) foreignThroughLine(line, storeProxy());
        stopped();
        compareMac("mac as in its snapshot (the store and the desktop are back)");
    }

    if (options_.temporaryExit) {
        checkInterrupt();
        report_.step("6 " + line.title + " with a temporary exit bought from the service");
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        installation_->ensureBroker();
        if (connectOn(line, "tun", "global")) {
            const auto bought = half().step("buy 1 HK");
            const std::string leases = text(bought, "leases");
            if (report_.check("bought one exit", !text(bought, "error").empty() ? text(bought, "error")
                                                 : leases == "[]"               ? "no lease in the cache"
                                                                                : "")) {
                const auto used = half().step("use");
                if (report_.check("the exit in use",
                                  expect(used, {{"phase", "connected"}, {"activeID", text(used, "candidate")}}))) {
                    gatewayFetch();
                    held = holdConnection();
                }
            }
        }
        stopped();
        heldChecks(held);
        uplinkChecks(watch, sessionPeers());
        compareMac("mac as in its snapshot");
    }

    checkInterrupt();
    report_.step("7 " + line.title + ", TUN mode and the system proxy, SIGKILL of the core");
    installation_->ensureBroker();
    if (connectOn(line, "both", "global")) {
        report_.check("the desktop's proxy settings name the local proxy", desktopFollows(storeProxy()));
        const auto cores = serveCores(*sandbox_);
        if (report_.check("one serve core", cores.size() == 1 ? "" : std::to_string(cores.size()) + " cores")) {
            ::kill(cores.front(), SIGKILL);
            compareMac("(c) the watchdog restored mac within 10 s", 10s);
            const auto settled = half().step("settle");
            // Its failure text is the tunnel's, which a user reads.
            report_.check("the application shows the tunnel failed, interrupted",
                          text(settled, "phase") == "failed" && text(settled, "event") == "interrupted"
                              ? ""
                              : "answered " + json::serialize(settled));
            report_.note("the failure text: " + text(settled, "error"));
        }
    } else {
        stopped();
        compareMac("mac as in its snapshot");
    }
    report_.check("the journal root is empty", macSnapshot().parts["journal root"].empty() ? "" : "journals are left");
}

}  // namespace tovek::road

namespace tovek::road {

void Road::guiRoad() {
    const auto& user = sandbox_->users()[0];
    const int mac = rig_->mac.fd();
    // The user's display: Xvfb in the sandbox (its socket in the sandbox's /tmp, its abstract one in "mac").
    auto environment = desktop_->environment();
    environment.push_back("DISPLAY=:9");
    std::string failure;
    try {
        auto& display = sandbox_->spawn(
            {.argv = {"/usr/bin/Xvfb", ":9", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, .netnsFd = mac});
        if (!waitFor([&] { return fs::exists(sandbox_->hostPath("/tmp/.X11-unix/X9")); }, 10s))
            throw netns::HarnessError("Xvfb did not come up: " + display.output());
        // The accessibility bus, which the session bus hands to the application and to the road's hands.
        sandbox_->spawn({.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                         .netnsFd = mac,
                         .credentials = user.credentials(),
                         .environment = environment});
        auto application = environment;
        application.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        application.push_back("QT_QPA_PLATFORM=xcb");
        gui_ = &sandbox_->spawn({.argv = {installedApplication},
                                 .netnsFd = mac,
                                 .credentials = user.credentials(),
                                 .environment = application});
        sandbox_->run({"mkdir", "-p", "/tmp/road-shots"}, {.credentials = user.credentials()});
#ifdef TOVEK_ROAD_GUI
        sandbox_->writeFile("/tmp/road-gui.py", readAll(TOVEK_ROAD_GUI), 0755, user.uid, user.gid);
#else
        // A build without the window has no window road: the road refuses `--application gui` there.
        throw netns::HarnessError("this build has no window to drive");
#endif
        guiHalf_ = std::make_shared<StoreHalf>(
            *sandbox_, rig_->mac, user, environment,
            std::vector<std::string>{"/usr/bin/python3", "/tmp/road-gui.py", "/tmp/road-shots"});
        fs::create_directories(options_.screenshots);
    } catch (const netns::HarnessError& error) {
        failure = error.what();
    }
    if (!report_.check("Xvfb, the accessibility bus and the application as the demo user", failure)) throw Aborted{};
    StoreHalf& hands = *guiHalf_;
    const auto shot = [&](const std::string& name) {
        const auto taken = hands.step("shot " + name);
        if (const std::string error = text(taken, "error"); !error.empty()) {
            report_.check("screenshot " + name, error);
            return;
        }
        std::error_code ignored;
        fs::copy_file(sandbox_->hostPath("/tmp/road-shots/" + name + ".png"),
                      fs::path(options_.screenshots) / (name + ".png"), fs::copy_options::overwrite_existing, ignored);
    };

    report_.step("2 the demo user signs in through the window");
    shot("1-login");
    report_.check(
        "sign-in with the demo account",
        text(hands.step("sign-in " + std::string(RoadRig::serviceEmail) + " " + RoadRig::servicePassword), "error"));
    shot("2-home");
    // The window connects first in the capture mode the application starts with, the system proxy; then it turns
    // to TUN mode through its connection preferences for the lines, rules mode and the SIGKILL.
    const RoadLine line = catalogue(&*rig_).front();
    const auto& said = [&](const std::string& step) { return text(hands.step(step), "error"); };
    // The window's application also syncs with its service when it becomes active (each click), direct while
    // nothing runs yet.
    const auto windowPeers = [](std::vector<std::string> peers) {
        peers.push_back(RoadRig::serviceAddress);
        return peers;
    };
    checkInterrupt();
    report_.step("5 " + line.title + ", system proxy mode, TUN off, through the window");
    {
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        installation_->ensureBroker();
        if (report_.check("connected (the window shows its stop button)", said("connect-global"))) {
            shot("3-connected-system-proxy");
            const auto proxy = storeProxy();
            if (report_.check("the proxy store names the local proxy", proxy ? "" : "no proxy in the store")) {
                report_.check("the desktop's proxy settings name it too", desktopFollows(proxy));
                foreignThroughLine(line, proxy);
            }
        }
        report_.check("stop (the window offers its connect button again)", said("stop"));
        uplinkChecks(watch, sessionPeers());
        compareMac("mac as in its snapshot (the store and the desktop are back)");
    }

    checkInterrupt();
    report_.step("3 TUN mode through the window's connection preferences");
    report_.check("TUN on, the system proxy off (我的, 系统设置, 连接偏好)", said("tun-mode"));
    shot("4-connection-preferences-tun");
    // The window's current line when it stops: the routes tab's last choice, which rules mode keeps.
    RoadLine current = line;
    for (const auto& each : chosenLines()) {
        checkInterrupt();
        report_.step("3 " + each.title + ", TUN mode, global routing, through the window");
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        installation_->ensureBroker();
        if (report_.check("picked in the routes tab: connected on it (the window shows its stop button)",
                          said("select " + serviceLine(each).second))) {
            shot("5-connected-tun-" + each.key);
            foreignThroughLine(each);
            // The routes tab's choice of another line while connected: the next fetch goes by that line alone.
            const RoadLine next = nextLine(catalogue(&*rig_), each);
            if (report_.check("switched to " + next.title + " in the routes tab",
                              said("select " + serviceLine(next).second))) {
                current = next;
                switchedFetch(each, next);
            }
            held = holdConnection();
        }
        report_.check("stop (the window offers its connect button again)", said("stop"));
        heldChecks(held);
        uplinkChecks(watch, windowPeers(sessionPeers()));
        strayRoute();
        compareMac("mac as in its snapshot");
    }
    if (options_.line && options_.line != "vless-tls") return;

    checkInterrupt();
    report_.step("4 " + current.title + ", TUN mode, rules mode, through the window");
    {
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        installation_->ensureBroker();
        if (report_.check("connected in rules mode on " + current.title,
                          said("connect-rules " + serviceLine(current).second))) {
            shot("6-connected-rules");
            domesticDirect();
            foreignThroughLine(current);
        }
        report_.check("stop (the window offers its connect button again)", said("stop"));
        uplinkChecks(watch, windowPeers(rulesPeers()));
        compareMac("mac as in its snapshot");
    }
    if (options_.temporaryExit) {
        checkInterrupt();
        report_.step("6 " + current.title + " with a temporary exit bought through the window's temporary IP page");
        UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
        netns::BackgroundProcess* held = nullptr;
        installation_->ensureBroker();
        if (report_.check("connected (the window shows its stop button)", said("connect-global"))) {
            const std::string bought = said("buy-temporary");
            shot("7-temporary-ip");
            if (report_.check("bought one exit and uses it (the page offers to stop using it)", bought)) {
                gatewayFetch();
                held = holdConnection();
            }
        }
        report_.check("stop (the window offers its connect button again)", said("stop"));
        heldChecks(held);
        uplinkChecks(watch, windowPeers(sessionPeers()));
        compareMac("mac as in its snapshot");
    }

    checkInterrupt();
    report_.step("7 " + current.title + ", TUN mode, SIGKILL of the core, through the window");
    installation_->ensureBroker();
    if (report_.check("connected", said("connect-global"))) {
        const auto cores = serveCores(*sandbox_);
        if (report_.check("one serve core", cores.size() == 1 ? "" : std::to_string(cores.size()) + " cores")) {
            ::kill(cores.front(), SIGKILL);
            compareMac("(c) the watchdog restored mac within 10 s", 10s);
            report_.check("the window offers its connect button again", said("stopped"));
            shot("8-after-sigkill");
        }
    } else {
        said("stop");
        compareMac("mac as in its snapshot");
    }
    report_.check("the journal root is empty", macSnapshot().parts["journal root"].empty() ? "" : "journals are left");
    report_.check("the application still runs", gui_->running() ? "" : "it ended: " + gui_->output());
}

}  // namespace tovek::road
