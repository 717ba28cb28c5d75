#pragma once

// Debian's v2ray as a test peer, and the loopback servers the tests put behind it.
//
//     auto program = tovek::netns::findV2Ray();
//     if (!program) TOVEK_INTEGRATION_SKIP(tovek::netns::v2rayMissing());
//     tovek::netns::TCPEcho echo;
//     tovek::netns::V2RayPeer peer(*program, [](std::uint16_t port) {
//         return tovek::netns::v2ray::loopbackOnly(tovek::netns::v2ray::vlessInbound(port, id));
//     });
//     ... connect to 127.0.0.1:peer.port() ...
//
// The peer writes its configuration to a scratch directory of its own, listens on a loopback port picked for it,
// and is stopped (its whole process group) when it goes out of scope. Nothing here reaches beyond loopback, except
// a configuration of reachOnly, which the road rig runs inside its namespaces.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::netns {

// ---- loopback sockets ----

// An owned socket descriptor, closed with the object.
class Socket {
public:
    explicit Socket(int fd = -1) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system chose, given in `port`.
Socket bindLoopback(int type, std::uint16_t& port);

// A TCP port of 127.0.0.1 that nothing listens on right now.
std::uint16_t freeLoopbackPort();

// A TCP connection to 127.0.0.1:port (with TCP_NODELAY), or nothing when it is refused.
std::optional<Socket> connectLoopback(std::uint16_t port);

// Sends all of `bytes`; throws std::runtime_error when the connection fails.
void sendAll(int fd, ByteView bytes);

// A TCP echo server on 127.0.0.1: each connection gets `greeting` first (when there is one), then back what it
// sends, and a FIN for its FIN.
class TCPEcho {
public:
    explicit TCPEcho(std::string greeting = {});
    ~TCPEcho();
    TCPEcho(const TCPEcho&) = delete;
    TCPEcho& operator=(const TCPEcho&) = delete;
    std::uint16_t port() const noexcept { return port_; }

private:
    void serve();
    void echo(int fd);

    std::string greeting_;
    std::uint16_t port_ = 0;
    Socket listener_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// ---- v2ray ----

// The v2ray program: $TOVEK_V2RAY when set, otherwise v2ray on PATH; nothing when it is not executable.
std::optional<std::string> findV2Ray();

// Why findV2Ray() found nothing, for a skip message.
std::string v2rayMissing();

namespace v2ray {

struct Account {
    std::string user;
    std::string password;
};

// A JSON string literal of `text`.
std::string jsonString(std::string_view text);

// Inbounds on 127.0.0.1 (JSON objects for Config::inbounds).
// Plain TCP, no TLS, no flow; on `listen` (an address inside a test namespace) instead of 127.0.0.1 when given.
std::string vlessInbound(std::uint16_t port, const std::string& clientId, const std::string& listen = "127.0.0.1");
// VLESS over TLS 1.3 with the certificate and key files given (PEM), no flow.
std::string vlessTLSInbound(std::uint16_t port, const std::string& clientId, const std::string& listen,
                            const std::string& certificateFile, const std::string& keyFile);
// TLS 1.3 ended with the certificate and key files given (PEM), the plain bytes forwarded to 127.0.0.1:destination:
// a TLS server in front of a TCP one.
std::string tlsForwardInbound(std::uint16_t port, std::uint16_t destination, const std::string& certificateFile,
                              const std::string& keyFile);
// An HTTP proxy inbound; with accounts it wants basic authentication; timeoutSeconds 0 keeps v2ray's default.
std::string httpInbound(std::uint16_t port, const std::vector<Account>& accounts = {}, int timeoutSeconds = 0,
                        const std::string& listen = "127.0.0.1");

// Outbounds (JSON objects for Config::outbounds). A redirect ("127.0.0.1:port") sends every connection there.
std::string blackholeOutbound(const std::string& tag);
// domainStrategy "UseIP" resolves a name with the configuration's own dns servers instead of the system's.
std::string freedomOutbound(const std::string& tag, const std::string& redirect = {},
                            const std::string& domainStrategy = "AsIs");

// A routing rule matching `field` ("ip" or "domain") against `values`, to the outbound tagged `outboundTag`.
std::string rule(const std::string& field, const std::vector<std::string>& values, const std::string& outboundTag);

// A whole configuration: log level "warning", routing with domainStrategy "AsIs" unless told (names are routed as
// asked, not resolved). The first outbound takes what no rule matches. With an access log, every connection is
// a line of that file ("from 10.1.0.2:40312 accepted tcp:198.51.100.80:80 [vless-tls >> reach]"); with dns
// servers, v2ray's own resolver asks those and nobody else.
struct Config {
    std::vector<std::string> inbounds;
    std::vector<std::string> outbounds;
    std::vector<std::string> rules;
    std::string accessLog;
    std::vector<std::string> dnsServers;
    std::string routingStrategy = "AsIs";
    std::string json() const;
};

// `inbound` whose only way out is a freedom outbound ("loopback") that routing limits to 127.0.0.0/8, ::1 and the
// name "localhost"; everything else goes to a blackhole ("refuse").
Config loopbackOnly(std::string inbound);

// `inbounds` whose only way out is a freedom outbound ("reach") that routing limits to `ranges` (CIDRs); names are
// resolved by `resolver` alone, before routing and again by the outbound; everything else goes to a blackhole
// ("refuse").
Config reachOnly(std::vector<std::string> inbounds, const std::vector<std::string>& ranges,
                 const std::string& resolver);

}  // namespace v2ray

// A running v2ray. The constructor picks a free loopback port, writes config(port) to a scratch directory, starts
// v2ray (with V2RAY_LOCATION_ASSET set to `assets` when given) and returns once the port accepts connections. It
// throws HarnessError, with v2ray's output, when v2ray exits first or does not listen within `readyWithin`; a port
// that was taken meanwhile is retried with another one. The destructor stops it and removes the directory.
class V2RayPeer {
public:
    using ConfigFor = std::function<v2ray::Config(std::uint16_t port)>;
    struct Options {
        std::filesystem::path assets;
        std::chrono::milliseconds readyWithin{10'000};
    };

    V2RayPeer(const std::string& program, const ConfigFor& config, const Options& options);
    V2RayPeer(const std::string& program, const ConfigFor& config) : V2RayPeer(program, config, Options{}) {}
    ~V2RayPeer();
    V2RayPeer(const V2RayPeer&) = delete;
    V2RayPeer& operator=(const V2RayPeer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    pid_t pid() const noexcept { return pid_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }
    // What v2ray printed so far (stdout and stderr), for failure messages.
    std::string log() const;

private:
    // Starts one attempt on a new port; true once it listens, false when the port was taken before v2ray bound it.
    bool start(const std::string& program, const ConfigFor& config, const Options& options);
    void stop();

    std::filesystem::path directory_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// What v2ray's configuration check (-test) made of a configuration.
struct V2RayCheck {
    bool accepted = false;
    std::string output;
};

// Runs v2ray's configuration check of `config` (loading rule files from `assets` when given).
V2RayCheck checkV2RayConfig(const std::string& program, const v2ray::Config& config,
                            const std::filesystem::path& assets = {});

}  // namespace tovek::netns
