#pragma once

// A connected host for the tests of the catalogue, select and physical recovery: the stand-ins' host in a network
// namespace of its own (the start opens a real utun there), with a fingerprint the test moves, line peers the fake
// host network routes by en0, and a start that names an attempt and waits until the scripted runtime captured.
//
//     TOVEK_REQUIRE_NETNS();
//     ConnectedHost c({.lines = 3});
//     c.changeNetwork("en0|192.168.1.7|192.168.1.1");   // a report with a new fingerprint: one recovery
//     ConnectedHost::until([&] { return c.runtimeCalls("pathChanged") == 1; });

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Harness/GTest.hpp"
#include "Harness/Netns.hpp"
#include "NativeCore/Host/CoreHostStandIns.hpp"

namespace tovek::networktest {

using Command = CoreRequest::Command;

inline std::string lineAddress(std::size_t i) {
    return "203.0." + std::to_string(113 + i / 250) + "." + std::to_string(1 + i % 250);
}

// A temporary exit: an HTTP CONNECT gateway with its credentials.
inline TunnelCandidate exitLine(standins::HostHarness& h, const std::string& id, const std::string& host) {
    TunnelCandidate c = h.line(id, host);
    c.groupID = std::string(TunnelCandidate::temporaryGroup);
    c.profile.peer.protocol = "http-connect";
    c.profile.peer.port = 8080;
    c.profile.peer.credential = "s3:cret";
    c.profile.peer.options["username"] = "alice";
    return c;
}

// Lines "l<from>"... at lineAddress(from...), the first selected, all routed by the fake network.
inline TunnelPlan linesPlan(standins::HostHarness& h, std::size_t count, const std::string& mode = "global",
                            std::size_t from = 0) {
    std::vector<TunnelCandidate> candidates;
    for (std::size_t i = from; i < from + count; ++i) {
        candidates.push_back(h.line("l" + std::to_string(i), lineAddress(i)));
        candidates.back().profile.route.mode = mode;
    }
    std::string selected = candidates.front().id;
    return standins::HostHarness::planOf(std::move(candidates), std::move(selected));
}

// The code of a failure reply, "none" for a success.
inline std::string failureOf(const CoreReply& reply) {
    const std::string prefix = "CORE_OPERATION_FAILED_";
    if (!reply.error) return "none";
    return reply.error->starts_with(prefix) ? reply.error->substr(prefix.size()) : *reply.error;
}

inline std::vector<std::string> idsOf(const std::vector<TunnelCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const auto& candidate : candidates)
        ids.push_back(candidate.id);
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

struct ConnectedOptions {
    std::size_t lines = 2;
    std::string mode = "global";
    bool tun = true;
    bool systemProxy = false;
    bool captureOnStart = true;
    // The host's line lookup; none: the real one over the physical network.
    std::shared_ptr<PeerHostLookup> lookup;
};

class ConnectedHost {
public:
    explicit ConnectedHost(ConnectedOptions options = {})
        : inside(ns),
          paths(std::make_shared<standins::ScriptedPathMonitor>()),
          fingerprint(std::make_shared<std::optional<std::string>>("en0|192.168.1.2|192.168.1.1/unavailable")),
          h([this, lookup = options.lookup](CoreHostEnvironment& environment) {
              environment.factories.context.pinnedLookup = lookup;
              environment.monitor = [paths = paths, fingerprint = fingerprint](rt::any_io_executor) {
                  return PhysicalMonitor::create(paths, [fingerprint] { return *fingerprint; });
              };
          }) {
        h.parts->scriptRuntime = [capture = options.captureOnStart](standins::ScriptedRuntime& runtime) {
            runtime.captureOnStart = capture;
        };
        paths->report(reportOn({"en0", "en1"}));
        plan = linesPlan(h, options.lines, options.mode);
        for (const char* resolver : {"223.5.5.5", "119.29.29.29"})
            h.routePeer(resolver);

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
        for (const auto& route : h.network->installed)
            peers.insert(route.address);
        return peers;
    }

    static bool until(const std::function<bool()>& done) { return standins::HostHarness::waitFor(done); }
    // Lets the host's pending tasks run, for checks that something did not happen.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

    netns::NetnsRun run;
    netns::Namespace& ns = run.addNamespace("host");
    netns::NetnsEntry inside;  // the host's io threads start in the namespace, and its utun opens there
    std::shared_ptr<standins::ScriptedPathMonitor> paths;
    std::shared_ptr<std::optional<std::string>> fingerprint;
    standins::HostHarness h;
    Uuid attempt = Uuid::random();
    TunnelPlan plan;
    std::shared_ptr<standins::ScriptedRuntime> runtime;
};

}  // namespace tovek::networktest
