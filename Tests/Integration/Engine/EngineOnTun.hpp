#pragma once

// A packet engine wired to a TUN device of a namespace, as the core host's reader and writer will wire it: its
// runtime's threads (so every socket it opens) live in that namespace, its direct connections are bound to the
// namespace's physical interface, a reader thread hands it batches of up to 64 packets (read until nothing is
// left, into buffers the engine lends) and its output is written straight to the device. A device made with
// offloads (Namespace::createTun's) is read and written through TunOffload, as the core's UTunDevice does, and
// the engine is told that it takes large TCP packets.
//
//     EngineOnTun road(*mac, tun->fd(), "eth0", std::move(request), settings);
//     ... road.engine() ...

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Harness/Netns.hpp"
#include "MacSupport/Network/TunOffload.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"

namespace tovek::netns {

class EngineOnTun {
public:
    // `request.emit` is replaced by the write to the device. Starts the engine (its tick included). With more
    // than one thread, the line streams' strands run beside the engine's, as in the core. A `clock` (an
    // rt::ManualClock) is the time of the engine's runtime: the test moves it to reach the engine's time-outs.
    EngineOnTun(const Namespace& ns, int tunFd, const std::string& physical, EngineRequest request,
                EngineSettings settings = {}, std::size_t ioThreads = 1, std::shared_ptr<rt::TimeSource> clock = {})
        : fd_(tunFd) {
        {
            NetnsEntry inside(ns);
            const NetworkInterface eth{physical, ::if_nametoindex(physical.c_str()),
                                       NetworkInterface::Type::wiredEthernet};
            settings.physical->select(eth, eth, eth);
            runtime_.emplace(rt::RuntimeOptions{.ioThreads = ioThreads, .timeSource = std::move(clock)});
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        const int fd = fd_;
        ifreq current{};
        offloads_ = ::ioctl(fd_, TUNGETIFF, &current) == 0 && (current.ifr_flags & IFF_VNET_HDR) != 0;
        if (offloads_) {
            const auto mtu = static_cast<std::size_t>(request.profile.mtu);
            request.emit = [fd, mtu](ByteView packet) { (void)TunOffload::write(fd, packet, mtu); };
            request.largeSegments = true;
        } else {
            request.emit = [fd](ByteView packet) { (void)!::write(fd, packet.data(), packet.size()); };
        }
        engine_ = NativeTunnelEngine::create(runtime_->executor(), std::move(request), std::move(settings));
        rt::blockOn(*runtime_, engine_->start());
        reader_ = std::thread([this] { read(); });
    }
    ~EngineOnTun() {
        reading_ = false;
        reader_.join();
        rt::blockOn(*runtime_, engine_->stop());
        engine_.reset();
        runtime_.reset();
    }
    EngineOnTun(const EngineOnTun&) = delete;
    EngineOnTun& operator=(const EngineOnTun&) = delete;

    NativeTunnelEngine& engine() { return *engine_; }
    rt::Runtime& runtime() { return *runtime_; }
    std::int64_t count(TransitMetric metric) const { return engine_->diagnostics()->count(metric); }

    // The devices keep the default MTU of 1,500 bytes.
    static constexpr std::size_t readSize = 1500;
    // Reads what the nonblocking `fd` holds, at most a full batch, into the buffers of `batch` (filled up to a full
    // batch first); the buffers left over stay empty. Returns the packets read.
    static std::size_t readBatch(int fd, std::vector<Bytes>& batch) {
        batch.resize(NativeTunnelEngine::maximumBatch);
        std::size_t count = 0;
        for (auto& packet : batch) {
            packet.resize(readSize);
            const ssize_t n = ::read(fd, packet.data(), packet.size());
            if (n <= 0) break;
            packet.resize(static_cast<std::size_t>(n));
            ++count;
        }
        for (std::size_t i = count; i < batch.size(); ++i)
            batch[i].clear();
        return count;
    }

private:
    // As the core host's reader: a wait for readiness, then reads until nothing is left (at most 64 packets)
    // into the buffers the engine lent with the last batch, handed over in one call.
    // The buffers a short batch did not fill stay empty, which the engine passes over.
    void read() {
        std::vector<Bytes> batch(NativeTunnelEngine::maximumBatch);
        Bytes scratch;
        while (reading_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            const std::size_t count = offloads_ ? readOffloaded(batch, scratch) : readBatch(fd_, batch);
            if (count > 0) batch = rt::blockOn(*runtime_, engine_->inputBatch(std::move(batch)));
        }
    }
    std::size_t readOffloaded(std::vector<Bytes>& batch, Bytes& scratch) {
        batch.resize(NativeTunnelEngine::maximumBatch);
        std::size_t count = 0;
        for (auto& packet : batch) {
            if (TunOffload::read(fd_, packet, readSize, scratch) <= 0) break;
            ++count;
        }
        for (std::size_t i = count; i < batch.size(); ++i)
            batch[i].clear();
        return count;
    }

    const int fd_;
    bool offloads_ = false;
    std::optional<rt::Runtime> runtime_;
    std::shared_ptr<NativeTunnelEngine> engine_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

}  // namespace tovek::netns
