/*
 * Runs a real v2ray for tests and gives them loopback sockets and an echo server to talk through
 * it. Configurations are put together from JSON fragments: inbounds, outbounds and rules are
 * strings that Config::json joins into one document. V2RayPeer picks a free port, asks the
 * caller's function for the configuration on that port, starts v2ray in a scratch directory and
 * waits until the kernel shows the port listening. Because the port is free only at the moment it
 * is picked, a start that finds it taken is repeated with another one. checkV2RayConfig has v2ray
 * test a configuration without serving it.
 */
#include "Harness/V2Ray.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Harness/Command.hpp"

namespace tovek::netns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : separator) + items[i];
    return out;
}

std::string quotedList(const std::vector<std::string>& values) {
    std::vector<std::string> items;
    for (const auto& value : values)
        items.push_back(v2ray::jsonString(value));
    return "[" + joined(items, ", ") + "]";
}

fs::path scratchDirectory() {
    char pattern[] = "/tmp/tovek-v2ray-XXXXXX";
    // mkdtemp writes the chosen name into the array, which is why the pattern is a local array and
    // not a literal, and creates the directory with mode 0700.
    if (::mkdtemp(pattern) == nullptr) throw HarnessError(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

// The command line that runs v2ray with `arguments`, through env when the rule files have a place of their own.
std::vector<std::string> commandLine(const std::string& program, const fs::path& assets,
                                     std::vector<std::string> arguments) {
    std::vector<std::string> argv;
    // env sets the variable for v2ray alone, so the test process's own environment stays
    // unchanged. With an empty `assets` the program is run directly.
    if (!assets.empty()) argv = {"env", "V2RAY_LOCATION_ASSET=" + assets.string()};
    argv.push_back(program);
    for (auto& argument : arguments)
        argv.push_back(std::move(argument));
    return argv;
}

}  // namespace

// ---- loopback sockets ----

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // The descriptor held before moves into `other` and is closed when that object is destroyed,
    // not here. Self-assignment leaves the descriptor as it was.
    std::swap(fd_, other.fd_);
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket bindLoopback(int type, std::uint16_t& port) {
    Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was. The
    // port stays reserved for as long as the returned socket is open.
    sockaddr_in address = loopback(0);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return socket;
}

std::uint16_t freeLoopbackPort() {
    std::uint16_t port = 0;
    // The returned socket is a temporary, closed at the end of this statement, so the number is
    // free again for the program that will listen on it. Another process may take it in between,
    // so a caller must be ready for a bind that fails.
    bindLoopback(SOCK_STREAM, port);
    return port;
}

std::optional<Socket> connectLoopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    // Any failure gives nullopt, a refused connection as well as a socket that could not be made,
    // so a caller can treat it as nobody answering.
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    // With Nagle's algorithm off, small writes leave at once instead of waiting for earlier data
    // to be acknowledged.
    int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

namespace {

// Whether a TCP socket of the calling thread's network namespace (a test may have entered one on this thread
// only) listens on `port`, over IPv4 or IPv6, any address. Read from the kernel's table rather than found by
// connecting: a connection is something an inbound acts on (a forwarding one dials its destination), so a test
// would see it.
bool listensOn(std::uint16_t port) {
    // The thread-self path matters: /proc/net follows the process's main thread, which may be in
    // another network namespace than the caller.
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream rows(table);
        std::string line;
        std::getline(rows, line);  // the heading
        while (std::getline(rows, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // State 0A is a listening socket, and the port is the hexadecimal part after the last
            // colon: "0100007F:1F90" is port 8080. The address part is ignored, so a listener on
            // any address counts.
            if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

}  // namespace

void sendAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the whole test process.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        // send may take fewer bytes than offered, so the view moves past what was sent and the
        // loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

// Binding the listener fills in port_, and the thread starts after listen has succeeded, so a
// client can connect as soon as the constructor returns.
TCPEcho::TCPEcho(std::string greeting) : greeting_(std::move(greeting)), listener_(bindLoopback(SOCK_STREAM, port_)) {
    if (::listen(listener_.fd(), 64) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

TCPEcho::~TCPEcho() {
    stop_ = true;
    // The accepting thread is joined before the workers because it appends to workers_; once it
    // has ended, the list can be walked without a lock.
    thread_.join();
    for (auto& worker : workers_)
        worker.join();
}

void TCPEcho::serve() {
    while (!stop_) {
        pollfd entry{listener_.fd(), POLLIN, 0};
        // The 50 ms limit bounds how long stop_ goes unnoticed when no client comes; a blocking
        // accept would hold up the destructor's join.
        if (::poll(&entry, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) workers_.emplace_back([this, fd] { echo(fd); });
    }
}

void TCPEcho::echo(int fd) {
    // From here the connection owns the descriptor, so it is closed on each way out, after the
    // shutdown below has told the client that no more data follows.
    Socket connection(fd);
    try {
        if (!greeting_.empty()) sendAll(fd, asBytes(greeting_));
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            // As in serve, the wait is short so that an idle client cannot keep the destructor
            // from joining this worker.
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            // Zero means the client has finished sending and a negative result is an error; both
            // end the echo.
            if (got <= 0) break;
            sendAll(fd, ByteView(buffer.data(), static_cast<std::size_t>(got)));
        }
    } catch (const std::exception&) {
        // The client went away mid-write; its connection simply ends.
    }
    ::shutdown(fd, SHUT_WR);
}

// ---- v2ray ----

std::optional<std::string> findV2Ray() {
    // TOVEK_V2RAY takes precedence over the search: when it names something that cannot be
    // executed the result is nullopt, with no fallback to an installed v2ray, so a mistaken
    // setting does not go unnoticed.
    if (const char* path = std::getenv("TOVEK_V2RAY")) {
        if (::access(path, X_OK) == 0) return std::string(path);
        return std::nullopt;
    }
    try {
        return findExecutable("v2ray");
    } catch (const HarnessError&) {
        return std::nullopt;
    }
}

std::string v2rayMissing() {
    // Meant for use after findV2Ray returned nullopt: it checks nothing itself and, when the
    // variable is set, takes its path to be the cause.
    if (const char* path = std::getenv("TOVEK_V2RAY")) return std::string("v2ray is not executable at ") + path;
    return "v2ray is not installed (scripts/install-deps installs it), nor named by TOVEK_V2RAY";
}

namespace v2ray {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string vlessInbound(std::uint16_t port, const std::string& clientId, const std::string& listen) {
    return R"({"listen": )" + jsonString(listen) + R"(, "port": )" + std::to_string(port) +
           R"(, "protocol": "vless", "settings": {"clients": [{"id": )" + jsonString(clientId) +
           R"(}], "decryption": "none"}, "streamSettings": {"network": "tcp", "security": "none"}})";
}

std::string vlessTLSInbound(std::uint16_t port, const std::string& clientId, const std::string& listen,
                            const std::string& certificateFile, const std::string& keyFile) {
    // Differs from vlessInbound in the stream settings: TLS 1.3 is the lowest version accepted,
    // and v2ray reads certificate and key from the given paths, which must therefore be readable
    // to it.
    return R"({"listen": )" + jsonString(listen) + R"(, "port": )" + std::to_string(port) +
           R"(, "protocol": "vless", "settings": {"clients": [{"id": )" + jsonString(clientId) +
           R"(}], "decryption": "none"}, "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": )" +
           R"({"minVersion": "1.3", "certificates": [{"certificateFile": )" + jsonString(certificateFile) +
           R"(, "keyFile": )" + jsonString(keyFile) + "}]}}}";
}

std::string tlsForwardInbound(std::uint16_t port, std::uint16_t destination, const std::string& certificateFile,
                              const std::string& keyFile) {
    return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
           std::to_string(destination) + R"(, "network": "tcp"}, "streamSettings": {"network": "tcp", "security": )" +
           R"("tls", "tlsSettings": {"minVersion": "1.3", "certificates": [{"certificateFile": )" +
           jsonString(certificateFile) + R"(, "keyFile": )" + jsonString(keyFile) + "}]}}}";
}

std::string httpInbound(std::uint16_t port, const std::vector<Account>& accounts, int timeoutSeconds,
                        const std::string& listen) {
    // Optional settings are collected first and then joined, so leaving one out leaves no stray
    // comma. Without accounts and with a timeout of 0 the object is an empty {}, which means no
    // authentication and v2ray's own timeout.
    std::vector<std::string> settings;
    if (!accounts.empty()) {
        std::vector<std::string> entries;
        for (const auto& account : accounts) {
            entries.push_back(R"({"user": )" + jsonString(account.user) + R"(, "pass": )" +
                              jsonString(account.password) + "}");
        }
        settings.push_back(R"("accounts": [)" + joined(entries, ", ") + "]");
    }
    if (timeoutSeconds > 0) settings.push_back(R"("timeout": )" + std::to_string(timeoutSeconds));
    return R"({"listen": )" + jsonString(listen) + R"(, "port": )" + std::to_string(port) +
           R"(, "protocol": "http", "settings": {)" + joined(settings, ", ") + "}}";
}

std::string blackholeOutbound(const std::string& tag) {
    return R"({"tag": )" + jsonString(tag) + R"(, "protocol": "blackhole"})";
}

std::string freedomOutbound(const std::string& tag, const std::string& redirect, const std::string& domainStrategy) {
    std::string settings = R"("domainStrategy": )" + jsonString(domainStrategy);
    // With a redirect, v2ray connects there whatever destination the client asked for; when empty,
    // the key is left out and the requested destination is used.
    if (!redirect.empty()) settings += R"(, "redirect": )" + jsonString(redirect);
    return R"({"tag": )" + jsonString(tag) + R"(, "protocol": "freedom", "settings": {)" + settings + "}}";
}

std::string rule(const std::string& field, const std::vector<std::string>& values, const std::string& outboundTag) {
    // `field` names the condition, "ip" or "domain" for example, and one matching value is enough
    // for the rule to apply.
    return R"({"type": "field", )" + jsonString(field) + ": " + quotedList(values) + R"(, "outboundTag": )" +
           jsonString(outboundTag) + "}";
}

std::string Config::json() const {
    std::string log = R"({"loglevel": "warning")";
    if (!accessLog.empty()) log += R"(, "access": )" + jsonString(accessLog);
    std::string dns;
    // The block carries its own trailing comma, so without servers it vanishes whole and the
    // document stays valid JSON.
    if (!dnsServers.empty()) dns = "  \"dns\": {\"servers\": " + quotedList(dnsServers) + "},\n";
    return "{\n  \"log\": " + log + "},\n" + dns + "  \"inbounds\": [\n    " + joined(inbounds, ",\n    ") +
           "],\n  \"outbounds\": [\n    " + joined(outbounds, ",\n    ") +
           "],\n  \"routing\": {\"domainStrategy\": " + jsonString(routingStrategy) + ", \"rules\": [\n    " +
           joined(rules, ",\n    ") + "]}\n}\n";
}

Config loopbackOnly(std::string inbound) {
    Config config;
    config.inbounds.push_back(std::move(inbound));
    // The order counts: v2ray sends what matches no rule to the first outbound, so the blackhole
    // must come first for everything but loopback to be refused.
    config.outbounds = {blackholeOutbound("refuse"), freedomOutbound("loopback")};
    // An IP rule does not by itself match a destination given by name, so localhost has a rule of
    // its own; "full:" restricts it to that exact name.
    config.rules = {rule("ip", {"127.0.0.0/8", "::1/128"}, "loopback"), rule("domain", {"full:localhost"}, "loopback")};
    return config;
}

Config reachOnly(std::vector<std::string> inbounds, const std::vector<std::string>& ranges,
                 const std::string& resolver) {
    Config config;
    config.inbounds = std::move(inbounds);
    // Again the blackhole is first, as the default for unmatched traffic. UseIP makes the outbound
    // resolve names with v2ray's DNS, here `resolver`, instead of the system's.
    config.outbounds = {blackholeOutbound("refuse"), freedomOutbound("reach", {}, "UseIP")};
    config.rules = {rule("ip", ranges, "reach")};
    config.dnsServers = {resolver};
    // A name matches no IP rule directly. With this strategy v2ray resolves it after the first
    // pass fails and tries the rules again with the addresses, so a name pointing into `ranges`
    // gets through and one pointing elsewhere is refused.
    config.routingStrategy = "IPIfNonMatch";
    return config;
}

}  // namespace v2ray

V2RayPeer::V2RayPeer(const std::string& program, const ConfigFor& config, const Options& options)
    : directory_(scratchDirectory()) {
    try {
        // start returns false only for a port already taken, and each attempt picks a new one.
        // Attempts 0, 1 and 2 are made; the third failure throws with the log.
        for (int attempt = 0; !start(program, config, options); ++attempt) {
            if (attempt == 2) throw HarnessError("v2ray found its port taken three times:\n" + log());
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the process and the directory are
        // cleaned up here. The log must already be in the exception's text, as it goes with the
        // directory.
        stop();
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        throw;
    }
}

V2RayPeer::~V2RayPeer() {
    stop();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string V2RayPeer::log() const { return readTextFile(directory_ / "v2ray.log"); }

void V2RayPeer::stop() {
    // The whole process group is stopped. Resetting pid_ makes a second call do nothing, as does a
    // call when no process was started.
    if (pid_ > 0) stopProcessGroup(pid_, 2s);
    pid_ = -1;
}

bool V2RayPeer::start(const std::string& program, const ConfigFor& config, const Options& options) {
    port_ = freeLoopbackPort();
    const fs::path configFile = directory_ / "config.json";
    // The configuration is built anew for each attempt because it contains the port. The temporary
    // stream is closed here, so v2ray finds a complete file.
    std::ofstream(configFile) << config(port_).json();
    // Truncating matters on a retry: "address already in use" left from the previous attempt would
    // otherwise be taken for the result of this one.
    int log = ::open((directory_ / "v2ray.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw HarnessError(std::string("v2ray.log: ") + std::strerror(errno));
    ExecSpec spec;
    spec.argv = commandLine(program, options.assets, {"-config", configFile.string()});
    spec.stdoutFd = log;
    spec.stderrFd = log;
    try {
        // The child has its own copies of the log descriptor, so this process closes its copy
        // whether the start succeeds or throws.
        pid_ = startProcess(spec);
    } catch (...) {
        ::close(log);
        throw;
    }
    ::close(log);

    const auto deadline = Clock::now() + options.readyWithin;
    while (!listensOn(port_)) {
        // A zero timeout only looks whether v2ray has ended, so an early exit is reported at once
        // instead of after the full readyWithin.
        if (auto status = waitFor(pid_, 0ms)) {
            // The process has been waited for and its id may be reused, so stop must not signal it
            // any more.
            pid_ = -1;
            std::string output = this->log();
            if (output.find("address already in use") != std::string::npos) return false;
            throw HarnessError("v2ray exited (wait status " + std::to_string(*status) + ") before listening on " +
                               std::to_string(port_) + ":\n" + output);
        }
        if (Clock::now() >= deadline) {
            // v2ray is still running here and pid_ is still set; the constructor's handler stops
            // it.
            throw HarnessError("v2ray did not listen on " + std::to_string(port_) + " within " +
                               std::to_string(options.readyWithin.count()) + " ms:\n" + this->log());
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

V2RayCheck checkV2RayConfig(const std::string& program, const v2ray::Config& config, const fs::path& assets) {
    const fs::path directory = scratchDirectory();
    std::ofstream(directory / "config.json") << config.json();
    CommandOptions options;
    options.timeout = 30s;
    CommandResult result;
    // The directory is removed on both ways out: runCommand may throw, and then the exception goes
    // on after the removal.
    try {
        result = runCommand(commandLine(program, assets, {"-test", "-config", (directory / "config.json").string()}),
                            options);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    // A rejected configuration is a normal result and not an exception. Both streams are returned,
    // stdout first, so the reason is found whichever one v2ray used.
    return {result.ok(), result.out + result.err};
}

}  // namespace tovek::netns
