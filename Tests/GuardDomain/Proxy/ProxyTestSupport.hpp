#pragma once

// Shared pieces of the proxy stream tests: a scripted stream that plays a gateway read by read,
// loopback sockets for a gateway played by the test, and error expectations.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::proxytest {

inline TunnelProfile::Peer gatewayPeer(std::string user = "alice", std::string password = "s3:cret") {
    TunnelProfile::Peer peer;
    peer.protocol = "http-connect";
    peer.host = "127.0.0.1";
    peer.port = 8080;
    peer.credential = std::move(password);
    peer.options["username"] = std::move(user);
    return peer;
}

// What an operation threw, as text a test can compare: the server code, "INVALID_PROFILE",
// "UNSUPPORTED_PROTOCOL:<feature>", "CANCELLED", or "none".
inline std::string outcome(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& guard) {
        if (guard.is(GuardError::Kind::unsupportedProtocol)) return "UNSUPPORTED_PROTOCOL:" + guard.payload();
        return guard.failureCode();
    } catch (const std::exception& other) {
        if (rt::isCancellation(other)) return "CANCELLED";
        return std::string("other: ") + other.what();
    }
}

template <class Action>
std::string outcomeOf(Action&& action) {
    try {
        action();
    } catch (...) {
        return outcome(std::current_exception());
    }
    return "none";
}

// A stream whose reads follow a script. Each scripted read may first run a hook (to move a manual
// clock, say). With the script used up a read waits until cancel(), then fails as a cancelled
// connection does ("STREAM_READ"). Everything it is asked to do is recorded.
class ScriptedStream final : public AppleStream {
public:
    struct Read {
        StreamChunk chunk;
        std::function<void()> before;
    };

    void script(Bytes bytes, bool ended = false, std::function<void()> before = {}) {
        std::lock_guard lock(mutex_);
        reads_.push_back({StreamChunk{std::move(bytes), ended}, std::move(before)});
    }
    void script(std::string_view text, bool ended = false) { script(toBytes(text), ended); }
    void failStartWith(std::exception_ptr error) { startFailure_ = std::move(error); }

    rt::Awaitable<void> start(StartOptions options = {}) override {
        record("start(" + std::to_string(options.waitUntilReady) + "," + std::to_string(options.failWhenUnreachable) +
               ")");
        if (isCancelled()) throw rt::CancellationError{};
        if (startFailure_) std::rethrow_exception(startFailure_);
        co_return;
    }

    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override {
        Read read;
        bool scripted = false;
        {
            std::lock_guard lock(mutex_);
            events_.push_back("receive(" + std::to_string(maximum) + ")");
            timeouts_.push_back(timeout ? std::optional<double>(std::chrono::duration<double>(*timeout).count())
                                        : std::nullopt);
            if (!reads_.empty()) {
                read = std::move(reads_.front());
                reads_.pop_front();
                scripted = true;
            } else {
                ++idleReads_;
            }
        }
        if (!scripted) {
            if (!isCancelled()) co_await cancelled_.wait();
            throw GuardError::server("STREAM_READ");
        }
        if (read.before) read.before();
        if (read.chunk.bytes.size() > maximum) throw std::logic_error("script gives more than the read asked for");
        co_return read.chunk;
    }

    rt::Awaitable<void> send(Bytes bytes, bool end) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string("send") + (end ? "+end" : ""));
            sends_.emplace_back(std::move(bytes), end);
        }
        if (isCancelled()) throw GuardError::server("STREAM_WRITE");
        co_return;
    }

    void finish(std::exception_ptr error) override {
        record(std::string("finish(") + (rt::isCancellation(error) ? "cancelled" : error ? "error" : "ok") + ")");
    }

    // Like every stream kind's, the first cancel() answers the pending start with a cancellation first.
    void cancel() noexcept override {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = !cancelled;
            cancelled = true;
        }
        if (first) record("finish(cancelled)");
        record("cancel");
        cancelled_.resume();
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::pair<Bytes, bool>> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    std::vector<std::optional<double>> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    std::size_t scriptLeft() const {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    // Blocks the test thread until a read waits on the used-up script.
    bool waitForIdleRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (idleReads_ > 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::deque<Read> reads_;
    std::vector<std::string> events_;
    std::vector<std::pair<Bytes, bool>> sends_;
    std::vector<std::optional<double>> timeouts_;
    std::size_t idleReads_ = 0;
    std::exception_ptr startFailure_;
    bool cancelled = false;
    rt::OneShot<> cancelled_;
};

// ---- loopback sockets for a gateway the test plays itself ----

class Socket {
public:
    explicit Socket(int fd = -1) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP listener on 127.0.0.1 at a port the system chose.
class Listener {
public:
    explicit Listener(int backlog = 16) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = loopback(0);
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.fd(), backlog) != 0) {
            throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
        }
        socklen_t length = sizeof address;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const noexcept { return port_; }

    // The next connection, or nothing within `timeout`.
    std::optional<Socket> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd entry{socket_.fd(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        return Socket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

inline std::optional<Socket> connectLoopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return socket;
}

inline void sendAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

// Reads until `enough` bytes arrived, the peer ended, or `timeout` passed.
inline Bytes readAtLeast(int fd, std::size_t enough, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < enough) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[65536];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Reads the request head a client sent (up to and including the empty line).
inline std::string readHead(int fd) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;
        head.push_back(c);
    }
    return head;
}

}  // namespace tovek::proxytest
