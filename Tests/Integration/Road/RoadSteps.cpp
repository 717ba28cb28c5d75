// The road's steps 3 to 7: each line in TUN mode, rules mode, system proxy mode with the desktop's settings, the
// temporary exit, the SIGKILL of the core and the watchdog's restore, and the stray route.

#include "Road/Road.hpp"

namespace tovek::road {

// The watch on the uplink is made before connect and examined after stop, so it spans the session
// from its first connection to its end. Nothing returns early when connect or start fails: the
// stop, the checks and the comparison with the snapshot run either way, since a half-started
// session can leave changes behind too.
void Road::lineStep(const RoadLine& line) {
    checkInterrupt();
    report_.step("3 " + line.title + ", TUN mode, global routing");
    Session& session = current_;
    UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
    netns::BackgroundProcess* held = nullptr;
    if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
        foreignThroughLine(line);
        // Opened while the tunnel is up and kept across the stop, so that heldChecks can look at a
        // connection the stop cut into. It stays null when the session never connected.
        held = holdConnection();
    }
    // Also right after a failed start: a core that came back is told to stop, and without a client
    // or core the call returns at once.
    stop(session);
    heldChecks(held);
    uplinkChecks(watch, sessionPeers());
    // Comes before the comparison on purpose: macBefore_ lacks this route, so when the option is
    // set the comparison below has a difference to report.
    strayRoute();
    compareMac("mac as in its snapshot");
    checkInterrupt();
}

// Differs from the TUN step in its plan, which carries the digest of the geo bundle, and in
// expecting two ways out: the domestic name direct, the foreign one through the line.
void Road::rulesStep(const RoadLine& line) {
    checkInterrupt();
    report_.step("4 " + line.title + ", rules mode");
    Session& session = current_;
    UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
    if (connect(session) && start(session, line, RoutingMode::rules, true, false)) {
        domesticDirect();
        foreignThroughLine(line);
    }
    stop(session);
    // The wider list of peers, because the domestic fetch and its DNS queries leave outside the
    // line in this mode.
    uplinkChecks(watch, rulesPeers());
    compareMac("mac as in its snapshot");
}

// Both marks, the count of the origin's requests and the position in resolver A's log, are taken
// before the fetch, so that only what this fetch adds counts. With 4 requests already recorded,
// seen is 4 and the search starts there. A failed fetch skips both (b) checks, which would have
// nothing to judge.
void Road::domesticDirect() {
    const std::size_t seen = rig_->originRequests().size();
    const LogWatch resolverA(rig_->resolverALog());
    if (report_.check("fetch of " + siteURL(RoadRig::domesticName), fetch(siteURL(RoadRig::domesticName)))) {
        report_.check(
            "(b) the domestic name went direct: the origin's client was mac",
            clientsCheck(originClients(seen, RoadRig::domesticName), {RoadRig::macAddress, RoadRig::macAddressIPv6}));
        report_.check("(b) resolver A answered the domestic name",
                      resolverA.mentions(RoadRig::domesticName) ? "" : "resolver A has no query for it");
    }
}

std::vector<std::string> Road::rulesPeers() {
    // The domestic name goes direct: to the domestic site, and asked of resolver A.
    auto direct = sessionPeers();
    for (const auto& address : {std::string(RoadRig::domesticSite), std::string(RoadRig::domesticSiteIPv6)}) {
        direct.push_back(address);
    }
    for (const auto& resolver : RoadRig::domesticResolvers())
        direct.push_back(resolver);
    for (const auto& resolver : RoadRig::domesticResolversIPv6())
        direct.push_back(resolver);
    return direct;
}

