/*
 * Runs a small loopback gateway: one thread accepts connections and gives each a worker thread,
 * which stores the request head it read and then sends a fixed answer or stalls. The accept loop
 * and the workers share a stop flag, and a mutex guards the stored heads so they can be copied out
 * while workers still run. The rest issues the loopback certificate and probes ports.
 */
#include "GatewayPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovek::gatewaytest {
namespace {

namespace fs = std::filesystem;

int listenOnLoopback(bool ipv6, std::uint16_t& port) {
    return testpeers::listenOn(ipv6 ? "::1" : "127.0.0.1", 0, port);
}

using testpeers::acceptSlice;
using testpeers::stallUntil;

std::string reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

}  // namespace

TestCA::TestCA(const fs::path& directory)
    : authority("Tovek gateway test CA"),
      identity(authority.issue({"127.0.0.1", "::1"})),
      caFile(directory / "ca.pem") {
    authority.writeCertificate(caFile);
}

ScriptedGateway::ScriptedGateway(unsigned status, bool ipv6) : status_(status) {
    // Listening begins before the thread starts, so port_ is already set when the constructor
    // returns.
    listener_ = listenOnLoopback(ipv6, port_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedGateway::~ScriptedGateway() {
    stop_ = true;
    // The accept thread is joined first because it alone appends to workers_; after that the
    // vector can be walked without a lock.
    thread_.join();
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::vector<std::string> ScriptedGateway::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void ScriptedGateway::serve() {
    while (!stop_) {
        int fd = acceptSlice(listener_);
        if (fd < 0) continue;
        ++connections_;
        workers_.emplace_back([this, fd] {
            std::string head;
            char chunk[1024];
            // The size is checked before each read, so a head with no blank line stops growing at
            // 66559 bytes at most (65535 + 1024).
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                head.append(chunk, static_cast<std::size_t>(got));
            }
            {
                // Stored before the answer is sent, so a client that has its reply finds its head
                // in heads().
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            if (status_ == 0) {
                stallUntil(stop_, fd);
            } else {
                std::string reply = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) + "\r\n";
                if (status_ == 407) reply += "Proxy-Authenticate: Basic realm=\"gateway\"\r\n";
                reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
}

std::uint16_t closedPort() {
    std::uint16_t port = 0;
    ::close(listenOnLoopback(false, port));
    return port;
}

bool hasIPv6Loopback() {
    try {
        std::uint16_t port = 0;
        ::close(listenOnLoopback(true, port));
        return true;
    } catch (const std::exception&) {
        // A failed listen arrives as an exception, which here just means no.
        return false;
    }
}

}  // namespace tovek::gatewaytest
