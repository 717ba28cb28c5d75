#pragma once

// The road rig: the host under the tunnel, its uplink with the line servers, and the sites and resolvers behind
// it, in three network namespaces of one run, IPv4 and IPv6:
//
//   mac (10.1.0.2, fd00:1::2) eth0 ---- eth0 gw (10.1.0.1, fd00:1::1, fe80::1)          eth1 ---- eth0 web
//                                          lo: the line servers 203.0.113.1, 2001:db8:3::1   (10.2.0.1, fd00:2::1)
//                                          forwards to the domestic range only
//   web (10.2.0.2, fd00:2::2), lo:
//     domestic range 192.0.2.0/24, 2001:db8:1::/48:   the domestic site .80, resolver A on .53 and .54
//     foreign range 198.51.100.0/24, 2001:db8:2::/48: the foreign site .80, resolver B on 198.51.100.53, the probe
//                                                     resolver and DNS over HTTPS (dnsdist) on .153 and .154 (and
//                                                     2001:db8:2::153, ::154)
//
// dnsdist asks B, except for the root NS question (what the health probes ask, also the gateway's DNS over HTTPS
// of an "http-connect" line), which it takes to the probe resolver: so the switch below takes the health target
// down for every kind of line.
//
// "gw" forwards what "mac" sends to the domestic range only: an nftables rule drops the rest, so a direct leak
// toward a foreign address fails (and counts, forwardDrops()). The line servers in "gw" reach both ranges. The
// probe resolver sits behind an nftables switch of its own in "web" (setProbeResolverUp).
//
// Every resolver answers the rig's names from one hosts file and any other name with 198.51.100.99 (and
// 2001:db8:2::99), so a leaked query is answered and shows in that resolver's query log. The line servers resolve
// names from the same file and from nothing else (v2ray asks B).
//
//     TOVEK_REQUIRE_NETNS();
//     tovek::netns::NetnsRun run;
//     tovek::netns::RoadRig rig(run, {.hysteriaAuthDelayMs = 500});
//     rig.mac.run({"curl", "-s", "http://www.cn.test/"});   // through "mac"'s own resolver setup, if any
//     rig.originRequests();                                  // who asked the origin what
//
// Files (configurations, logs, the test CA, the settings file, the rule bundle) are in the run's scratch folder
// "rig"; the servers stop with the rig, and whatever is left goes with the run (or its guardian).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/ChinaRules/GeoBundle.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "Harness/Dnsdist.hpp"
#include "Harness/MacGatewayLayout.hpp"
#include "Harness/Netns.hpp"
#include "Harness/RealityServer.hpp"
#include "Harness/TestPki.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"

