#pragma once

// A small packet engine for tests and benchmarks: one thread reads IP packets from a TUN device,
// terminates every TCP connection in a TCPMachine and lets a Service answer the byte stream
// (echo, an HTTP responder). Packets are dropped on purpose in both directions when asked, from a
// seeded generator, to prove retransmission against the kernel's TCP.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/TCPSegment.hpp"
#include "GuardDomain/TCP/TCPMachine.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Crypto/Random.hpp"

namespace tovek::tcptest {

// What runs on the upstream side of one connection.
class Service {
public:
    virtual ~Service() = default;
    // Bytes from the application; return bytes to send back.
    virtual Bytes onData(ByteView data) = 0;
    // The application finished sending; return true to end our side once everything is sent.
    virtual bool onEnd() { return true; }
    // Ask to end our side after what onData returned (checked after every onData).
    virtual bool finished() const { return false; }
};

class EchoService : public Service {
public:
    Bytes onData(ByteView data) override { return Bytes(data.begin(), data.end()); }
};

// Answers the first complete HTTP/1.1 request with a fixed response and closes.
class HttpService : public Service {
public:
    explicit HttpService(std::size_t bodySize) : bodySize_(bodySize) {}
    static Bytes body(std::size_t size) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; ++i)
            b[i] = static_cast<std::uint8_t>('a' + (i * 31 + i / 977) % 26);
        return b;
    }
    Bytes onData(ByteView data) override {
        if (answered_) return {};
        request_.append(reinterpret_cast<const char*>(data.data()), data.size());
        if (request_.find("\r\n\r\n") == std::string::npos) return {};
        answered_ = true;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(bodySize_) + "\r\nConnection: close\r\n\r\n";
        Bytes out = toBytes(head);
        Bytes b = body(bodySize_);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    bool finished() const override { return answered_; }

private:
    std::size_t bodySize_;
    std::string request_;
    bool answered_ = false;
};

struct DriverStats {
    std::atomic<std::uint64_t> packetsIn{0}, packetsOut{0}, droppedIn{0}, droppedOut{0};
    std::atomic<std::uint64_t> flowsOpened{0}, flowsClosed{0}, resetsSent{0}, refused{0}, errors{0};
    std::atomic<std::uint64_t> active{0};
};

class TunDriver {
public:
    using ServiceFactory = std::function<std::unique_ptr<Service>(std::uint16_t port)>;

    TunDriver(int tunFd, ServiceFactory factory, double lossRate = 0, std::uint32_t seed = 1)
        : fd_(tunFd), factory_(std::move(factory)), loss_(lossRate), random_(seed) {}
    ~TunDriver() { stop(); }

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    DriverStats& stats() { return stats_; }
    std::string lastError() {
        std::lock_guard<std::mutex> lock(errorLock_);
        return lastError_;
    }

private:
    struct Flow {
        std::unique_ptr<TCPMachine> machine;
        std::unique_ptr<Service> service;
        Bytes outgoing;
        std::size_t outgoingHead = 0;
        bool endWanted = false;
        bool endSent = false;
        bool closed = false;
    };

    static double seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    bool lose() { return loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss_; }

    void write(const Bytes& packet) {
        if (lose()) {
            ++stats_.droppedOut;
            return;
        }
        if (packet.size() > 33 && (packet[0] >> 4) == 4 && (packet[33] & TCPSegment::rst)) ++stats_.resetsSent;
        ++stats_.packetsOut;
        (void)!::write(fd_, packet.data(), packet.size());
    }

    void perform(Flow& flow, const TCPMachine::Actions& actions) {
        for (const auto& a : actions) {
            if (flow.closed) return;
            switch (a.kind) {
                case TCPMachine::Action::Kind::packet:
                    write(a.bytes);
                    break;
                case TCPMachine::Action::Kind::upstream: {
                    Bytes reply = flow.service->onData(a.bytes);
                    flow.outgoing.insert(flow.outgoing.end(), reply.begin(), reply.end());
                    if (flow.service->finished()) flow.endWanted = true;
                    // Written "upstream" at once: the window reopens.
                    pending_.push_back(a.bytes.size());
                    break;
                }
                case TCPMachine::Action::Kind::endUpstream:
                    if (flow.service->onEnd()) flow.endWanted = true;
                    break;
                case TCPMachine::Action::Kind::closed:
                    flow.closed = true;
                    break;
            }
        }
    }

