// What the scenarios with business traffic and long watches add to the recovery rig: a TCP flow from "mac"
// through the TUN that stays open, and waits that poll finely enough to place a step between two health checks.

#pragma once

#include "Recovery/RecoveryRig.hpp"

namespace tovek {

// A TCP flow from "mac" through the TUN to the origin's echo port: every answer is a business read through the
// line in use.
class EchoFlow {
public:
    explicit EchoFlow(RoadRig& rig)
        : socket_([&] {
              netns::NetnsEntry inside(rig.mac);
              return netns::test::openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
          }()) {
        const auto target = netns::test::endpoint(RoadRig::foreignSite, RoadRig::tcpEchoPort);
        if (::connect(socket_.fd(), target.address(), target.length) != 0 && errno != EINPROGRESS)
            netns::test::check(-1, "connect");
        pollfd entry{socket_.fd(), POLLOUT, 0};
        netns::test::check(::poll(&entry, 1, 10'000) == 1 ? 0 : -1, "connect through the line");
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }
    // Up to `size` bytes that come back within `limit`; fewer on time-out, and `error` says why it ended early.
    std::string receive(std::size_t size, std::chrono::milliseconds limit) {
        std::string got;
        error = 0;
        const auto deadline = RigClock::now() + limit;
        while (got.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RigClock::now());
            pollfd entry{socket_.fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[512];
            const ssize_t count = ::recv(socket_.fd(), buffer, std::min(sizeof buffer, size - got.size()), 0);
            if (count <= 0) {
                error = count < 0 ? errno : 0;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
        return got;
    }
    bool exchange(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        send(bytes);
        return receive(bytes.size(), limit) == bytes;
    }

    int error = 0;  // of the last receive that ended on an error

private:
    netns::test::Socket socket_;
};

class RecoveryScenario : public RecoveryRig {
protected:
    // Waits up to `limit` for `holds`, polling every 5 ms; when it held, or nullopt.
    std::optional<double> when(const std::function<bool()>& holds, std::chrono::seconds limit) {
        const auto deadline = RigClock::now() + limit;
        while (!holds()) {
            if (RigClock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return seconds();
    }
    void sleepUntil(double at) {
        const double left = at - seconds();
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    // The first probe that began after `after` and has ended.
    std::optional<Recording::Probe> probeAfter(double after) const {
        return recording.read([after](const Recording& r) -> std::optional<Recording::Probe> {
            for (const auto& p : r.probes) {
                if (p.at > after && p.ended > 0) return p;
            }
            return std::nullopt;
        });
    }
    std::vector<Recording::Probe> probesBetween(double from, double to) const {
        return recording.read([from, to](const Recording& r) {
            std::vector<Recording::Probe> found;
            for (const auto& p : r.probes) {
                if (p.at > from && p.at < to) found.push_back(p);
            }
            return found;
        });
    }
    std::vector<Recording::Stored> storedBetween(double from, double to) const {
        return recording.read([from, to](const Recording& r) {
            std::vector<Recording::Stored> found;
            for (const auto& s : r.stored) {
                if (s.at >= from && s.at <= to) found.push_back(s);
            }
            return found;
        });
    }
    // How often `event` stands in the runtime's event log now.
    int eventCount(GuardEvent event) {
        const auto events = status().events;
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [event](const auto& e) { return e.code == event; }));
    }
};

}  // namespace tovek
