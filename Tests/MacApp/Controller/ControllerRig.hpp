#pragma once

// The tunnel controller headless: its main executor driven by the test, a manual clock, a scripted core client
// and a scripted path monitor.
//
//     ControllerRig rig;
//     rig.client->script(Command::start, reply(RuntimePhase::connected));
//     auto started = rig.run(rig.controller->start(rig.plan(), true, false, Uuid::random()));
//     rig.advance(2s);                        // the first poll goes out

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "MacApp/Controller/TunnelController.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "NativeCore/Host/StartPlans.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Support/ThrownCode.hpp"

namespace tovek::controllertest {

using namespace std::chrono_literals;
using Command = CoreRequest::Command;

// What one call of the client does: answer, fail, or stay in flight until the test lets it go.
struct Outcome {
    std::optional<CoreReply> reply;
    std::exception_ptr error;
    bool held = false;
};

inline Outcome reply(RuntimePhase phase, std::optional<std::string> error = std::nullopt) {
    RuntimeStatus status;
    status.phase = phase;
    return {CoreReply(status, std::move(error)), nullptr, false};
}
inline Outcome failing(std::exception_ptr error) { return {std::nullopt, std::move(error), false}; }
template <class E>
Outcome failing(E error) {
    return failing(std::make_exception_ptr(std::move(error)));
}
inline Outcome busy() { return failing(MacError::system("IPC_BUSY")); }
inline Outcome gone() { return failing(MacError::disconnected()); }
inline Outcome held() { return {std::nullopt, nullptr, true}; }

class ScriptedTunnelClient final : public TunnelClient {
public:
    // Outcomes of a command's calls, in order; past the script a command answers `fallback(command)`.
    void script(Command command, Outcome outcome) { scripts_[command].push_back(std::move(outcome)); }
    std::map<Command, Outcome> fallbacks;
    // A core with state of its own: its outcome, when it gives one, comes before the scripts.
    std::function<std::optional<Outcome>(const CoreRequest&)> respond;
    std::deque<std::exception_ptr> launchFailures;
    std::exception_ptr disconnectError;

    std::vector<CoreRequest> sent;
    int launches = 0;
    int disconnects = 0;
    int closes = 0;

    rt::Awaitable<void> launch(std::filesystem::path core, bool, double authorizationTimeout) override {
        ++launches;
        lastCore = core;
        lastAuthorizationTimeout = authorizationTimeout;
        if (!launchFailures.empty()) {
            auto error = launchFailures.front();
            launchFailures.pop_front();
            std::rethrow_exception(error);
        }
        co_return;
    }
    rt::Awaitable<CoreReply> request(CoreRequest request) override {
        const Command command = request.command;
        std::optional<Outcome> answered = respond ? respond(request) : std::nullopt;
        sent.push_back(std::move(request));
        Outcome outcome = answered ? std::move(*answered) : next(command);
        if (outcome.held) {
            rt::OneShot<Outcome> release;
            holds_.push_back(release);
            outcome = co_await release.wait();
        }
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        co_return *outcome.reply;
    }
    rt::Awaitable<void> disconnect() override {
        ++disconnects;
        if (holdDisconnect) {
            rt::OneShot<void> release;
            disconnectHolds_.push_back(release);
            co_await release.wait();
        }
        if (disconnectError) {
            std::rethrow_exception(disconnectError);
        }
        co_return;
    }
    rt::Awaitable<void> close() override {
        ++closes;
        co_return;
    }

    // Ends the oldest request still in flight.
    void release(Outcome outcome) {
        auto hold = holds_.front();
        holds_.pop_front();
        hold.resume(std::move(outcome));
    }
    std::size_t inFlight() const { return holds_.size(); }
    // Ends every request still in flight with a cancellation: a held request's frame would otherwise keep itself
    // and this client alive through each other.
    void abandonHeld() {
        while (!holds_.empty()) {
            holds_.front().fail(rt::CancellationError{});
            holds_.pop_front();
        }
        while (!disconnectHolds_.empty()) {
            disconnectHolds_.front().fail(rt::CancellationError{});
            disconnectHolds_.pop_front();
        }
    }
    std::size_t count(Command command) const {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [command](const auto& r) { return r.command == command; }));
    }

    std::filesystem::path lastCore;
    double lastAuthorizationTimeout = 0;

    // Stops held by the test: disconnect() stays in flight until releaseDisconnect().
    bool holdDisconnect = false;
    void releaseDisconnect() {
        auto hold = disconnectHolds_.front();
        disconnectHolds_.pop_front();
        hold.resume();
    }
    std::size_t disconnectsInFlight() const { return disconnectHolds_.size(); }

