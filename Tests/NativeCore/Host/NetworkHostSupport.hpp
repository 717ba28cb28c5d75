#pragma once

// A connected host for the tests of the catalogue, select and physical recovery: the stand-ins' host with a
// fingerprint the test moves, line peers the fake host network routes by en0, and a start that names an attempt
// and waits until the scripted runtime has captured.
//
//     ConnectedHost c({.lines = 3});
//     c.changeNetwork("en0|192.168.1.7|192.168.1.1");   // a report with a new fingerprint: one recovery
//     c.until([&] { return c.runtimeCalls("pathChanged") == 1; });

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreHostStandIns.hpp"

namespace tovek::networktest {

using Command = CoreRequest::Command;

inline std::string lineAddress(std::size_t i) {
    return "203.0." + std::to_string(113 + i / 250) + "." + std::to_string(1 + i % 250);
}

inline TunnelCandidate line(std::string id, std::string host, std::string mode = "global") {
    TunnelCandidate c;
    c.id = std::move(id);
    c.groupID = "hk";
    c.profile.mtu = 1400;
    c.profile.peer.protocol = "vless";
    c.profile.peer.host = std::move(host);
    c.profile.peer.port = 443;
    c.profile.peer.credential = "6e2c3f5a-8b7d-4c1e-9f0a-1b2c3d4e5f60";
    c.profile.route.mode = std::move(mode);
    return c;
}

// A temporary exit: an HTTP CONNECT gateway with its credentials.
inline TunnelCandidate exitLine(std::string id, std::string host, std::string mode = "global") {
    TunnelCandidate c = line(std::move(id), std::move(host), std::move(mode));
    c.groupID = std::string(TunnelCandidate::temporaryGroup);
    c.profile.peer.protocol = "http-connect";
    c.profile.peer.port = 8080;
    c.profile.peer.credential = "s3:cret";
    c.profile.peer.options["username"] = "alice";
    return c;
}

// Lines "l0".."l<n-1>" at lineAddress(0...), the first selected.
inline TunnelPlan linesPlan(std::size_t count, std::string mode = "global", std::size_t from = 0) {
    TunnelPlan plan;
    for (std::size_t i = from; i < from + count; ++i) {
        plan.candidates.push_back(line("l" + std::to_string(i), lineAddress(i), mode));
    }
    plan.selectedID = plan.candidates.front().id;
    plan.policy.reconnect = ReconnectMode::lowestLatency;
    return plan;
}

// The code of a failure reply, "none" for a success.
inline std::string failureOf(const CoreReply& reply) {
    const std::string prefix = "CORE_OPERATION_FAILED_";
    if (!reply.error) return "none";
    return reply.error->starts_with(prefix) ? reply.error->substr(prefix.size()) : *reply.error;
}

inline std::vector<std::string> idsOf(const std::vector<TunnelCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const auto& candidate : candidates) ids.push_back(candidate.id);
    return ids;
}

inline NetworkPath reportOn(std::vector<std::string> names) {
    NetworkPath path{.status = NetworkPath::Status::satisfied};
    unsigned index = 2;
    for (auto& name : names) {
        path.availableInterfaces.push_back(
            NetworkInterface{.name = std::move(name), .index = index++, .type = NetworkInterface::Type::wifi});
    }
    path.usedInterfaces = {path.availableInterfaces.front()};
    return path;
}

// The proxy settings of one service, named by a fixed identifier, in memory.
struct ServiceProxyPreferences final : ProxyPreferences {
    static constexpr const char* serviceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    standins::MemoryProxyPreferences memory;
    ProxyPreferencesRecord snapshot(const PhysicalPath&) override { return {serviceID, memory.read(serviceID)}; }
    std::optional<Bytes> read(const std::string& id) override { return memory.read(id); }
    void write(const std::string& id, const std::optional<Bytes>& configuration) override {
        memory.write(id, configuration);
    }
};

struct ConnectedOptions {
    std::size_t lines = 2;
    std::string mode = "global";
    bool tun = true;
    bool systemProxy = false;
    bool captureOnStart = true;
};

