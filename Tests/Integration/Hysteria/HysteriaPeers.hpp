#pragma once

// Loopback peers for the Hysteria 2 session's tests: the Hysteria test server as a child process with
// a throw-away self-signed certificate, and TCP and UDP echoes it relays to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::hytest {

inline constexpr const char* serverName = "hysteria.test";
inline constexpr const char* credential = "session-test-credential-51c9";

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A socket bound to a free loopback port; listening for TCP. Closed with the object.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
            throw netns::HarnessError("loopback socket");
        }
        port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(fd); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd;
    std::uint16_t port = 0;
};

// Echoes what arrives on the socket back to its sender until stopped: every TCP connection in a
// thread of its own, or every UDP datagram. Polls in 100 ms slices so that it stops promptly.
class Echo {
public:
    explicit Echo(int type) : socket_(type), type_(type), thread_([this] { run(); }) {}
    ~Echo() {
        stop_ = true;
        thread_.join();
        for (auto& worker : workers_)
            worker.join();
    }
    std::uint16_t port() const { return socket_.port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port); }

private:
    bool readable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 100) > 0;
    }
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            if (!readable(socket_.fd)) continue;
            if (type_ == SOCK_DGRAM) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = ::recvfrom(socket_.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                       &length);
                if (n >= 0) ::sendto(socket_.fd, buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&from), length);
                continue;
            }
            int client = ::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            workers_.emplace_back([this, client] {
                std::vector<std::uint8_t> chunk(65536);
                while (!stop_) {
                    if (!readable(client)) continue;
                    ssize_t n = ::recv(client, chunk.data(), chunk.size(), 0);
                    if (n <= 0) break;
                    for (ssize_t sent = 0; sent < n;) {
                        ssize_t m = ::send(client, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
                        if (m <= 0) break;
                        sent += m;
                    }
                }
                ::close(client);
            });
        }
    }

    LoopbackSocket socket_;
    int type_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// The Hysteria test server with a fresh self-signed certificate for serverName and 127.0.0.1.
class HysteriaServer {
public:
    static std::string path() { return TOVEK_HYSTERIA_SERVER_PATH; }
    static bool available() { return ::access(path().c_str(), X_OK) == 0; }

    explicit HysteriaServer(std::vector<std::string> extra = {}) {
        char pattern[] = "/tmp/tovek-hysession-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        netns::runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", (directory_ / "key.pem").string(), "-out",
                           (directory_ / "cert.pem").string(), "-days", "2", "-subj", std::string("/CN=") + serverName,
                           "-addext", std::string("subjectAltName=DNS:") + serverName + ",IP:127.0.0.1"});
        std::vector<std::string> argv = {path(),
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         (directory_ / "cert.pem").string(),
                                         "--key",
                                         (directory_ / "key.pem").string(),
                                         "--auth",
                                         credential};
        argv.insert(argv.end(), extra.begin(), extra.end());
        netns::ExecSpec spec;
        spec.argv = argv;
        spec.stdoutFd = ::open((directory_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        spec.stderrFd = ::open((directory_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = netns::startProcess(spec);
        ::close(spec.stdoutFd);
        ::close(spec.stderrFd);
        const std::string prefix = "LISTENING 127.0.0.1:";
        for (int attempt = 0; attempt < 500 && port == 0; ++attempt) {
            std::string out = fileText(directory_ / "out.txt");
            if (out.starts_with(prefix) && out.find('\n') != std::string::npos) {
                port = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (port == 0) throw netns::HarnessError("the Hysteria test server announced no port: " + log());
    }
    ~HysteriaServer() {
        netns::stopProcessGroup(pid_, std::chrono::milliseconds(2000));
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    HysteriaServer(const HysteriaServer&) = delete;
    HysteriaServer& operator=(const HysteriaServer&) = delete;

    Bytes certificate() const { return toBytes(fileText(directory_ / "cert.pem")); }
    std::string log() const { return fileText(directory_ / "err.txt"); }

    std::uint16_t port = 0;

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
};

}  // namespace tovek::hytest