namespace tovek::netns {

struct RoadRigOptions {
    // The line servers in "gw".
    bool v2ray = true;
    bool reality = true;
    bool hysteria = true;
    // tovek_origin_server in "web" (both sites); the rig refuses to start without the program.
    bool origin = true;
    // dnsdist serving DNS over HTTPS in front of B.
    bool doh = true;
    // The Hysteria 2 server's --auth-delay (0: none).
    int hysteriaAuthDelayMs = 0;
    // Its --reauth-delay (0: none): re-confirmations of a live session held back, fresh connections not.
    int hysteriaReauthDelayMs = 0;
    // The previous resolver of "mac" (dnsmasq on gw at MacGatewayLayout::resolverAddress) answering the line
    // names (lineNames) when true.
    bool previousResolver = false;
    // A second origin server in "web" (plain HTTP only, a log of its own) at another address of each range
    // (RoadRig::secondDomesticSite and the others), for the cases where which origin a request reached matters.
    bool secondOrigin = false;
    // An address of the foreign range on the loopback of "gw" (RoadRig::gatewayAddress), where the line servers,
    // which reach the two ranges only, find v2ray's HTTP inbound: a temporary exit's gateway behind a line.
    bool gatewayInForeignRange = false;
    // Fault relays (tovek_fault_relay) in "gw": relay i listens on faultRelayAddress(i), port faultRelayPort(P)
    // for each line port P, and forwards TCP and UDP to P on lineAddress; setFaultRelay switches its mode.
    int faultRelays = 0;
    // ---- the exit family's probe site ----
    // An HTTP server (tovek_origin_server, a log of its own) on port 80 of the first diagnostic resolver's IPv4
    // and IPv6 addresses, as the exit address-family probes expect of it: an exit that reaches IPv6 answers their
    // IPv6 probe, and one that does not still answers the IPv4 control probe (RoadRig::probeSiteRequests).
    bool probeSite = false;
    // ---- the second uplink ----
    // A second link mac:eth1 ---- gw:eth2 (RoadRig::secondUplinkAddress and the others), forwarded by "gw" under
    // the same rule as eth0; "mac" keeps its default routes on eth0 until useSecondUplink().
    bool secondUplink = false;
    // ---- the control service ----
    // The "service" namespace on a link of its own to "gw" (RoadRig::serviceAddress, in a range "gw" forwards for
    // "mac" and its line servers reach): tovek_control_service_server on ports 443 and 80 for serviceNames(), in the
    // hosts file and not in the China list, with a certificate of the rig's CA, signing with the build's test
    // control key and serving the scripted account (serviceEmail, the rig's lines as its catalogue, rule files that
    // extract to geoBundle()). Its request log and control socket: serviceRequests(), setServiceRow().
    bool service = false;
};

// What the control service logged of one request.
struct ServiceRequest {
    std::string client;
    bool tls = false;
    std::string method;
    std::string target;
    std::string host;
    std::string cookie;
    std::string body;
};

// What the origin server logged of one request.
struct OriginRequest {
    std::string client;
    int clientPort = 0;
    std::string host;
    std::string head;  // the raw bytes of the request head
};

class RoadRig {
public:
    // ---- addresses ----
    static constexpr const char* macAddress = MacGatewayLayout::macAddress;  // 10.1.0.2
    static constexpr const char* macAddressIPv6 = "fd00:1::2";
    // What "web" sees of "gw": the source of every connection a line server makes.
    static constexpr const char* gatewayUplink = "10.2.0.1";
    static constexpr const char* gatewayUplinkIPv6 = "fd00:2::1";
    static constexpr const char* lineAddress = "203.0.113.1";
    static constexpr const char* lineAddressIPv6 = "2001:db8:3::1";

    static constexpr const char* domesticRange = "192.0.2.0/24";
    static constexpr const char* domesticRangeIPv6 = "2001:db8:1::/48";
    static constexpr const char* foreignRange = "198.51.100.0/24";
    static constexpr const char* foreignRangeIPv6 = "2001:db8:2::/48";

    static constexpr const char* domesticSite = "192.0.2.80";
    static constexpr const char* domesticSiteIPv6 = "2001:db8:1::80";
    static constexpr const char* foreignSite = "198.51.100.80";
    static constexpr const char* foreignSiteIPv6 = "2001:db8:2::80";

    // The second origin's (RoadRigOptions::secondOrigin).
    static constexpr const char* secondDomesticSite = "192.0.2.81";
    static constexpr const char* secondDomesticSiteIPv6 = "2001:db8:1::81";
    static constexpr const char* secondForeignSite = "198.51.100.81";
    static constexpr const char* secondForeignSiteIPv6 = "2001:db8:2::81";

    // The HTTP inbound's address in the foreign range (RoadRigOptions::gatewayInForeignRange).
    static constexpr const char* gatewayAddress = "198.51.100.31";

    static std::vector<std::string> domesticResolvers() { return {"192.0.2.53", "192.0.2.54"}; }
    static std::vector<std::string> domesticResolversIPv6() { return {"2001:db8:1::53", "2001:db8:1::54"}; }
    static constexpr const char* proxiedResolverAddress = "198.51.100.53";
    static std::vector<std::string> diagnosticResolvers() { return {"198.51.100.153", "198.51.100.154"}; }
    static std::vector<std::string> diagnosticResolversIPv6() { return {"2001:db8:2::153", "2001:db8:2::154"}; }
    // What every resolver answers for a name the rig does not know.
    static constexpr const char* unknownNameAnswer = "198.51.100.99";
    static constexpr const char* unknownNameAnswerIPv6 = "2001:db8:2::99";

    // ---- names ----
    static constexpr const char* domesticName = "www.cn.test";  // the rule bundle names "cn.test" as China
    static constexpr const char* foreignName = "www.foreign.test";
    // A TXT record of six 250-letter strings at A and B: an answer (about 1,550 bytes) larger than a UDP asker
    // takes without EDNS or with EDNS 1,232.
    static constexpr const char* largeTXTName = "large.foreign.test";
    // The probe resolver's name (its first IPv4 address), for a line's domain destination.
    static constexpr const char* probeName = "probe.rig.test";
    // The line servers' names, in the test CA's certificate of the lines and (with previousResolver) in the
    // previous resolver of "mac".
    static constexpr const char* vlessName = "vless.rig.test";
    static constexpr const char* realityName = "reality.rig.test";
    static constexpr const char* hysteriaName = "hy2.rig.test";