private:
    Outcome next(Command command) {
        auto& queue = scripts_[command];
        if (!queue.empty()) {
            Outcome outcome = std::move(queue.front());
            queue.pop_front();
            return outcome;
        }
        if (auto found = fallbacks.find(command); found != fallbacks.end()) {
            return found->second;
        }
        return reply(RuntimePhase::connected);
    }

    std::map<Command, std::deque<Outcome>> scripts_;
    std::deque<rt::OneShot<Outcome>> holds_;
    std::deque<rt::OneShot<void>> disconnectHolds_;
};

// A path monitor whose reports the test sends; they reach the controller through its main executor.
class ScriptedPathMonitor final : public PathMonitor {
public:
    void start(UpdateHandler handler) override { handler_ = std::move(handler); }
    void cancel() override {
        cancelled = true;
        handler_ = {};
    }
    void report(NetworkPath::Status status) {
        if (handler_) {
            NetworkPath path;
            path.status = status;
            handler_(path);
        }
    }
    bool started() const { return static_cast<bool>(handler_); }
    bool cancelled = false;

private:
    UpdateHandler handler_;
};

struct ControllerRig {
    ControllerRig() {
        TunnelControllerDependencies dependencies;
        dependencies.makeClient = [client = client](CoreClient::ProcessUsageSink sink) {
            (void)sink;
            return client;
        };
        dependencies.bundle = "/opt/tovek/托维.app";
        dependencies.storageDirectory = [this] { return storage; };
        dependencies.makePathMonitor = [this] {
            monitors.push_back(std::make_shared<ScriptedPathMonitor>());
            return monitors.back();
        };
        controller = TunnelController::create(runtime.mainExecutor(), std::move(dependencies));
        controller->addObserver([this](TunnelController::Property property) {
            if (property == TunnelController::Property::phase) {
                phases.push_back(controller->phase());
            }
        });
        controller->onStatus = [this](const RuntimeStatus& status) { statuses.push_back(status); };
    }

    ~ControllerRig() {
        client->abandonHeld();
        settle();
    }
    ControllerRig(const ControllerRig&) = delete;
    ControllerRig& operator=(const ControllerRig&) = delete;

    // Runs every handler that is ready on the main executor.
    void settle() { runtime.mainLoop().runReady(); }
    void advance(rt::Duration d) {
        clock->advance(d);
        settle();
    }
    template <class Work>
    auto run(Work&& work) {
        auto task = rt::spawn(runtime.mainExecutor(), std::forward<Work>(work));
        settle();
        return task;
    }

    static std::string planJSON(TunnelPlan plan) { return json::encode(plan); }
    static std::string plan() { return planJSON(starttest::planOf({starttest::line("a", "10.20.0.1")})); }

    // Starts a tunnel that the core accepts as connected; polling runs from here.
    void connect() {
        client->script(Command::start, reply(RuntimePhase::connected));
        auto started = run(controller->start(plan(), true, false, Uuid::random()));
        if (!started.isFinished() || started.error()) {
            throw std::runtime_error("the rig's start did not end connected");
        }
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime{{.ioThreads = 1, .timeSource = clock}};
    std::shared_ptr<ScriptedTunnelClient> client = std::make_shared<ScriptedTunnelClient>();
    std::optional<std::filesystem::path> storage;
    std::vector<std::shared_ptr<ScriptedPathMonitor>> monitors;
    std::vector<TunnelPhase> phases;
    std::vector<RuntimeStatus> statuses;
    std::shared_ptr<TunnelController> controller;
};

// Every event a trace holds, oldest first (few enough for `first` and `recent` to hold them all).
inline std::vector<AttemptEvent> eventsOf(const AttemptTrace& trace) {
    const AttemptSnapshot snapshot = trace.snapshot();
    std::vector<AttemptEvent> events;
    if (snapshot.first) events.push_back(*snapshot.first);
    events.insert(events.end(), snapshot.recent.begin(), snapshot.recent.end());
    return events;
}

// What a finished task threw: the MacError's trace code, else testsupport::codeOf's spelling ("none",
// "cancelled", "busy", "missingRules", ...); "running" while it runs.
template <class T>
std::string outcomeOf(const rt::Task<T>& task) {
    if (!task.isFinished()) {
        return "running";
    }
    try {
        if (auto error = task.error()) {
            std::rethrow_exception(error);
        }
    } catch (const MacError& e) {
        return e.traceCode();
    } catch (...) {
        return testsupport::codeOf(std::current_exception());
    }
    return "none";
}

}  // namespace tovek::controllertest
