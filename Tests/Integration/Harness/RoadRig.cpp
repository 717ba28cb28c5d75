/*
 * Builds a small network of namespaces for tests and runs real servers in it: resolvers and web
 * sites in "web", line servers and fault relays in "gw", and a control service behind "gw" when
 * asked for. The constructor goes from links and addresses to files and certificates and then to
 * the servers, because each server binds addresses and reads files made before it. `start` keeps
 * the processes in `processes_` with one output file each, and the waiting loops poll that output
 * until a server is ready. Tests then switch faults and uplinks while the servers run, and read
 * the logs back as requests and queries.
 */
#include "Harness/RoadRig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "GuardDomain/ChinaRules/RuleFileWriter.hpp"
#include "GuardDomain/ControlAPI/ContractHash.hpp"
#include "GuardDomain/ControlAPI/EntranceHealth.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "Harness/V2Ray.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/Json.hpp"

#ifndef TOVEK_RIG_REALITY_SERVER
#error "TOVEK_RIG_REALITY_SERVER must name the REALITY test server"
#endif
#ifndef TOVEK_RIG_HYSTERIA_SERVER
#error "TOVEK_RIG_HYSTERIA_SERVER must name the Hysteria 2 test server"
#endif

namespace tovek::netns {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* dnsmasq = "/usr/sbin/dnsmasq";
// What the rig asks its resolvers until they answer: a name of its own, so tests' names are not in the logs yet.
constexpr const char* readinessName = "ready.rig.test";

// "[2001:db8::1]:443" or "192.0.2.1:443".
std::string endpoint(const std::string& address, std::uint16_t port) {
    // Only an IPv6 address holds a colon, and the brackets keep its own colons apart from the one
    // before the port.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// For options that are repeated once per value: "--listen-address=" with two addresses gives two
// arguments.
std::vector<std::string> withPrefix(const std::string& prefix, const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& value : values)
        out.push_back(prefix + value);
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The rules go in on standard input as one script, which nft applies as a single transaction:
// either the whole script takes effect or none of it does.
void nft(const Namespace& ns, const std::string& rules) {
    runChecked({"nft", "-f", "-"}, {.input = rules, .netnsFd = ns.fd()});
}

// One DNS question over UDP from inside `from`; the whole answer, or nothing within the timeout.
std::optional<Bytes> exchange(const Namespace& from, const std::string& server, const std::string& name,
                              std::uint16_t type, std::uint16_t id, std::chrono::milliseconds timeout) {
    // The 12-byte DNS header: the id with its high byte first, the flags 0x0100 (recursion
    // desired), one question and no records.
    Bytes query = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // Each label goes in behind its length, so "ready.rig.test" becomes 5 "ready" 3 "rig" 4
    // "test". An empty name adds no label at all, which is how `askRootNS` asks about the root.
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        if (label.empty()) continue;
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    // The zero byte ends the name; the type and the class IN follow. For an AAAA question these
    // five bytes are 0, 0, 28, 0, 1.
    query.insert(query.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});

    sockaddr_storage address{};
    socklen_t length = 0;
    // `inet_pton` returns 1 only for text of the family it is asked about, so trying both finds
    // the family. A host name matches neither and throws, as there is nothing yet to resolve it
    // with.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(53);
        length = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(53);
        length = sizeof *v6;
    } else {
        throw HarnessError("not a numeric resolver address: " + server);
    }
    int fd = -1;
    {
        // A socket stays in the network namespace it was created in, so only this call has to run
        // inside `from`; sending and receiving work from outside.
        NetnsEntry inside(from);
        fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) throw HarnessError("socket for a DNS question");
    Socket owned(fd);
    // A question that can't be sent, for example for want of a route, counts as unanswered, so the
    // waiting loops simply try again.
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), length) < 0) {
        return std::nullopt;
    }
    // One deadline covers the whole wait, so stray packets don't lengthen it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The remaining time is checked before the call because `poll` takes a negative timeout as
        // "wait for ever".
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        Bytes answer(4096);
        const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
        // Less than a DNS header can't be an answer. The test also catches the -1 of a failed
        // `recv`, before it is turned into a size.
        if (got < 12) continue;
        answer.resize(static_cast<std::size_t>(got));
        // Only the id is compared; a packet with another id is dropped and the wait goes on.
        // Callers may rely on at least 12 bytes in what is returned.
        if (answer[0] == query[0] && answer[1] == query[1]) return answer;
    }
}

// The generator is seeded once per process, and the cast keeps the low 16 bits, the size of a DNS
// id.
std::uint16_t randomId() {
    static std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(generator());
}

}  // namespace

// A server of the rig: stdout and stderr into a file of the rig's folder.
struct RoadRig::Process {
    // What `processOutput` and `stopHysteria` find a server by; it also names the output file.
    std::string name;
    fs::path log;
    std::unique_ptr<BackgroundProcess> process;
};

// The path is fixed when the tests are built, but the file is looked for at run time, so a binary
// that was never built or has been removed gives false. The constructor throws in that case if the
// options ask for an origin.
bool RoadRig::originAvailable() {
#ifdef TOVEK_RIG_ORIGIN_SERVER
    return ::access(TOVEK_RIG_ORIGIN_SERVER, X_OK) == 0;
#else
    return false;
#endif
}

// The settings a program under test needs to use the rig's resolvers and sites. The constructor
// writes the same values as JSON to `settingsFile()`.
InstallationSettings RoadRig::installationSettings() {
    InstallationSettings settings;
    settings.diagnosticResolvers = diagnosticResolvers();
    settings.diagnosticResolversIPv6 = diagnosticResolversIPv6();
    settings.domesticIPv4Resolvers = domesticResolvers();
    settings.domesticIPv6Resolvers = domesticResolversIPv6();
    settings.proxiedResolverAddress = proxiedResolverAddress;
    // The self-check's lookups stay inside the rig too.
    settings.lookupTestNames = {domesticName, foreignName};
    // A temporary exit's check asks the foreign site's echo of its client, as a deployment's IP echo service.
    settings.exitEchoURL = "https://" + std::string(foreignSite) + "/ip";
    // The hosts file gives this name `lineAddress`, where v2ray's HTTP inbound listens, and the
    // control service sells its temporary exit under the same name. The three have to agree.
    settings.temporaryGatewayHost = temporaryGatewayName;
    return settings;
}

std::string RoadRig::installationSettingsText() { return json::encode(installationSettings()); }

// The domestic side of the rig in the form of a rule bundle. `geositeFile` and `geoipFile` take
// China's entries from here, so the downloaded lists and the bundle name the same domain and
// prefixes.
GeoBundle RoadRig::geoBundle() {
    GeoBundle bundle;
    bundle.domains = {{GeoBundle::suffix, "cn.test"}};
    bundle.prefixes = {{{192, 0, 2, 0}, 24}, {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 48}};
    return bundle;
}