    // ---- ports ----
    static constexpr std::uint16_t httpPort = 80;
    static constexpr std::uint16_t httpsPort = 443;
    static constexpr std::uint16_t tcpEchoPort = 7;
    static constexpr std::uint16_t tcpSinkPort = 9;
    static constexpr std::uint16_t udpEchoPort = 7;
    static constexpr std::uint16_t tcpChaosPort = 5005;    // the origin's chaos transfers (StreamPorts.hpp)
    static constexpr std::uint16_t vlessTLSPort = 443;     // v2ray, VLESS over TLS under the test CA
    static constexpr std::uint16_t vlessPlainPort = 8080;  // v2ray, VLESS with security none
    static constexpr std::uint16_t httpProxyPort = 3128;   // v2ray, HTTP proxy with an account
    static constexpr std::uint16_t realityPort = 8443;     // the REALITY test server, VLESS with Vision
    static constexpr std::uint16_t hysteriaPort = 443;     // the Hysteria 2 test server (UDP)

    // ---- credentials ----
    static constexpr const char* lineUserId = "5f3c9a10-7b2e-4d61-9c84-2a6e1b0d3f57";
    static constexpr const char* proxyUser = "rig";
    static constexpr const char* proxyPassword = "rig-password";
    static constexpr const char* hysteriaCredential = "rig-hysteria-secret";

    RoadRig(NetnsRun& run, RoadRigOptions options = {});
    ~RoadRig();
    RoadRig(const RoadRig&) = delete;
    RoadRig& operator=(const RoadRig&) = delete;

    // Whether tovek_origin_server was built with the tests.
    static bool originAvailable();

private:
    MacGatewayLayout layout_;

public:
    Namespace& mac;
    Namespace& gw;
    Namespace& web;
    // The control service's namespace (RoadRigOptions::service), none without it.
    Namespace* service = nullptr;

    // ---- files ----
    const std::filesystem::path& folder() const { return folder_; }
    const TestPki& pki() const { return *pki_; }
    // The test CA (PEM), which every TLS server of the rig chains to.
    std::filesystem::path caFile() const { return pki_->ca; }
    std::string caPem() const { return pki_->caPem(); }
    // The hosts file every resolver and line server answers from.
    std::filesystem::path hostsFile() const { return folder_ / "hosts"; }
    std::filesystem::path resolverALog() const { return folder_ / "dnsmasq-a.log"; }
    std::filesystem::path resolverBLog() const { return folder_ / "dnsmasq-b.log"; }
    std::filesystem::path probeResolverLog() const { return folder_ / "dnsmasq-probe.log"; }
    std::filesystem::path v2rayAccessLog() const { return folder_ / "v2ray-access.log"; }
    std::filesystem::path v2rayLog() const { return folder_ / "v2ray.log"; }
    std::filesystem::path realityLog() const { return folder_ / "reality.log"; }
    std::filesystem::path hysteriaLog() const { return folder_ / "hysteria.out"; }  // its output, as start() names it
    std::filesystem::path originLog() const { return folder_ / "origin-requests.log"; }
    std::filesystem::path secondOriginLog() const { return folder_ / "second-origin-requests.log"; }
    std::filesystem::path probeSiteLog() const { return folder_ / "probe-site-requests.log"; }
    // The test installation settings file (root-owned, 0644) naming the rig's resolvers.
    std::filesystem::path settingsFile() const { return folder_ / "installation.json"; }
    static InstallationSettings installationSettings();
    // The same as the file's text, for a sandbox's installation settings (Sandbox::Options::installationSettings).
    static std::string installationSettingsText();
    // The rule bundle (stored bytes) naming the domestic names and ranges as China.
    std::filesystem::path geoBundleFile() const { return folder_ / "geo-bundle.json"; }
    static GeoBundle geoBundle();
    static Bytes geoBundleBytes() { return geoBundle().encoded(); }
    static std::string geoDigest() { return GeoBundle::digest(geoBundleBytes()); }