    // Runs one machine call and everything that follows from it: consumed() for the upload just
    // written, and download bytes while the machine has room.
    void drive(Flow& flow, const TCPMachine::Actions& first, double now) {
        perform(flow, first);
        for (;;) {
            if (flow.closed) return;
            if (!pending_.empty()) {
                std::size_t count = 0;
                for (auto n : pending_)
                    count += n;
                pending_.clear();
                perform(flow, flow.machine->consumed(count));
                continue;
            }
            std::size_t left = flow.outgoing.size() - flow.outgoingHead;
            std::size_t room = std::min<std::size_t>(flow.machine->upstreamReceiveCapacity(), 65536);
            if (left > 0 && room > 0) {
                std::size_t n = std::min(left, room);
                ByteView chunk(flow.outgoing.data() + flow.outgoingHead, n);
                flow.outgoingHead += n;
                if (flow.outgoingHead == flow.outgoing.size()) {
                    perform(flow, flow.machine->remoteData(chunk, now));
                    flow.outgoing.clear();
                    flow.outgoingHead = 0;
                } else {
                    perform(flow, flow.machine->remoteData(chunk, now));
                }
                continue;
            }
            if (left == 0 && flow.endWanted && !flow.endSent) {
                flow.endSent = true;
                perform(flow, flow.machine->remoteEOF(now));
                continue;
            }
            return;
        }
    }

    void handle(ByteView raw, double now) {
        ++stats_.packetsIn;
        if (lose()) {
            ++stats_.droppedIn;
            return;
        }
        std::optional<IPPacket> packet;
        try {
            packet.emplace(raw);
        } catch (...) {
            return;
        }
        if (packet->protocolNumber() != IPPacket::tcp || !packet->transportChecksumIsValid()) return;
        auto segment = TCPSegment::parse(packet->payload());
        if (!segment) return;
        std::uint32_t key = std::uint32_t{segment->sourcePort} << 16 | segment->destinationPort;
        auto it = flows_.find(key);
        if (it == flows_.end()) {
            if ((segment->flags & 0x17) != TCPSegment::syn) {
                // No flow: refused, as an engine does.
                if (auto reset = packet->resetTCP()) write(*reset);
                ++stats_.refused;
                return;
            }
            Bytes isn = crypto::randomBytes(4);
            auto flow = std::make_unique<Flow>();
            flow->machine = std::make_unique<TCPMachine>(
                *packet, std::uint32_t{isn[0]} << 24 | std::uint32_t{isn[1]} << 16 | isn[2] << 8 | isn[3], 1460);
            flow->service = factory_(segment->destinationPort);
            it = flows_.emplace(key, std::move(flow)).first;
            ++stats_.flowsOpened;
            ++stats_.active;
            drive(*it->second, it->second->machine->begin(now), now);
        } else {
            drive(*it->second, it->second->machine->receive(*packet, now), now);
        }
        reap(it);
    }

    void reap(std::map<std::uint32_t, std::unique_ptr<Flow>>::iterator it) {
        if (it->second->closed) {
            flows_.erase(it);
            ++stats_.flowsClosed;
            --stats_.active;
        }
    }

    void run() {
        Bytes buffer(65536);
        double lastTick = seconds();
        while (running_) {
            pollfd pfd{fd_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, 5);
            double now = seconds();
            try {
                if (ready > 0) {
                    // Several packets per wake-up, then the timers.
                    for (int i = 0; i < 64; ++i) {
                        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                        if (n <= 0) break;
                        handle(ByteView(buffer.data(), static_cast<std::size_t>(n)), now);
                        pollfd more{fd_, POLLIN, 0};
                        if (::poll(&more, 1, 0) <= 0) break;
                    }
                }
                if (now - lastTick >= 0.01) {
                    lastTick = now;
                    if (trace_ && now - lastTrace_ >= 0.5) {
                        lastTrace_ = now;
                        for (auto& [key, flow] : flows_) {
                            std::fprintf(stderr, "flow %u: %s out %zu\n", key & 0xffff,
                                         flow->machine->describe().c_str(), flow->outgoing.size() - flow->outgoingHead);
                        }
                    }
                    for (auto it = flows_.begin(); it != flows_.end();) {
                        auto next = std::next(it);
                        drive(*it->second, it->second->machine->tick(now), now);
                        reap(it);
                        it = next;
                    }
                }
            } catch (const std::exception& e) {
                ++stats_.errors;
                std::lock_guard<std::mutex> lock(errorLock_);
                lastError_ = e.what();
            }
        }
    }

    int fd_;
    ServiceFactory factory_;
    double loss_;
    std::mt19937 random_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::map<std::uint32_t, std::unique_ptr<Flow>> flows_;
    std::vector<std::size_t> pending_;
    DriverStats stats_;
    bool trace_ = std::getenv("TOVEK_TCP_TRACE") != nullptr;
    double lastTrace_ = 0;
    std::mutex errorLock_;
    std::string lastError_;
};

}  // namespace tovek::tcptest
