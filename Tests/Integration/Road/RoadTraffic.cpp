// The road's traffic and what it left: fetches by name from "mac", the clients the origin saw, what the line
// servers recorded, the foreign name asked beside the line, the uplink's capture over a session (d) and a
// connection held open over the stop.

#include "Road/Road.hpp"

namespace tovek::road {

// Returns an empty string when curl, run as the sandbox's first user in mac's network namespace,
// got exactly status 200, and otherwise the run's description and output. Nothing tells curl to
// follow redirects, so a 301 counts as a failure.
std::string Road::fetch(const std::string& url, const std::optional<std::string>& proxy) {
    // The body goes to /dev/null and -w prints the status, so standard output is just "200" on
    // success. Curl gives up after 20 s, ahead of the 30 s timeout of the run, so a hung fetch
    // ends with curl's own error text.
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

// Takes the requests from index `seen` on, so a caller must read the request count before its
// fetch. A client appears once per matching request, duplicates included.
std::vector<std::string> Road::originClients(std::size_t seen, const std::string& host) const {
    std::vector<std::string> clients;
    const auto requests = rig_->originRequests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
        // The host may carry a port: for "a.test" both "a.test" and "a.test:8080" match, while
        // "a.test.other" does not, because of the colon.
        if (requests[i].host == host || requests[i].host.starts_with(host + ":")) clients.push_back(requests[i].client);
    }
    return clients;
}

// `expected` must not be empty, as the message reads its front and back. Having no clients is a
// failure too, or a fetch that never reached the origin would pass.
std::string Road::clientsCheck(const std::vector<std::string>& clients, const std::vector<std::string>& expected) {
    if (clients.empty()) return "the origin logged no request for the name";
    for (const auto& client : clients) {
        if (std::find(expected.begin(), expected.end(), client) == expected.end()) {
            return "the origin logged " + client + " as a client, not " + expected.front() + " or " + expected.back();
        }
    }
    return "";
}

// One matching entry among the log's new lines is enough and gives an empty string. A key other
// than the three below matches nothing and ends in the failure text, which quotes the new entries.
std::string Road::lineRecord(const RoadLine& line, const LogWatch& log) {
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

fs::path Road::lineLog(const RoadLine& line) const {
    if (line.key == "reality") return rig_->realityLog();
    if (line.key == "hysteria2") return rig_->hysteriaLog();
    return rig_->v2rayAccessLog();
}

void Road::foreignThroughLine(const RoadLine& line, const std::optional<std::string>& proxy) {
    // The request count and the three log watches are taken before the fetch, so that traffic from
    // an earlier line cannot vouch for this one.
    const std::size_t seen = rig_->originRequests().size();
    const LogWatch record(lineLog(line));
    const LogWatch resolverA(rig_->resolverALog());
    const LogWatch resolverB(rig_->resolverBLog());
    // Without a successful fetch the checks below have nothing to judge, so this failure is
    // reported alone.
    if (!report_.check("fetch of " + siteURL(RoadRig::foreignName), fetch(siteURL(RoadRig::foreignName), proxy))) {
        return;
    }
    report_.check(
        "(a) the origin's client was gw, never mac",
        clientsCheck(originClients(seen, RoadRig::foreignName), {RoadRig::gatewayUplink, RoadRig::gatewayUplinkIPv6}));
    report_.check("(a) the line server recorded the connection", lineRecord(line, record));
    // The deliberate query has to go out before the resolver logs are searched, so that the check
    // below can see it.
    if (options_.leakForeignNames) leakForeignName();
    const bool asked = resolverB.mentions(RoadRig::foreignName);
    const bool leaked = resolverA.mentions(RoadRig::foreignName);
    // A query at A outweighs what B saw: with both true the text is "resolver A was asked for it".
    // The text about B appears only when neither log has the name.
    report_.check("(a) resolver B answered the name, A did not", asked && !leaked ? ""
                                                                 : leaked         ? "resolver A was asked for it"
                                                                                  : "resolver B has no query for it");
}

void Road::leakForeignName() {
    std::string failure;
    // A network namespace belongs to a thread, so a short-lived one enters mac's and the caller
    // stays where it was. The join ends it before `failure` is read.
    std::thread([&] {
        netns::NetnsEntry inside(rig_->mac);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in resolver{};
        resolver.sin_family = AF_INET;
        resolver.sin_port = htons(53);
        ::inet_pton(AF_INET, RoadRig::domesticResolvers()[0].c_str(), &resolver.sin_addr);
        const Bytes query = PhysicalDNS::query(0x7476, RoadRig::foreignName, 1);
        // Binding to eth0 sends the query out there whatever route the tunnel has set. The ||
        // stops at the first call that fails, so errno still belongs to that call.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4) != 0 ||
            ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) <
                0) {
            failure = std::string("cannot send the query: ") + std::strerror(errno);
        } else {
            pollfd answer{.fd = fd, .events = POLLIN, .revents = 0};
            // A timeout after 2 s and an error of poll both count as no answer.
            if (::poll(&answer, 1, 2000) != 1) failure = "resolver A did not answer";
        }
        if (fd >= 0) ::close(fd);
    }).join();
    report_.check("asked resolver A for " + std::string(RoadRig::foreignName) + " from eth0, beside the line", failure);
}

