#include "BenchPeers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "Harness/Command.hpp"

namespace tovek::hybench {

namespace {

bool readable(int fd, int milliseconds = 100) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TempDirectory::TempDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& stdoutFile,
                           const std::filesystem::path& stderrFile)
    : name_(argv.empty() ? std::string() : argv.front()) {
    netns::ExecSpec spec;
    spec.argv = std::move(argv);
    spec.stdoutFd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spec.stderrFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    try {
        pid_ = netns::startProcess(spec);
    } catch (...) {
        ::close(spec.stdoutFd);
        ::close(spec.stderrFd);
        throw;
    }
    ::close(spec.stdoutFd);
    ::close(spec.stderrFd);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) netns::stopProcessGroup(pid_, std::chrono::milliseconds(2000));
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    auto status = netns::waitFor(pid_, limit);
    if (!status) {
        netns::stopProcessGroup(pid_, std::chrono::milliseconds(500));
        pid_ = -1;
        throw std::runtime_error(name_ + " did not finish within " + std::to_string(limit.count()) + " ms");
    }
    pid_ = -1;
    if (!WIFEXITED(*status)) throw std::runtime_error(name_ + " ended by signal " + std::to_string(WTERMSIG(*status)));
    return WEXITSTATUS(*status);
}

void makeCertificate(const std::filesystem::path& directory, const std::string& serverName) {
    netns::runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", (directory / "key.pem").string(), "-out", (directory / "cert.pem").string(), "-days",
                       "2", "-subj", "/CN=" + serverName, "-addext",
                       "subjectAltName=DNS:" + serverName + ",IP:127.0.0.1"});
}

std::uint16_t freeUDPPort() { return hytest::LoopbackSocket(SOCK_DGRAM).port; }

bool udpPortBound(std::uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    std::istringstream table(fileText("/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        auto local = line.find(':');  // "  sl: local_address rem_address ..."
        if (local == std::string::npos) continue;
        std::istringstream fields(line.substr(local + 1));
        std::string address;
        fields >> address;
        if ((address + " ").find(wanted) != std::string::npos) return true;
    }
    return false;
}

TCPTarget::TCPTarget() : socket_(SOCK_STREAM), thread_([this] { run(); }) {}

TCPTarget::~TCPTarget() {
    stop_ = true;
    thread_.join();
    for (auto& worker : workers_)
        worker.join();
}

void TCPTarget::run() {
    while (!stop_) {
        if (!readable(socket_.fd)) continue;
        int client = ::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void TCPTarget::serve(int client) {
    std::uint8_t request[requestSize];
    std::size_t have = 0;
    while (!stop_ && have < requestSize) {
        if (!readable(client)) continue;
        ssize_t n = ::recv(client, request + have, requestSize - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have == requestSize) {
        std::uint64_t size = 0;
        for (std::size_t i = 1; i < requestSize; ++i)
            size = (size << 8) | request[i];
        std::vector<std::uint8_t> buffer(256 * 1024);
        if (request[0] == 'D') {
            for (std::size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
            for (std::uint64_t left = size; left > 0 && !stop_;) {
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                if (!sendAll(client, buffer.data(), n)) break;
                left -= n;
            }
            ::shutdown(client, SHUT_WR);
            while (!stop_) {  // until the other side closes
                if (!readable(client)) continue;
                if (::recv(client, buffer.data(), buffer.size(), 0) <= 0) break;
            }
        } else if (request[0] == 'U') {
            std::uint64_t got = 0;
            while (!stop_ && got < size) {
                if (!readable(client)) continue;
                ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            const std::uint8_t done = 'K';
            if (got >= size) sendAll(client, &done, 1);
        }
    }
    ::close(client);
}

UDPEcho::UDPEcho() : socket_(SOCK_DGRAM) {
    int buffer = 8 << 20;
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    thread_ = std::thread([this] { run(); });
}

UDPEcho::~UDPEcho() {
    stop_ = true;
    thread_.join();
}

void UDPEcho::run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
        if (!readable(socket_.fd)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        auto* peer = reinterpret_cast<sockaddr*>(&from);
        ssize_t n = ::recvfrom(socket_.fd, buffer.data(), buffer.size(), 0, peer, &length);
        if (n < 0) continue;
        ++received_;
        if (::sendto(socket_.fd, buffer.data(), static_cast<std::size_t>(n), 0, peer, length) == n) {
            ++echoed_;
        }
    }
}

}  // namespace tovek::hybench