class ConnectedHost {
public:
    explicit ConnectedHost(ConnectedOptions options = {})
        : paths(std::make_shared<standins::ScriptedPathMonitor>()),
          fingerprint(std::make_shared<std::optional<std::string>>("en0|192.168.1.2|192.168.1.1/unavailable")),
          h([this](CoreHostEnvironment& environment) {
              environment.proxies = std::make_shared<ServiceProxyPreferences>();
              environment.monitor = [paths = paths, fingerprint = fingerprint](rt::any_io_executor) {
                  return PhysicalMonitor::create(paths, [fingerprint] { return *fingerprint; });
              };
          }) {
        PhysicalTransport::resetForTesting();
        h.parts->scriptRuntime = [capture = options.captureOnStart](standins::ScriptedRuntime& runtime) {
            runtime.captureOnStart = capture;
        };
        paths->report(reportOn({"en0", "en1"}));
        plan = linesPlan(options.lines, options.mode);
        for (std::size_t i = 0; i < 600; ++i) routable(lineAddress(i));
        for (const char* resolver : {"223.5.5.5", "119.29.29.29"}) routable(resolver);

        CoreRequest start(Command::start);
        start.plan = plan;
        start.attemptID = attempt;
        start.tunEnabled = options.tun;
        start.systemProxyEnabled = options.systemProxy;
        const CoreReply reply = h.send(start);
        EXPECT_FALSE(reply.error) << *reply.error;
        runtime = h.parts->runtime(0);
        if (!runtime) {
            ADD_FAILURE() << "no runtime";
            return;
        }
        EXPECT_TRUE(until([&] { return h.inspect().status.phase == RuntimePhase::connected; }))
            << h.inspect().lastError.value_or("no failure held");
        // A switch of the real runtime never calls `routes`: only its first activation captures.
        auto switchesKeepTheCapture = [part = runtime]() -> rt::Awaitable<void> {
            part->captureOnStart = false;
            co_return;
        };
        h.onRuntime(runtime, switchesKeepTheCapture);
    }

    // Peer routes to `address` leave by en0 through the router, scoped or not.
    void routable(const std::string& address) {
        h.network->lookups[address] = {"en0", "192.168.1.1"};
        h.network->scopedLookups[address] = {"en0", "192.168.1.1"};
    }

    // A path report with a fingerprint of its own.
    void changeNetwork(std::string value, std::vector<std::string> interfaces = {"en0", "en1"}) {
        *fingerprint = std::move(value);
        paths->report(reportOn(std::move(interfaces)));
    }

    // A changed network, and the one recovery it runs to its end: whether that recovery succeeded.
    bool recoversFrom(std::string value) {
        const std::size_t before = runtimeCalls("pathChanged");
        changeNetwork(std::move(value));
        if (!until([&] { return runtimeCalls("pathChanged") == before + 1; })) return false;
        const auto recorded = events(TraceStep::physicalRecovery);
        return !recorded.empty() && recorded.back().outcome == TraceOutcome::ok;
    }

    CoreReply send(CoreRequest request) {
        request.attemptID = attempt;
        return h.send(std::move(request));
    }
    CoreReply select(TunnelPlan selectPlan, std::string node) {
        CoreRequest request(Command::select);
        request.plan = std::move(selectPlan);
        request.nodeID = std::move(node);
        return send(std::move(request));
    }
    CoreReply catalogue(std::optional<TunnelPlan> cataloguePlan) {
        CoreRequest request(Command::catalogue);
        request.plan = std::move(cataloguePlan);
        return send(std::move(request));
    }

    // The events of the session trace with this step.
    std::vector<AttemptEvent> events(TraceStep step) {
        CoreRequest status(Command::status);
        status.traceRevision = -1;
        const CoreReply reply = send(status);
        std::vector<AttemptEvent> found;
        if (!reply.attempt) return found;
        for (const auto& event : reply.attempt->recent) {
            if (event.step == step) found.push_back(event);
        }
        return found;
    }

    std::size_t runtimeCalls(std::string_view name) const { return runtime ? runtime->count(name) : 0; }
    std::vector<TunnelCandidate> runtimeCandidates() {
        auto read = [part = runtime]() -> rt::Awaitable<std::vector<TunnelCandidate>> {
            co_return part->options.plan.candidates;
        };
        return h.onRuntime(runtime, read);
    }
    // The peer addresses the fake host network routes around the tunnel now.
    std::set<std::string> routedPeers() const {
        std::set<std::string> peers;
        for (const auto& route : h.network->installed) peers.insert(route.address);
        return peers;
    }

    // Polls `done` in real time (the host's own work runs on its io threads) until it holds, for at most 5 s.
    static bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Lets the host's pending tasks run, for checks that something did not happen.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

    std::shared_ptr<standins::ScriptedPathMonitor> paths;
    std::shared_ptr<std::optional<std::string>> fingerprint;
    standins::HostHarness h;
    Uuid attempt = Uuid::random();
    TunnelPlan plan;
    std::shared_ptr<standins::ScriptedRuntime> runtime;
};

}  // namespace tovek::networktest
