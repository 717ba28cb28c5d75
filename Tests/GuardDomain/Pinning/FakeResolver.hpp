#pragma once

// A scripted DNS resolver on loopback, UDP and TCP on the same port: each query is handed to a
// script that returns the messages to send back (none for a silent resolver), so tests can forge,
// truncate and refuse answers at will.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../Health/DNSMessageBuilder.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::testing {

struct SeenQuery {
    SplitDNS::Question question;
    bool tcp = false;
};

// An answer to `query` with the given code, flags and address records (4 or 16 bytes each).
inline Bytes answerTo(ByteView query, const std::vector<Bytes>& addresses, std::uint8_t code = 0,
                      bool truncated = false, std::uint16_t idChange = 0, std::string nameOverride = {}) {
    SplitDNS::Question q = SplitDNS::question(query, false);
    DNSMessage m;
    m.id = static_cast<std::uint16_t>(q.id + idChange);
    m.flagsHigh = static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0));
    m.flagsLow = static_cast<std::uint8_t>(0x80 | code);
    std::string name = nameOverride.empty() ? q.name : nameOverride;
    m.question(wireName(name), q.type);
    for (const auto& bytes : addresses) {
        m.record(wireName(name), bytes.size() == 4 ? 1 : 28, 1, 300, bytes);
        ++m.answers;
    }
    return m.bytes();
}

inline Bytes v4(const char* text) {
    Bytes b(4);
    ::inet_pton(AF_INET, text, b.data());
    return b;
}
inline Bytes v6(const char* text) {
    Bytes b(16);
    ::inet_pton(AF_INET6, text, b.data());
    return b;
}

class FakeResolver {
public:
    using Script = std::function<std::vector<Bytes>(ByteView query, bool tcp)>;

    explicit FakeResolver(Script script) : script_(std::move(script)) {
        // One port for both transports: the system picks a free TCP port, and the UDP port of the same number may
        // be taken by another test running at the same time, so a few picks are tried.
        for (int attempt = 0;; ++attempt) {
            tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(tcp_, 8) != 0) {
                throw std::runtime_error("fake resolver: tcp bind");
            }
            socklen_t length = sizeof(address);
            ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
            ::close(udp_);
            ::close(tcp_);
            if (attempt == 20) throw std::runtime_error("fake resolver: udp bind");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeResolver() {
        stop_ = true;
        thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<SeenQuery> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    void note(ByteView query, bool tcp) {
        std::lock_guard guard(lock_);
        seen_.push_back({SplitDNS::question(query, false), tcp});
    }

    void serve() {
        while (!stop_) {
            pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                Bytes buffer(65535);
                sockaddr_storage from{};
                socklen_t length = sizeof(from);
                ssize_t n =
                    ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) continue;
                buffer.resize(static_cast<std::size_t>(n));
                note(buffer, false);
                for (const auto& reply : script_(buffer, false)) {
                    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
            if (fds[1].revents & POLLIN) {
                int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                std::uint8_t prefix[2];
                if (::recv(connection, prefix, 2, MSG_WAITALL) == 2) {
                    Bytes query(wire::load16(prefix));
                    if (::recv(connection, query.data(), query.size(), MSG_WAITALL) ==
                        static_cast<ssize_t>(query.size())) {
                        note(query, true);
                        for (const auto& reply : script_(query, true)) {
                            std::uint8_t length[2];
                            wire::store16(length, static_cast<std::uint16_t>(reply.size()));
                            ::send(connection, length, 2, MSG_NOSIGNAL);
                            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                        }
                    }
                }
                ::close(connection);
            }
        }
    }

    Script script_;
    int udp_ = -1;
    int tcp_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<SeenQuery> seen_;
    std::thread thread_;
};

}  // namespace tovek::testing