namespace {

// What the previous resolver of "mac" answers: the line names and, with the service, the service's names, so an
// application there reaches its service by name before and after its sessions.
std::vector<std::string> previousResolverRecords(const RoadRigOptions& options) {
    // Called while the layout is being constructed, before the rig has any other member to use, so
    // it works from the options and static names alone.
    if (!options.previousResolver) return {};
    std::vector<std::string> records{
        std::string(RoadRig::vlessName) + "," + RoadRig::lineAddress + "," + RoadRig::lineAddressIPv6,
        // The REALITY and Hysteria 2 test servers listen on IPv4 only, so their names have no AAAA.
        std::string(RoadRig::realityName) + "," + RoadRig::lineAddress,
        std::string(RoadRig::hysteriaName) + "," + RoadRig::lineAddress};
    if (options.service) {
        for (const auto& name : RoadRig::serviceNames())
            records.push_back(name + "," + RoadRig::serviceAddress);
    }
    return records;
}

}  // namespace

// `layout_` reads `options` before `options_` takes them over by move. Members are initialised in
// the order of their declaration, so `layout_` has to stay declared ahead of `options_`, or the
// resolver records would come from a moved-from object.
RoadRig::RoadRig(NetnsRun& run, RoadRigOptions options)
    : layout_(run, {.ipv6Default = true, .lines = {}, .hostRecords = previousResolverRecords(options)}),
      mac(layout_.mac),
      gw(layout_.gw),
      web(run.addNamespace("web")),
      options_(std::move(options)),
      folder_(run.scratchFolder("rig")) {
    // Checked ahead of the links, files and servers, so a missing build is reported as such and
    // not as an origin that fails to start.
    if (options_.origin && !originAvailable()) {
        throw HarnessError("the road rig's origin server (tovek_origin_server) is not built");
    }
    // ---- links, addresses, routes ----
    run.connect(gw, web, "eth1", "eth0");
    gw.addAddress("eth1", std::string(gatewayUplink) + "/24");
    gw.addAddress("eth1", std::string(gatewayUplinkIPv6) + "/64");
    web.addAddress("eth0", "10.2.0.2/24");
    web.addAddress("eth0", "fd00:2::2/64");
    // The line address sits on loopback and not on a link, so "gw" accepts it from whichever
    // uplink a packet comes in by. `useSecondUplink` depends on that.
    gw.addAddress("lo", std::string(lineAddress) + "/32");
    gw.addAddress("lo", std::string(lineAddressIPv6) + "/128");
    // Every site and resolver of "web" is an address of its loopback. The servers bind to these
    // addresses one by one, so they must exist before `startResolvers` runs.
    std::vector<std::string> webAddresses = {domesticSite,         foreignSite,      proxiedResolverAddress,
                                             unknownNameAnswer,    domesticSiteIPv6, foreignSiteIPv6,
                                             unknownNameAnswerIPv6};
    append(webAddresses, domesticResolvers());
    append(webAddresses, domesticResolversIPv6());
    append(webAddresses, diagnosticResolvers());
    append(webAddresses, diagnosticResolversIPv6());
    for (const auto& address : webAddresses) {
        // A full-length prefix makes just this address local. A shorter IPv4 one on loopback would
        // make "web" answer for the whole range, including addresses no server was given.
        web.addAddress("lo", address + (address.find(':') != std::string::npos ? "/128" : "/32"));
    }
    // The default routes of "gw" and "web" point at each other: what "gw" has no link for goes to
    // the sites, and their replies to clients behind "gw" come back the same way.
    gw.addRoute("default", "eth1", "10.2.0.2");
    gw.addRoute("::/0", "eth1", "fd00:2::2");
    web.addRoute("default", "eth0", gatewayUplink);
    web.addRoute("::/0", "eth0", gatewayUplinkIPv6);
    // Without forwarding "gw" would drop what "mac" sends to "web" before the rules below could
    // count it.
    gw.sysctl("net.ipv4.ip_forward", "1");
    gw.sysctl("net.ipv6.conf.all.forwarding", "1");
    // "mac" reaches the domestic range directly and nothing else beyond "gw"; the line servers (local to gw) are
    // not forwarded traffic and reach everything.
    nft(gw,
        "table inet rig {\n"
        "  chain forward {\n"
        "    type filter hook forward priority 0; policy accept;\n"
        "    iifname \"eth0\" ip daddr " +
            std::string(serviceRange) +
            " accept\n"
            "    iifname \"eth0\" ip daddr != " +
            std::string(domesticRange) +
            " counter drop\n"
            "    iifname \"eth0\" ip6 daddr != " +
            std::string(domesticRangeIPv6) +
            " counter drop\n"
            "  }\n"
            "}\n");
    // An empty chain that lets everything in. `setProbeResolverUp` fills and flushes it, so it has
    // to exist before the first switch.
    nft(web,
        "table inet rigprobe {\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "  }\n"
        "}\n");

    // ---- files ----
    std::ofstream(hostsFile()) << domesticSite << " " << domesticName << "\n"
                               << domesticSiteIPv6 << " " << domesticName << "\n"
                               << foreignSite << " " << foreignName << "\n"
                               << foreignSiteIPv6 << " " << foreignName << "\n"
                               << diagnosticResolvers().front() << " " << probeName << "\n"
                               << lineAddress << " " << temporaryGatewayName << "\n";
    // The stream above was a temporary and is closed by now, so its lines are on disk, and append
    // mode keeps them when the service's names are added.
    if (options_.service) {
        std::ofstream hosts(hostsFile(), std::ios::app);
        for (const auto& name : serviceNames())
            hosts << serviceAddress << " " << name << "\n";
    }
    {
        std::ofstream(settingsFile()) << installationSettingsText();
        // Mode 0644 whatever the umask is, so a program running as another user can read the
        // settings.
        fs::permissions(settingsFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
        const Bytes bundle = geoBundleBytes();
        std::ofstream(geoBundleFile(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bundle.data()), static_cast<std::streamsize>(bundle.size()));
    }
    // One certificate serves all the line servers, so it carries their names and also the line
    // addresses, for clients that connect by address. It is issued before `startLines`, which
    // passes its files to the servers.
    pki_ = std::make_unique<TestPki>(
        std::vector<std::string>{vlessName, realityName, hysteriaName, lineAddress, lineAddressIPv6}, folder_ / "pki");

    if (options_.gatewayInForeignRange) gw.addAddress("lo", std::string(gatewayAddress) + "/32");
    // Needs the rig table loaded above, since it adds its rules to that table's forward chain.
    if (options_.secondUplink) addSecondUplink(run);
    // The resolvers start first because v2ray and dnsdist send their questions to them. The
    // service starts last because its catalogue lists the REALITY server only once `startLines`
    // has made it.
    startResolvers();
    startLines();
    if (options_.origin) startOrigin();
    startFaultRelays();
    if (options_.probeSite) startProbeSite();
    if (options_.service) startService(run);
}