void Road::uplinkChecks(UplinkWatch& watch, const std::vector<std::string>& allowed) {
    LeakCapture* capture = watch.capture();
    if (!capture) {
        report_.check("(d) a capture of eth0 over the session", watch.failure());
        return;
    }
    // The predicate is never true, so this is a plain wait of 1.5 s before the capture is read.
    waitFor([] { return false; }, 1500ms);
    const std::vector<std::string> line{RoadRig::lineAddress, RoadRig::lineAddressIPv6};
    const auto listing = [](const std::vector<std::string>& packets) {
        std::string text;
        for (const auto& packet : packets)
            text += "\n" + packet;
        return text;
    };
    // This check gives the later ones their meaning: a capture that recorded nothing would also
    // show no leak.
    report_.check("(d) the capture holds the line's own packets",
                  capture->touching(line).empty() ? "none to or from " + line[0] + " or " + line[1] : "");
    auto permitted = line;
    permitted.insert(permitted.end(), allowed.begin(), allowed.end());
    const auto beside = capture->beside(permitted);
    report_.check("(d) nothing leaked beside the line",
                  beside.empty() ? "" : "packets beside the line:" + listing(beside));
    std::vector<std::string> named;
    // Compared against the line alone, not `permitted`: a query for the foreign name sent to an
    // allowed address passes the check above but fails this one.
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
        // The rule's counter is compared with the value kept in `watch`: 7 before and 9 now reads
        // as 2 packets dropped. If the counter can't be read, the exception's text becomes the
        // failure.
        const std::uint64_t drops = rig_->forwardDrops() - watch.drops();
        if (drops != 0) counted = std::to_string(drops) + " packets from mac dropped";
    } catch (const std::exception& error) {
        counted = error.what();
    }
    report_.check("(d) the forward rule of gw dropped nothing", counted);
}

// Returns null when no connection came up within 5 s, after reporting it. The pointer does not
// pass ownership; heldChecks takes it after the stop.
netns::BackgroundProcess* Road::holdConnection() {
    const std::string site = "[" + std::string(RoadRig::foreignSiteIPv6) + "]:" + std::to_string(RoadRig::tcpEchoPort);
    // The sleep keeps the client open for 60 s without sending anything. heldChecks has to run
    // well within that time, since it takes the client's exit as the reset.
    auto& held = rig_->mac.spawn({"socat", "SYSTEM:sleep 60", "TCP6:" + site});
    const bool established = waitFor(
        [&] {
            // -H leaves out the header line, so any output means a matching established
            // connection.
            const auto listed = rig_->mac.run({"ss", "-Htn", "state", "established", "dst", site});
            return listed.ok() && !listed.out.empty();
        },
        5s);
    report_.check("a connection to " + site + " held open", established ? "" : "not established: " + held.output());
    return established ? &held : nullptr;
}

void Road::heldChecks(netns::BackgroundProcess* held) {
    // Null means holdConnection has already reported the failure, so nothing is added here.
    if (!held) return;
    const bool reset = waitFor([&] { return !held->running(); }, 2s);
    report_.check("the stop reset the held connection", reset ? "" : "its client still runs after 2 s");
    held->stop();
}

}  // namespace tovek::road