std::optional<std::string> Road::storeProxy() const {
    SystemProxyPreferences store(sandbox_->hostPath(std::string(layout::proxySettings)));
    try {
        const auto entry = store.firstProxy(SystemProxyPreferences::serviceID("eth0"), "https");
        if (!entry || !entry->host || !entry->port) return std::nullopt;
        return "http://" + *entry->host + ":" + std::to_string(*entry->port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Road::desktopFollows(const std::optional<std::string>& proxy) const {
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

// Returns "" only when the maps are equal, so a missing or additional key counts as a difference
// too. The text lists everything the desktop holds, not just the keys that differ, and an
// exception becomes the failure text.
std::string Road::desktopDiffers(const std::map<std::string, std::string>& expected) const {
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

void Road::systemProxyStep(const RoadLine& line) {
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
    // Must precede the stop: the core then has to give the settings back with no session bus to
    // ask.
    desktop_->logout();
    stop(session);
    uplinkChecks(watch, sessionPeers());
    desktop_->login();
    // Starts from the values before the first session and changes one key, so http.port must be
    // 3128 again beside the user's new host.
    auto expected = desktopBefore_;
    expected["http.host"] = "'proxy.user.example'";
    report_.check("the desktop keeps the user's own HTTP host, every other key is back", desktopDiffers(expected));
    // Undoes the user's edit, which is no part of macBefore_; left in place, it would show as a
    // difference here and in the steps that follow.
    desktop_->set("org.gnome.system.proxy.http", "host", desktopBefore_.at("http.host"));
    compareMac("mac as in its snapshot (the store and the desktop are back)");
}

// Connects on the plain line first and then moves the running session to the exit with a select
// request, so the exit is reached through the line.
void Road::temporaryExitStep(const RoadLine& line) {
    checkInterrupt();
    report_.step("6 " + line.title + " with a temporary exit");
    Session& session = current_;
    UplinkWatch watch(*rig_, scratch_.path() / "uplink.pcap");
    netns::BackgroundProcess* held = nullptr;
    if (connect(session) && start(session, line, RoutingMode::global, true, false)) {
        // The plan is built again as start built it, so the line stays a candidate beside the
        // exit.
        TunnelPlan withExit = plan(line, RoutingMode::global);
        TunnelCandidate exit;
        exit.id = "temporary-http";
        exit.groupID = std::string(TunnelCandidate::temporaryGroup);
        exit.automatic = false;
        // As the application names it: the service's gateway host, pinned to the gateway's address.
        const HostContext context = RoadRig::installationSettings().context();
        exit.profile = GuardConfiguration::temporaryHTTP(
            context, context.temporaryGatewayHost, std::string(RoadRig::lineAddress), RoadRig::httpProxyPort,
            RoadRig::proxyUser, RoadRig::proxyPassword, RoadRig::gatewayUplink, RoutingMode::global, std::nullopt);
        withExit.candidates.push_back(exit);
        // The plan's selectedID still names the line; the exit is chosen by the id passed
        // separately. No geo bundle goes along, as global routing uses none.
        CoreRequest select(CoreRequest::Command::select, withExit, std::nullopt, exit.id);
        if (report_.check("select of the HTTP CONNECT exit", failureOf(session.client->send(select)))) {
            gatewayFetch();
            held = holdConnection();
        }
    }
    stop(session);
    heldChecks(held);
    // The exit adds no peer of its own: its gateway is contacted from the line server, not from
    // mac.
    uplinkChecks(watch, sessionPeers());
    compareMac("mac as in its snapshot");
}

void Road::gatewayFetch() {
    const LogWatch access(rig_->v2rayAccessLog());
    if (!report_.check("fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName)))) return;
    // The gateway (v2ray's HTTP inbound) names its client first: the line server's address.
    bool viaGateway = false;
    for (const auto& entry : access.newLines()) {
        // Splits the entry at whitespace. A shorter entry leaves the remaining words empty and so
        // cannot match.
        std::istringstream words(entry);
        std::string date, time, client, accepted, destination;
        words >> date >> time >> client >> accepted >> destination;
        const bool fromLine = client.starts_with(std::string(RoadRig::lineAddress) + ":") ||
                              client.starts_with("[" + std::string(RoadRig::lineAddressIPv6) + "]:");
        // A TUN-mode fetch reaches the gateway as the site's address, of either family.
        bool toSite = false;
        for (const char* mark : {RoadRig::foreignName, RoadRig::foreignSite, RoadRig::foreignSiteIPv6}) {
            toSite = toSite || destination.find(mark) != std::string::npos;
        }
        // One entry must meet all three conditions; matches spread over several entries do not
        // count.
        viaGateway = viaGateway || (fromLine && accepted == "accepted" && toSite);
    }
    report_.check("the gateway's log names the line server as the client",
                  viaGateway ? "" : "no such line in v2ray's access log");
}

// Turns on both TUN mode and the system proxy, so the restore has routes and proxy settings to put
// back. No stop is sent after the kill, which leaves the restore to the watchdog.
void Road::killStep(const RoadLine& line) {
    checkInterrupt();
    report_.step("7 " + line.title + ", TUN mode and the system proxy, SIGKILL of the core");
    Session& session = current_;
    if (connect(session) && start(session, line, RoutingMode::global, true, true)) {
        report_.check("the desktop's proxy settings name the local proxy", desktopFollows(storeProxy()));
        ::kill(*session.core, SIGKILL);
        // Forgotten before the wait: an interrupt during it would otherwise make interrupted()
        // send a stop to a dead core.
        session.core.reset();
        compareMac("(c) the watchdog restored mac within 10 s", 10s);
        // connect makes a client only when there is none, so dropping this one gives a later
        // session a fresh one.
        session.client.reset();
    } else {
        // A start that failed may have left a live core, which is stopped in the ordinary way.
        stop(session);
        compareMac("mac as in its snapshot");
    }
    report_.check("the journal root is empty", macSnapshot().parts["journal root"].empty() ? "" : "journals are left");
}

// Called after each line's session but adds the route once. The flag is set after addRoute, so an
// addition that throws is not taken as done.
void Road::strayRoute() {
    if (!options_.strayRoute || strayAdded_) return;
    rig_->mac.addRoute(*options_.strayRoute, "eth0", netns::MacGatewayLayout::gatewayAddress);
    strayAdded_ = true;
    report_.note("added the stray route " + *options_.strayRoute + " in mac");
}

}  // namespace tovek::road