    // A profile of a line server in "gw" at its IPv4 address (no route mode).
    static TunnelProfile line(std::string protocol, std::uint16_t port, std::map<std::string, std::string> options,
                              std::string credential = lineUserId) {
        TunnelProfile profile;
        profile.peer.protocol = std::move(protocol);
        profile.peer.host = lineAddress;
        profile.peer.port = port;
        profile.peer.credential = std::move(credential);
        profile.peer.options = std::move(options);
        return profile;
    }

    // ---- what the servers saw ----
    static std::string readFile(const std::filesystem::path& path);
    // Every request the origin logged, in order.
    std::vector<OriginRequest> originRequests() const;
    // Every request the second origin logged, in order.
    std::vector<OriginRequest> secondOriginRequests() const;
    // Every request the probe site logged (RoadRigOptions::probeSite), in order.
    std::vector<OriginRequest> probeSiteRequests() const;
    // Query log lines of a resolver that name `name` ("query[A] www.cn.test from 10.2.0.1").
    static std::vector<std::string> queriesFor(const std::filesystem::path& log, const std::string& name);
    // The packets the forward rule of "gw" has dropped so far (leaks from "mac" toward anything not domestic).
    std::uint64_t forwardDrops() const;
    // The DoH endpoint (dnsdist), when started.
    const Dnsdist* doh() const { return doh_.get(); }
    const RealityServer* reality() const { return reality_.get(); }
    std::string processOutput(const std::string& which) const;

    // A TUN `name` in "mac" (10.88.0.1/24, fd00:99::1/64) with the domestic and foreign ranges routed to it, for
    // an engine carrying the rig's road.
    Tun tunInMac(const std::string& name);

    // ---- the rig's CA in this process's trust ----
    // The system's CA file, which OpenSSL (the TCP lines), GnuTLS (QUIC, Hysteria 2) and libcurl read.
    static constexpr const char* systemCAFile = "/etc/ssl/certs/ca-certificates.crt";
    // Takes a mount namespace of the process's own with private mounts, so a bind over systemCAFile stays in this
    // process and the machine's file is left alone. unshare needs a process of one thread: call it from a static
    // initialiser. False when not root or refused.
    static bool privateMountNamespace();
    // Binds a bundle of the system's CAs and the rig's over systemCAFile until the rig ends, so the lines and the
    // probes of this process trust the rig's servers as a user's machine trusts public ones. Needs
    // privateMountNamespace(); HarnessError when the bind fails.
    void trustCAInThisProcess();

    // ---- switches ----
    // Turns the probe resolver (port 53 of the diagnostic resolver addresses) off: its queries are dropped in
    // "web", those dnsdist passes on included; on again restores it. Returns once dnsdist has seen the change too
    // (its health check of the probe resolver, about a second), so DNS over HTTPS of the root NS question fails
    // and answers with the switch. dnsdist's other questions (to B) go on.
    void setProbeResolverUp(bool up);
    // The address of fault relay `relay` (203.0.113.11, .12, ...), on the loopback of "gw".
    static std::string faultRelayAddress(int relay) { return "203.0.113." + std::to_string(11 + relay); }
    // The relay's port in front of line port `port` (v2ray listens on every address of "gw", so the relays take
    // ports of their own).
    static constexpr std::uint16_t faultRelayPort(std::uint16_t port) {
        return static_cast<std::uint16_t>(port + 10000);
    }
    // Sends one mode line ("pass", "drop", "stall", "refuse", "delay MS", "cut") to fault relay `relay`; throws
    // HarnessError unless it answers "ok".
    void setFaultRelay(int relay, const std::string& mode);
    // Whether DNS over HTTPS answers the root NS question (with at least one record), asked from inside "web".
    bool dohAnswersTheRootQuestion() const;

    // ---- the Hysteria 2 server's restarts ----
    // Stops the Hysteria 2 test server (SIGTERM: it sends nothing to its clients, whose connections simply go
    // quiet). Its output so far moves to hysteria.N.out (N = 1, 2, ...) and processOutput("hysteria") is empty
    // until the next start. Idempotent.
    void stopHysteria();
    // Starts the Hysteria 2 test server again (after stopHysteria) with `credential` as the one it accepts, on the
    // same address and with the same options; returns once it listens.
    void startHysteria(const std::string& credential);