RoadRig::~RoadRig() {
    // The system's CA file is uncovered before anything else goes. A lazy unmount also works while
    // some process still has the file open.
    if (caBound_) ::umount2(systemCAFile, MNT_DETACH);
    // The servers are destroyed here explicitly, so they are gone before the namespaces and the
    // folder they use, whatever order the members are declared in.
    reality_.reset();
    doh_.reset();
    processes_.clear();
}

// Starts a server in `ns` and returns at once; the caller has to wait for its own sign of
// readiness. The name must be unused in this rig, because the output file is truncated and
// `processOutput` finds only the first entry of a name.
RoadRig::Process& RoadRig::start(Namespace& ns, const std::string& name, std::vector<std::string> argv) {
    auto entry = std::make_unique<Process>();
    entry->name = name;
    entry->log = folder_ / (name + ".out");
    // The server and the reader share this open file and with it the file position. Append mode
    // puts each write at the end even if a read has moved the position.
    const int log = ::open(entry->log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw HarnessError("cannot open " + entry->log.string());
    ExecSpec spec{std::move(argv), ns.fd(), -1, log, log};
    entry->process = std::make_unique<BackgroundProcess>(spec, log);
    processes_.push_back(std::move(entry));
    // The vector holds pointers, so this reference stays valid as more servers are added. It ends
    // when `stopHysteria` or the destructor drops the entry.
    return *processes_.back();
}

// Empty for a name that was never started as well as for a server that has printed nothing.
std::string RoadRig::processOutput(const std::string& which) const {
    for (const auto& entry : processes_) {
        if (entry->name == which) return entry->process->output();
    }
    return {};
}

namespace {

// Waits until every address answers a question for `name` on port 53 from inside `ns`.
void waitForResolver(const Namespace& ns, const std::vector<std::string>& addresses, const std::string& name,
                     const std::function<std::string()>& output) {
    // The ten seconds are for all addresses together: if the first takes seven, the rest have
    // three.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (const auto& address : addresses) {
        // Any answer ends the wait, even one without an address, since `ask` returns an empty list
        // for that and nothing only on a timeout. The 200 ms of each question set the pace of the
        // retries.
        while (!RoadRig::ask(ns, address, name, false, 200ms)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw HarnessError("the resolver on " + address + " does not answer:\n" + output());
            }
        }
    }
}

}  // namespace

void RoadRig::startResolvers() {
    // The empty configuration, `--no-resolv` and `--no-hosts` keep the host's own DNS setup out of
    // the rig. `--bind-interfaces` makes each instance bind its listed addresses instead of the
    // wildcard, without which three of them could not share port 53 in "web". The query log is
    // what `queriesFor` searches.
    const std::vector<std::string> common = {
        dnsmasq,       "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",        "--no-hosts",
        "--pid-file=", "--user=root",          "--bind-interfaces",     "--log-queries=extra"};
    // A and B: the rig's names from the hosts file, every other name one address.
    auto resolver = [&](const std::string& name, const std::vector<std::string>& addresses, const fs::path& log,
                        const std::vector<std::string>& extra = {}) {
        auto argv = common;
        append(argv, extra);
        std::string large = std::string("--txt-record=") + largeTXTName;
        // Six strings, from "a" to "f", of 250 characters each: 1500 in all. Each stays under the
        // 255 bytes a TXT string may have, while the whole record is far over the 512 bytes of a
        // plain UDP answer.
        for (char letter = 'a'; letter < 'g'; ++letter)
            large += ",\"" + std::string(250, letter) + "\"";
        append(argv, {"--log-facility=" + log.string(), "--addn-hosts=" + hostsFile().string(),
                      "--address=/#/" + std::string(unknownNameAnswer),
                      "--address=/#/" + std::string(unknownNameAnswerIPv6), large});
        // The service is IPv4 only: its names have no IPv6 address (not the catch-all one, which a client would
        // prefer and find nothing of the service at).
        if (options_.service) {
            // An entry for a name wins over the catch-all "/#/". It gives no address here, so only
            // the IPv4 address from the hosts file is left to answer with.
            for (const auto& serviceName : serviceNames())
                argv.push_back("--address=/" + serviceName + "/");
        }
        append(argv, withPrefix("--listen-address=", addresses));
        auto& process = start(web, name, argv);
        // The readiness name is not in the hosts file, so the catch-all answers it. Waiting here
        // means a resolver is usable before anything that depends on it starts.
        waitForResolver(web, addresses, readinessName, [&process] { return process.process->output(); });
    };
    std::vector<std::string> resolverA = domesticResolvers();
    append(resolverA, domesticResolversIPv6());
    resolver("dnsmasq-a", resolverA, resolverALog());
    // B answers with a TTL of one second where A answers with none: the line's v2ray reads TTL 0 as a long
    // lifetime and keeps the answer, so a later proxy session's name would never reach B. One second ends before
    // the next session starts, and every client of B already keeps what it binds for longer than that.
    resolver("dnsmasq-b", {proxiedResolverAddress}, resolverBLog(), {"--local-ttl=1"});

    // The probe resolver: the authority of the root zone, as the line probes ask it.
    std::vector<std::string> probe = diagnosticResolvers();
    append(probe, diagnosticResolversIPv6());
    auto argv = common;
    // Being the authority for "." lets this instance answer an NS question for the root itself,
    // with ns1.rig.test as the server's name. `askRootNS` and `dohAnswersTheRootQuestion` ask that
    // question.
    append(argv, {"--log-facility=" + probeResolverLog().string(),
                  "--auth-server=ns1.rig.test," + diagnosticResolvers().front(), "--auth-zone=.",
                  "--host-record=ns1.rig.test," + diagnosticResolvers().front()});
    append(argv, withPrefix("--listen-address=", probe));
    auto& process = start(web, "dnsmasq-probe", argv);
    for (const auto& address : probe) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A reply with no records ends the wait too: an optional that holds 0 is still set, and
        // only silence leaves it empty.
        while (!askRootNS(web, address, 200ms)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw HarnessError("the probe resolver on " + address + " does not answer:\n" +
                                   process.process->output());
            }
        }
    }

    if (options_.doh) {
        const auto program = findDnsdist();
        if (!program) throw HarnessError("dnsdist is not installed (scripts/install-deps installs it)");
        // dnsdist listens on the probe resolver's own addresses, and clients reach it by address,
        // so the certificate is issued for addresses and not for a host name.
        std::vector<std::string> names = diagnosticResolvers();
        append(names, diagnosticResolversIPv6());
        fs::create_directories(folder_ / "doh");
        const auto leaf = pki_->issue("doh", names);
        // Both downstream addresses belong to resolvers that were started and waited for above: B,
        // and the first address of the probe resolver.
        doh_ = std::make_unique<Dnsdist>(
            web, DnsdistOptions{.program = *program,
                                .directory = folder_ / "doh",
                                .addresses = names,
                                .certificateFile = leaf.certificate.string(),
                                .keyFile = leaf.key.string(),
                                .downstream = endpoint(proxiedResolverAddress, 53),
                                .rootDownstream = endpoint(diagnosticResolvers()[0], 53),
                                .clients = {"10.0.0.0/8", "fd00::/8", "192.0.2.0/24", "198.51.100.0/24",
                                            "203.0.113.0/24", "2001:db8::/32"}});
    }
}

namespace {
std::vector<std::string> withLineAddress(std::vector<std::string> ranges) {
    ranges.push_back(std::string(RoadRig::lineAddress) + "/32");
    return ranges;
}
}  // namespace

void RoadRig::startLines() {
    // The ranges v2ray may connect to. The REALITY and Hysteria 2 servers get theirs from
    // `linePolicy`, so a new range of sites has to go into both places.
    std::vector<std::string> reach = {domesticRange, domesticRangeIPv6, foreignRange, foreignRangeIPv6};
    // The application reaches its service through the line while connected, as the other line servers may.
    if (options_.service) reach.push_back(serviceRange);
    if (options_.v2ray) {
        const auto program = findV2Ray();
        if (!program) throw HarnessError(v2rayMissing());
        auto config = v2ray::reachOnly(
            {v2ray::vlessTLSInbound(vlessTLSPort, lineUserId, "::", pki_->leaf.string(), pki_->key.string()),
             v2ray::vlessInbound(vlessPlainPort, lineUserId, "::"),
             v2ray::httpInbound(httpProxyPort, {{proxyUser, proxyPassword}}, 0, "::")},
            // Its own HTTP inbound too: the temporary exit is reached through a line to the gateway beside it.
            withLineAddress(reach), proxiedResolverAddress);
        config.accessLog = v2rayAccessLog().string();
        // The stream is closed at the end of this statement, so the file is complete when v2ray
        // reads it on the next line.
        std::ofstream(folder_ / "v2ray.json") << config.json();
        auto& process = start(gw, "v2ray", {*program, "-config", (folder_ / "v2ray.json").string()});
        // v2ray prints no line that is waited for here, so its ports are watched instead. A
        // timeout is thrown again with v2ray's output, which is where a rejected configuration
        // shows.
        for (std::uint16_t port : {vlessTLSPort, vlessPlainPort, httpProxyPort}) {
            try {
                gw.waitForListener(Transport::Tcp, port, 10s);
            } catch (const HarnessError& error) {
                throw HarnessError(std::string(error.what()) + "\nv2ray: " + process.process->output());
            }
        }
    }
    const std::vector<std::string> policy = linePolicy();
    if (options_.reality) {
        // The server is started inside "gw" while this process stays where it is. The object makes
        // a fresh key pair for each rig, so clients need `reality_->publicKey` and can't keep one
        // from an earlier run.
        reality_ = std::make_unique<RealityServer>(TOVEK_RIG_REALITY_SERVER, realityLog(), gw.fd());
        auto arguments =
            std::vector<std::string>{"--vless", lineUserId, "--listen", endpoint(lineAddress, realityPort)};
        append(arguments, policy);
        // `start` reports a failure as text and not as an exception; the rig turns it into its own
        // error and adds the server's stderr.
        const std::string failure = reality_->start(arguments);
        if (!failure.empty()) throw HarnessError("the REALITY test server: " + failure + "\n" + reality_->logText());
    }
    if (options_.hysteria) startHysteria(hysteriaCredential);
}

void RoadRig::startOrigin() {
#ifdef TOVEK_RIG_ORIGIN_SERVER
    // One certificate for both sites, by name and by address, so a client that skips DNS can check
    // it too.
    const auto sites =
        pki_->issue("sites", {domesticName, foreignName, domesticSite, foreignSite, domesticSiteIPv6, foreignSiteIPv6});
    std::vector<std::string> argv = {TOVEK_RIG_ORIGIN_SERVER, "--cert", sites.certificate.string(), "--key",
                                     sites.key.string(),      "--log",  originLog().string()};
    // Each site address gets its own set of listeners. Nothing binds the wildcard address, which
    // leaves the same ports free on the addresses of the second origin and the probe site.
    for (const std::string site : {domesticSite, domesticSiteIPv6, foreignSite, foreignSiteIPv6}) {
        append(argv, {"--http", endpoint(site, httpPort), "--https", endpoint(site, httpsPort), "--tcp-echo",
                      endpoint(site, tcpEchoPort), "--tcp-sink", endpoint(site, tcpSinkPort), "--udp-echo",
                      endpoint(site, udpEchoPort), "--tcp-chaos", endpoint(site, tcpChaosPort)});
    }
    awaitOrigin(start(web, "origin", argv));
#endif
    // This is called from the first origin's start, so `secondOrigin` takes effect only together
    // with `origin`.
    if (options_.secondOrigin) startSecondOrigin();
}

std::string RoadRig::readFile(const fs::path& path) { return readTextFile(path); }

std::vector<OriginRequest> RoadRig::originRequests() const { return requestsIn(originLog()); }