    // ---- the second uplink ----
    // Adds the second link to a rig built without it (RoadRigOptions::secondUplink), for fixtures that take the
    // rig's options from elsewhere.
    void addSecondUplink(NetnsRun& run);
    // "mac"'s end of the second link (RoadRigOptions::secondUplink) and "gw"'s, the next hop there.
    static constexpr const char* secondUplinkAddress = "10.3.0.2";
    static constexpr const char* secondUplinkAddressIPv6 = "fd00:3::2";
    static constexpr const char* secondUplinkGateway = "10.3.0.1";
    static constexpr const char* secondUplinkGatewayIPv6 = "fd00:3::1";
    // Moves the default routes of "mac" (both families) from eth0 to eth1; with firstDown, eth0 goes down as
    // well (its routes with it), as when a cable is pulled. Requires the second uplink.
    void useSecondUplink(bool firstDown = false);
    // Back as built: eth0 up with the default routes of both families, none on eth1.
    void useFirstUplink();
    // The remote addresses of the TCP connections "gw" holds established on `localAddress` (any port), read with
    // ss: who a line server (or a relay in front of one) sees as its client. An IPv4 client of a dual-stack
    // listener is given as IPv4.
    std::vector<std::string> tcpClientsOf(const std::string& localAddress) const;

    // ---- a small DNS client ----
    // The addresses answering an A (or, with ipv6, AAAA) question for `name`, asked over UDP from inside `from`
    // to `server` port 53; nullopt when no answer came within the timeout.
    static std::optional<std::vector<std::string>> ask(const Namespace& from, const std::string& server,
                                                       const std::string& name, bool ipv6 = false,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // The answer's record count to the root NS question, as the line probes ask it; nullopt without an answer.
    static std::optional<int> askRootNS(const Namespace& from, const std::string& server,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // ---- the control service (RoadRigOptions::service) ----
    // A public range of no other use here: the core's tunnel takes 198.18.0.0/15 for its own addresses and split
    // DNS, so a service there is unreachable (and shadowed by the tunnel's peer) while a tunnel is up.
    static constexpr const char* serviceRange = "192.88.99.0/24";
    static constexpr const char* serviceAddress = "192.88.99.10";
    static constexpr const char* serviceGateway = "192.88.99.1";  // "gw"'s end of the link
    static constexpr const char* serviceEmail = "user@rig.test";
    static constexpr const char* servicePassword = "rig-account-password";
    // The temporary exits' gateway name ("temporaryGatewayHost" of the installation settings): lineAddress, where
    // v2ray's HTTP inbound listens on httpProxyPort.
    static constexpr const char* temporaryGatewayName = "gateway.rig.test";
    // The names the service answers for: the built-in seed hosts and the contract hosts of yesterday, today and
    // tomorrow.
    static std::vector<std::string> serviceNames();
    // The account's catalogue: the rig's lines (VLESS over TLS, REALITY, Hysteria 2) as line objects, JSON text;
    // needs the REALITY server for its key.
    std::string serviceCatalogue() const;
    // The rule files the service serves, which extract to geoBundle()'s names and prefixes.
    static Bytes geositeFile();
    static Bytes geoipFile();
    std::filesystem::path serviceLog() const { return folder_ / "service-requests.jsonl"; }
    std::filesystem::path serviceControl() const { return folder_ / "service.control"; }
    // Every request the service logged, in order.
    std::vector<ServiceRequest> serviceRequests() const;
    // One control line to the service ("expire", "sign-out refuse", "catalogue JSON"); HarnessError unless "ok".
    void setServiceRow(const std::string& command);

private:
    void startService(NetnsRun& run);
    struct Process;
    Process& start(Namespace& ns, const std::string& name, std::vector<std::string> argv);
    void startResolvers();
    void startLines();
    void startOrigin();
    void startSecondOrigin();
    // Waits for an origin server's "ready"; HarnessError when it exits or says nothing within 10 s.
    static void awaitOrigin(Process& process);
    static std::vector<OriginRequest> requestsIn(const std::filesystem::path& log);
    void startFaultRelays();
    void startProbeSite();
    // What the REALITY and Hysteria 2 test servers may reach and resolve (--allow, --hosts), and the
    // outputs stopHysteria moved aside.
    std::vector<std::string> linePolicy() const;
    int hysteriaRestarts_ = 0;

    RoadRigOptions options_;
    std::filesystem::path folder_;
    std::unique_ptr<TestPki> pki_;
    std::vector<std::unique_ptr<Process>> processes_;
    std::unique_ptr<Dnsdist> doh_;
    std::unique_ptr<RealityServer> reality_;
    bool secondUplink_ = false;
    bool caBound_ = false;
};

}  // namespace tovek::netns