// Reads a log of one JSON object per line. A key that is absent leaves the field of the request at
// its default, so records of different kinds can share a log.
std::vector<OriginRequest> RoadRig::requestsIn(const fs::path& log) {
    std::vector<OriginRequest> requests;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto value = json::parse(line);
        const auto& object = value.as_object();
        OriginRequest request;
        if (const auto* client = object.if_contains("client")) request.client = client->as_string().c_str();
        if (const auto* port = object.if_contains("clientPort"))
            request.clientPort = static_cast<int>(port->to_number<std::int64_t>());
        if (const auto* host = object.if_contains("host")) request.host = host->as_string().c_str();
        if (const auto* head = object.if_contains("head")) {
            // The head is logged in Base64 because it holds the raw bytes of a request, line
            // breaks included. Text that doesn't decode leaves the head empty.
            const auto bytes = encoding::base64Decode(std::string_view(head->as_string()));
            if (bytes) request.head.assign(bytes->begin(), bytes->end());
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<std::string> RoadRig::queriesFor(const fs::path& log, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream text(readFile(log));
    for (std::string line; std::getline(text, line);) {
        if (line.find("query[") != std::string::npos && line.find(" " + name + " ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Adds up the packet counters of the forward chain. Only the drop rules carry a counter, so the
// sum is what "gw" refused to forward, over both uplinks if there are two. Two rules showing
// "packets 3" and "packets 2" give 5. The counters are not reset, so a test compares the value
// before and after.
std::uint64_t RoadRig::forwardDrops() const {
    const auto listing = runChecked({"nft", "list", "chain", "inet", "rig", "forward"}, {.netnsFd = gw.fd()});
    std::uint64_t total = 0;
    for (auto at = listing.find("packets "); at != std::string::npos; at = listing.find("packets ", at + 1)) {
        // "packets " is eight characters long, and `stoull` stops at the space behind the number.
        total += std::stoull(listing.substr(at + 8));
    }
    return total;
}

void RoadRig::setProbeResolverUp(bool up) {
    // Joins the addresses into nft's set form, "{ a, b }", so one rule matches them all.
    const auto set = [](const std::vector<std::string>& addresses) {
        std::string out;
        for (const auto& address : addresses)
            out += (out.empty() ? "" : ", ") + address;
        return "{ " + out + " }";
    };
    // Both directions begin with a flush, so repeated calls don't pile up rules, and "up" is the
    // flush alone. Only port 53 is dropped: a probe site on the same addresses still answers.
    nft(web, up ? std::string("flush chain inet rigprobe input\n")
                : "flush chain inet rigprobe input\n"
                  "add rule inet rigprobe input ip daddr " +
                      set(diagnosticResolvers()) +
                      " meta l4proto { tcp, udp } th dport 53 drop\n"
                      "add rule inet rigprobe input ip6 daddr " +
                      set(diagnosticResolversIPv6()) + " meta l4proto { tcp, udp } th dport 53 drop\n");
    // Without dnsdist there is no health check to wait for, and the rules already apply to the
    // next packet.
    if (!doh_) return;
    // dnsdist notices at its next health check of the probe resolver: wait until it says so, so the switch is one
    // step.
    const std::string mark =
        "Marking downstream " + endpoint(diagnosticResolvers().front(), 53) + " as '" + (up ? "up" : "down") + "'";
    // Counts the marks instead of looking for one, because the output keeps those of earlier
    // switches: the second "down" of a test has to wait for the second "down" mark. dnsdist writes
    // a mark only when the state changes, so with DoH a call that repeats the current state ends
    // in the error.
    auto marks = [&] {
        const std::string output = doh_->output();
        std::size_t count = 0;
        for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1))
            ++count;
        return count;
    };
    const std::size_t before = marks();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (marks() == before) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HarnessError(std::string("dnsdist did not see the probe resolver ") + (up ? "up" : "down") +
                               " within 10 s:\n" + doh_->output());
        }
        std::this_thread::sleep_for(100ms);
    }
}

bool RoadRig::dohAnswersTheRootQuestion() const {
    // Id 0x2153, recursion desired and one question: the single zero byte of the root name, type 2
    // (NS), class 1 (IN).
    const Bytes query = {0x21, 0x53, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
    // The question goes in the URL, as DNS over HTTPS allows for GET. `-f` turns an HTTP error
    // status into a failed command, and the rig's CA is the one the server's certificate is
    // checked against.
    const auto result = runCommand(
        {"curl", "-fsS", "--max-time", "2", "--cacert", caFile().string(), "-H", "accept: application/dns-message",
         "https://" + diagnosticResolvers().front() + "/dns-query?dns=" + encoding::base64UrlEncode(query)},
        {.netnsFd = web.fd()});
    if (!result.ok()) return false;
    const Bytes answer(result.out.begin(), result.out.end());
    try {
        const auto question = SplitDNS::question(answer, true);
        // Bytes 6 and 7 are the answer count, so an error reply without records counts as no
        // answer even though the HTTP request went well. The id and the empty name tie the reply
        // to the question.
        return question.id == 0x2153 && question.name.empty() && ((answer[6] << 8) | answer[7]) >= 1;
    } catch (const std::exception&) {
        return false;
    }
}

// Nothing means that no answer came in time; an empty list means that the server answered without
// an address of the wanted kind. `waitForResolver` depends on the difference.
std::optional<std::vector<std::string>> RoadRig::ask(const Namespace& from, const std::string& server,
                                                     const std::string& name, bool ipv6,
                                                     std::chrono::milliseconds timeout) {
    // Type 28 is AAAA and type 1 is A.
    const auto answer = exchange(from, server, name, ipv6 ? 28 : 1, randomId(), timeout);
    if (!answer) return std::nullopt;
    std::vector<std::string> addresses;
    for (const auto& address : SplitDNS::addresses(*answer, SplitDNS::question(*answer, true))) {
        if (auto text = ipAddressText(address.bytes)) addresses.push_back(*text);
    }
    return addresses;
}

std::optional<int> RoadRig::askRootNS(const Namespace& from, const std::string& server,
                                      std::chrono::milliseconds timeout) {
    // The empty name is the root and type 2 is NS.
    const auto answer = exchange(from, server, "", 2, randomId(), timeout);
    if (!answer) return std::nullopt;
    // The answer count of the header: bytes 0 and 1 give 1. `exchange` never returns fewer than 12
    // bytes, so both indexes are in range.
    return ((*answer)[6] << 8) | (*answer)[7];
}

// ---- the second origin ----

void RoadRig::awaitOrigin(Process& process) {
    // The wait for every server that prints "ready": the origins, the probe site and the control
    // service. It gives up as soon as the process has exited, and the error carries the output, so
    // a wrong argument shows without the ten seconds passing.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process.process->output().find("ready") == std::string::npos) {
        if (!process.process->running() || std::chrono::steady_clock::now() >= deadline) {
            throw HarnessError("the " + process.name + " server did not start:\n" + process.process->output());
        }
        std::this_thread::sleep_for(10ms);
    }
}

void RoadRig::startSecondOrigin() {
#ifdef TOVEK_RIG_ORIGIN_SERVER
    std::vector<std::string> argv = {TOVEK_RIG_ORIGIN_SERVER, "--log", secondOriginLog().string()};
    for (const std::string site :
         {secondDomesticSite, secondDomesticSiteIPv6, secondForeignSite, secondForeignSiteIPv6}) {
        // These addresses are added here and not in the constructor, so without the option they
        // belong to nobody in "web". They have to be there before the server binds them.
        web.addAddress("lo", site + (site.find(':') != std::string::npos ? "/128" : "/32"));
        append(argv, {"--http", endpoint(site, httpPort)});
    }
    awaitOrigin(start(web, "second-origin", argv));
#endif
}

std::vector<OriginRequest> RoadRig::secondOriginRequests() const { return requestsIn(secondOriginLog()); }

// ---- the exit family's probe site ----

void RoadRig::startProbeSite() {
#ifdef TOVEK_RIG_ORIGIN_SERVER
    std::vector<std::string> argv = {TOVEK_RIG_ORIGIN_SERVER, "--log", probeSiteLog().string()};
    // The site shares its addresses with the probe resolver, on another port. The hosts file gives
    // the first of them to `probeName`, so the site can also be reached by name over IPv4.
    for (const auto& site : {diagnosticResolvers().front(), diagnosticResolversIPv6().front()}) {
        append(argv, {"--http", endpoint(site, httpPort)});
    }
    awaitOrigin(start(web, "probe-site", argv));
#else
    throw HarnessError("the road rig's probe site needs tovek_origin_server, which is not built");
#endif
}

std::vector<OriginRequest> RoadRig::probeSiteRequests() const { return requestsIn(probeSiteLog()); }

// Stands in for a connected tunnel in "mac" and hands it to the caller, whose test reads and
// writes the packets.
Tun RoadRig::tunInMac(const std::string& name) {
    Tun tun = mac.createTun(name);
    // The link comes up before the routes are added, since the kernel refuses a route over a link
    // that is down.
    mac.setUp(name);
    mac.addAddress(name, "10.88.0.1/24");
    mac.addAddress(name, "fd00:99::1/64");
    // These ranges are more specific than the default route, so traffic to the sites enters the
    // tunnel while everything else, the line address included, keeps its usual way.
    for (const auto* range : {domesticRange, foreignRange, domesticRangeIPv6, foreignRangeIPv6})
        mac.addRoute(range, name);
    return tun;
}

// ---- fault relays ----

namespace {

// The one place that makes this path: the relay is told to listen on it and `setFaultRelay`
// connects to it, so both must use the same number.
fs::path faultRelayControl(const fs::path& folder, int relay) {
    return folder / ("fault-relay-" + std::to_string(relay) + ".sock");
}

}  // namespace

void RoadRig::startFaultRelays() {
    if (options_.faultRelays <= 0) return;
#ifndef TOVEK_RIG_FAULT_RELAY
    throw HarnessError("tovek_fault_relay was not built with the tests");
#else
    // Each relay is a process with an address and a control socket of its own, so a test can break
    // one way to the line servers while another keeps working.
    for (int relay = 0; relay < options_.faultRelays; ++relay) {
        const std::string address = faultRelayAddress(relay);
        gw.addAddress("lo", address + "/32");
        std::vector<std::string> argv = {TOVEK_RIG_FAULT_RELAY};
        // Every port listed is served at the relay's address under `faultRelayPort(port)` and
        // passed on to the same service at `lineAddress`. The Hysteria 2 port is not in the list,
        // so that line has no relayed way.
        for (std::uint16_t port : {vlessTLSPort, vlessPlainPort, httpProxyPort, realityPort}) {
            append(argv, {"--listen", endpoint(address, faultRelayPort(port)), "--to", endpoint(lineAddress, port)});
        }
        append(argv, {"--control", faultRelayControl(folder_, relay).string()});
        auto& process = start(gw, "fault-relay-" + std::to_string(relay), argv);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto ready = [&process] {
            const std::string output = process.process->output();
            // "ready" has to be a whole line, the first one or a later one; "not ready" does not
            // count.
            return output.starts_with("ready\n") || output.find("\nready\n") != std::string::npos;
        };
        while (!ready()) {
            if (!process.process->running() || std::chrono::steady_clock::now() >= deadline) {
                throw HarnessError("the fault relay did not start:\n" + process.process->output());
            }
            std::this_thread::sleep_for(10ms);
        }
    }
#endif
}

// Changes a running relay and returns after it has replied, so the mode can be relied on from the
// next line of a test. The number must be below `faultRelays`, as no other relay has a socket.
void RoadRig::setFaultRelay(int relay, const std::string& mode) {
    const std::string answer = askControlSocket(faultRelayControl(folder_, relay), mode);
    if (answer != "ok") throw HarnessError("fault relay " + std::to_string(relay) + " " + mode + ": '" + answer + "'");
}

// ---- the Hysteria 2 server's restarts ----

std::vector<std::string> RoadRig::linePolicy() const {
    std::vector<std::string> policy;
    // The REALITY and Hysteria 2 servers share this policy. It allows the service's range whether
    // or not a service runs, while v2ray gets that range only with the option.
    for (const auto* range : {domesticRange, domesticRangeIPv6, foreignRange, foreignRangeIPv6, serviceRange}) {
        append(policy, {"--allow", range});
    }
    // These two servers look names up in the rig's hosts file, so their lookups leave no trace in
    // the resolver logs that `queriesFor` reads.
    append(policy, {"--hosts", hostsFile().string()});
    return policy;
}

// The credential is an argument while the address, certificate and policy come from the rig. A
// server started after `stopHysteria` therefore differs from the last one at most in what it
// accepts as authentication.
void RoadRig::startHysteria(const std::string& credential) {
    std::vector<std::string> argv = {TOVEK_RIG_HYSTERIA_SERVER,
                                     "--listen",
                                     endpoint(lineAddress, hysteriaPort),
                                     "--cert",
                                     pki_->leaf.string(),
                                     "--key",
                                     pki_->key.string(),
                                     "--auth",
                                     credential};
    append(argv, linePolicy());
    // A delay of zero leaves the option out, and the server keeps its own behaviour.
    if (options_.hysteriaAuthDelayMs > 0) append(argv, {"--auth-delay", std::to_string(options_.hysteriaAuthDelayMs)});
    if (options_.hysteriaReauthDelayMs > 0) {
        append(argv, {"--reauth-delay", std::to_string(options_.hysteriaReauthDelayMs)});
    }
    auto& process = start(gw, "hysteria", argv);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // This server announces itself with another word than the origins do, so `awaitOrigin` doesn't
    // fit it.
    while (process.process->output().find("LISTENING") == std::string::npos) {
        if (!process.process->running() || std::chrono::steady_clock::now() >= deadline) {
            throw HarnessError("the Hysteria 2 test server did not start:\n" + process.process->output());
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Does nothing when no such server runs. Otherwise the entry leaves the list, so
// `processOutput("hysteria")` is empty until the next start and then shows the new server alone.
void RoadRig::stopHysteria() {
    for (auto at = processes_.begin(); at != processes_.end(); ++at) {
        if ((*at)->name != "hysteria") continue;
        (*at)->process->stop();
        std::error_code ignored;
        // The next start truncates "hysteria.out", so the old output moves to "hysteria.1.out",
        // then "hysteria.2.out" and so on. It is kept only for reading after a test, and a failed
        // rename stops nothing.
        fs::rename((*at)->log, folder_ / ("hysteria." + std::to_string(++hysteriaRestarts_) + ".out"), ignored);
        // Erasing makes the iterator invalid, which is why the loop is left right here.
        processes_.erase(at);
        return;
    }
}

// ---- the rig's CA in this process's trust ----

bool RoadRig::privateMountNamespace() {
    // Both calls below need root's rights; without them the caller gets false and can skip its
    // test.
    if (::geteuid() != 0) return false;
    // A new mount namespace still passes its mounts on where the old ones were shared. Making the
    // whole tree private is what keeps the bind mount of `trustCAInThisProcess` from appearing on
    // the host, so this has to be called before it.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void RoadRig::trustCAInThisProcess() {
    // A second call would read the file already covered and stack another mount on it, while the
    // destructor takes off just one.
    if (caBound_) return;
    const auto bundle = folder_ / "ca-bundle.crt";
    // The system's own certificates stay in the file, so this adds trust in the rig's CA and takes
    // none away. The line break separates the two if the system file ends without one.
    std::ofstream(bundle) << readFile(systemCAFile) << "\n" << caPem();
    // The bind mount puts the new file in place of the old one by path only; the file on disk is
    // unchanged and shows again after the unmount.
    if (::mount(bundle.c_str(), systemCAFile, nullptr, MS_BIND, nullptr) != 0) {
        throw HarnessError(std::string("binding the rig's CA over ") + systemCAFile + ": " + std::strerror(errno));
    }
    caBound_ = true;
}

// ---- the second uplink ----

void RoadRig::addSecondUplink(NetnsRun& run) {
    if (secondUplink_) return;
    // The forward rules below are appended to the chain, and their order counts: an accept ends
    // the chain, so the service's range passes before the rules that drop whatever is not
    // domestic.
    secondUplink_ = true;
    // The link is up and addressed from the start, but no default route of "mac" uses it until
    // `useSecondUplink` moves them there.
    run.connect(mac, gw, "eth1", "eth2");
    mac.addAddress("eth1", std::string(secondUplinkAddress) + "/24");
    mac.addAddress("eth1", std::string(secondUplinkAddressIPv6) + "/64");
    gw.addAddress("eth2", std::string(secondUplinkGateway) + "/24");
    gw.addAddress("eth2", std::string(secondUplinkGatewayIPv6) + "/64");
    // The same forward rule as the first uplink's: the domestic range only.
    nft(gw, "add rule inet rig forward iifname \"eth2\" ip daddr " + std::string(serviceRange) +
                " accept\n"
                "add rule inet rig forward iifname \"eth2\" ip daddr != " +
                std::string(domesticRange) +
                " counter drop\n"
                "add rule inet rig forward iifname \"eth2\" ip6 daddr != " +
                std::string(domesticRangeIPv6) + " counter drop\n");
}

namespace {

// Puts the default routes of "mac" on `device` alone: IPv4 via `gateway`, IPv6 via `gatewayIPv6`.
void defaultsOn(const Namespace& mac, const std::string& device, const std::string& gateway,
                const std::string& gatewayIPv6, const std::string& other) {
    mac.ip({"route", "replace", "default", "via", gateway, "dev", device});
    // The device has to be named as well: the first uplink's IPv6 gateway is a link-local address,
    // which means nothing without a link.
    mac.ip({"-6", "route", "replace", "default", "via", gatewayIPv6, "dev", device});
    // `replace` leaves a default of another metric beside it: none of those stays on the other link.
    for (const char* family : {"-4", "-6"}) {
        // One call deletes one route, so this repeats until a call fails because none is left. The
        // new defaults are in place by then, so "mac" is never without a way out. `runCommand` is
        // used because that last failure is expected.
        while (runCommand({"ip", family, "route", "del", "default", "dev", other}, {.netnsFd = mac.fd()}).ok()) {
        }
    }
}

}  // namespace

void RoadRig::useSecondUplink(bool firstDown) {
    if (!secondUplink_) throw HarnessError("the rig has no second uplink (RoadRigOptions::secondUplink)");
    // The defaults move before the first link goes down, so the switch itself leaves no gap.
    defaultsOn(mac, "eth1", secondUplinkGateway, secondUplinkGatewayIPv6, "eth0");
    // The first uplink stays up here with its addresses; only new routing decisions go the other
    // way. This is a change of network without the loss of the old one.
    if (!firstDown) return;
    // As a pulled cable: the link goes, its addresses stay (IPv6 would drop them otherwise), so useFirstUplink
    // brings back "mac" as it was.
    mac.sysctl("net.ipv6.conf.eth0.keep_addr_on_down", "1");
    mac.setDown("eth0");
}

void RoadRig::useFirstUplink() {
    // The link comes first, because no route can be put on it while it is down. If it was never
    // taken down, this changes nothing.
    mac.setUp("eth0");
    defaultsOn(mac, "eth0", MacGatewayLayout::gatewayAddress, MacGatewayLayout::gatewayLinkLocal, "eth1");
}

std::vector<std::string> RoadRig::tcpClientsOf(const std::string& localAddress) const {
    const bool v6 = localAddress.find(':') != std::string::npos;
    // With a state filter `ss` leaves out its state column, and `-H` leaves out the header, so
    // each line starts with the two queue sizes, the local address and the peer. The list has one
    // entry per connection, so a client with three connections appears three times.
    const auto listing =
        runChecked({"ss", "-Htn", "state", "established", "src", v6 ? "[" + localAddress + "]" : localAddress},
                   {.netnsFd = gw.fd()});
    std::vector<std::string> clients;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string receive, send, local, peer;
        if (!(words >> receive >> send >> local >> peer)) continue;
        std::string host = peer.substr(0, peer.rfind(':'));
        if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
        // A dual-stack listener names an IPv4 client by its mapped address.
        if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) host = host.substr(7);
        clients.push_back(host);
    }
    return clients;
}

// ---- the control service ----

std::vector<std::string> RoadRig::serviceNames() {
    // The fixed names first, then the names computed for yesterday, today and tomorrow (86400
    // seconds either way), so a test that runs past midnight still finds its service. The result
    // follows the clock, so two calls may differ.
    std::vector<std::string> names = EntranceTrust::seeds();
    for (double day : {-86400.0, 0.0, 86400.0}) {
        for (auto& host : ContractHash::hosts(Date::now().adding(day), 0)) {
            if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
        }
    }
    return names;
}

std::string RoadRig::serviceCatalogue() const {
    // Every node gets the numeric line address as its host, so connecting needs no lookup. The
    // name the server is to be asked for goes in the "sni" parameter.
    auto node = [](std::string id, std::string name, std::string transport, std::uint16_t port, std::string credential,
                   boost::json::object parameters) {
        return boost::json::object{{"id", id},
                                   {"name", name},
                                   {"host", lineAddress},
                                   {"port", port},
                                   {"transport", transport},
                                   {"credential", credential},
                                   {"parameters", std::move(parameters)}};
    };
    boost::json::array nodes;
    if (options_.v2ray) {
        nodes.push_back(node("rig-vless-tls", "VLESS TLS", "vless", vlessTLSPort, lineUserId,
                             {{"security", "tls"}, {"sni", vlessName}}));
    }
    // Tests the object and not the option, because the entry needs the public key that was made
    // with it. A catalogue written before `startLines` would lack this line.
    if (reality_) {
        nodes.push_back(node("rig-reality", "REALITY", "vless", realityPort, lineUserId,
                             {{"security", "reality"},
                              {"flow", "xtls-rprx-vision"},
                              {"sni", realityName},
                              {"pbk", encoding::base64UrlEncode(reality_->publicKey)},
                              {"sid", RealityServer::shortId},
                              {"fp", "native"}}));
    }
    if (options_.hysteria) {
        nodes.push_back(
            node("rig-hysteria", "Hysteria 2", "hysteria2", hysteriaPort, hysteriaCredential, {{"sni", hysteriaName}}));
    }
    return json::serialize(boost::json::object{{"nodes", std::move(nodes)}});
}

namespace {

// Other countries' lists around China's, so each file passes the download's 1 KiB floor while China's entries
// stay the bundle's.
std::vector<testing::SiteRule> fillerSites() {
    // A hundred names of 18 or 19 characters, "site0.foreign.test" to "site99.foreign.test", are
    // 1890 bytes before any framing, well over 1024.
    std::vector<testing::SiteRule> rules;
    for (int i = 0; i < 100; ++i)
        rules.push_back({GeoBundle::suffix, "site" + std::to_string(i) + ".foreign.test"});
    return rules;
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

Bytes RoadRig::geositeFile() {
    std::vector<testing::SiteRule> china;
    for (const auto& domain : geoBundle().domains)
        china.push_back({domain.type, domain.value});
    return testing::geositeFile({{"US", fillerSites()}, {"CN", china}});
}

Bytes RoadRig::geoipFile() {
    std::vector<testing::Cidr> china;
    for (const auto& prefix : geoBundle().prefixes)
        china.push_back({prefix.address, static_cast<std::uint32_t>(prefix.length)});
    std::vector<testing::Cidr> filler;
    for (int i = 0; i < 200; ++i)
        filler.push_back({testing::v4(198, 51, static_cast<std::uint8_t>(i), 0), 24});
    return testing::geoipFile({{"CN", china}, {"US", filler}});
}

void RoadRig::startService(NetnsRun& run) {
#if defined(TOVEK_RIG_CONTROL_SERVICE) && defined(TOVEK_RIG_CONTROL_KEY)
    if (std::string(TOVEK_RIG_CONTROL_KEY).empty()) throw HarnessError("a release build has no test control key");
    service = &run.addNamespace("service");
    // "eth3" is used even if there is no second uplink, because "eth2" belongs to that one.
    run.connect(gw, *service, "eth3", "eth0");
    gw.addAddress("eth3", std::string(serviceGateway) + "/24");
    service->addAddress("eth0", std::string(serviceAddress) + "/24");
    // Clients in "mac" and "web" are not on the service's link, so its replies to them need this
    // route through "gw".
    service->addRoute("default", "eth0", serviceGateway);

    // Taken once, so the certificate and the names given to the service are the same list even if
    // the day changes in between.
    const auto names = serviceNames();
    const auto leaf = pki_->issue("service", names);
    writeBytes(folder_ / "geosite.dat", geositeFile());
    writeBytes(folder_ / "geoip.dat", geoipFile());
    // What the service knows of its one account: the login, the catalogue of lines, the two rule
    // files by path and the temporary exit it sells. The catalogue describes the line servers
    // already running, so they have to be started first.
    boost::json::object account{
        {"email", serviceEmail},
        {"password", servicePassword},
        {"bootstrap", boost::json::object{{"account", boost::json::object{{"email", serviceEmail}}}}},
        {"catalogue", json::parse(serviceCatalogue())},
        {"notifications", boost::json::array{}},
        {"geosite", (folder_ / "geosite.dat").string()},
        {"geoip", (folder_ / "geoip.dat").string()},
        // The temporary exits it sells: v2ray's HTTP inbound under the gateway's name, pinned to its address, whose
        // traffic leaves from "gw" (what an echo service would name as the exit).
        {"temporaryConnection", boost::json::object{{"host", temporaryGatewayName},
                                                    {"connectionHost", lineAddress},
                                                    {"port", httpProxyPort},
                                                    {"username", proxyUser},
                                                    {"password", proxyPassword}}},
        {"temporaryExitIp", gatewayUplink}};
    std::ofstream(folder_ / "service-account.json") << json::serialize(account);
    const fs::path state = folder_ / "service";
    fs::create_directories(state);
    std::vector<std::string> argv = {TOVEK_RIG_CONTROL_SERVICE,
                                     "--listen",
                                     serviceAddress,
                                     "--https-port",
                                     std::to_string(httpsPort),
                                     "--http-port",
                                     std::to_string(httpPort),
                                     "--key-id",
                                     std::string(EntranceTrust::keyID),
                                     "--signing-key",
                                     TOVEK_RIG_CONTROL_KEY,
                                     "--certificate",
                                     leaf.certificate.string(),
                                     "--certificate-key",
                                     leaf.key.string(),
                                     "--account",
                                     (folder_ / "service-account.json").string(),
                                     "--log",
                                     serviceLog().string(),
                                     "--control",
                                     serviceControl().string(),
                                     "--state",
                                     state.string()};
    // The names go last, as plain arguments behind the options.
    append(argv, names);
    awaitOrigin(start(*service, "service", argv));
#else
    (void)run;
    throw HarnessError("the road rig's control service (tovek_control_service_server) is not built");
#endif
}

std::vector<ServiceRequest> RoadRig::serviceRequests() const {
    std::vector<ServiceRequest> requests;
    // A service that has logged nothing yet may have no file, which reads as no requests.
    std::istringstream lines(fs::exists(serviceLog()) ? readFile(serviceLog()) : std::string());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto value = json::parse(line);
        const auto& object = value.as_object();
        // `at` throws when a field is absent, unlike the lookups in `requestsIn`: each record of
        // this log has to be complete.
        auto text = [&](const char* name) { return std::string(object.at(name).as_string()); };
        requests.push_back({text("client"), object.at("tls").as_bool(), text("method"), text("target"), text("host"),
                            text("cookie"), text("body")});
    }
    return requests;
}

// Sends one command to the running service and returns once it has answered "ok", so the next
// request already meets the change. It needs the `service` option, since the socket is the
// service's own.
void RoadRig::setServiceRow(const std::string& command) {
    const std::string answer = askControlSocket(serviceControl(), command);
    if (answer != "ok") throw HarnessError("control service " + command + ": '" + answer + "'");
}

}  // namespace tovek::netns
