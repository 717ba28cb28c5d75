/*
 * Holds every input of a self-check run as a plain member and hands the check lambdas that read
 * those members at call time, so a test can change the world before or during a run. The usual
 * order is to construct the rig, call signIn or connect, adjust members, start the checklist and
 * call finish. Requests to the core arrive in core(), which answers from queued outcomes first and
 * otherwise builds a reply from the current members. Because the lambdas hold the rig's address,
 * it can't be copied, and its destructor ends a running check before the members go away.
 */
#pragma once

// The self-check headless: the real store and tunnel controller on a manual clock (StoreRig), a fake core with a
// diagnostic round of its own behind the scripted core client, and fakes of every system reader the checks use:
// the fingerprint, the proxy settings, the mirror status, resolv.conf in a scratch file, the interface index,
// recorded `ip -j route get` and `getent ahosts` output, the coexistence sample and a DNS-over-HTTPS double.
//
//     ChecklistRig rig;
//     rig.connect();                       // signed in, a line, the guard connected
//     rig.checklist->start(rig.store);
//     rig.finish();                        // runs the check to its end (workers included)

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MacApp/Checklist/ConnectionChecklist.hpp"
#include "MacApp/Store/StoreRig.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"

namespace tovek::checklisttest {

using namespace std::chrono_literals;
using controllertest::Command;
using controllertest::Outcome;

// Proxy settings that send both resolver URLs to one HTTP proxy, or straight.
class FakeProxySettings final : public ProxySettings {
public:
    explicit FakeProxySettings(std::optional<int> port) : port_(port) {}
    std::optional<std::vector<ProxyEntry>> proxiesFor(const std::string&) const override {
        if (port_) return std::vector<ProxyEntry>{{ProxyEntry::Type::http, "127.0.0.1", *port_}};
        return std::vector<ProxyEntry>{{ProxyEntry::Type::none, std::nullopt, std::nullopt}};
    }
    std::optional<bool> autoDiscovery() const override { return false; }

private:
    std::optional<int> port_;
};

// The route and lookup tools, answered from tables; each route run may take time on the manual clock.
class RecordedTools final : public CommandRunning {
public:
    // Shares the rig's clock, so time spent in a route run shows up in the check's own timing.
    explicit RecordedTools(std::shared_ptr<rt::ManualClock> clock) : clock_(std::move(clock)) {}
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        // Held for the whole run, so concurrent calls can't mix up the counters or the clock step.
        std::lock_guard lock(mutex_);
        // Matches the shape "-j route get ADDRESS": four arguments, with the address last.
        if (path == DiagnosticNetwork::ip && arguments.size() == 4 && arguments[1] == "route") {
            ++routeRuns;
            // Time passes before the result is chosen, so a failing run takes as long as a good
            // one.
            if (routeTime > rt::Duration::zero()) clock_->advance(routeTime);
            if (routeFails) return {2, "RTNETLINK answers: Network is unreachable"};
            const std::string& address = arguments[3];
            const std::string device = routes.contains(address) ? routes.at(address) : routeDevice;
            // A one-element array, the form in which ip prints a single route as JSON.
            return {0, "[{\"dst\":\"" + address + "\",\"dev\":\"" + device + "\",\"flags\":[]}]"};
        }
        if (path == DiagnosticNetwork::getent) {
            ++lookups;
            // Exit status 2 with no output is how getent reports a name it can't find.
            if (!lookupAnswers) return {2, ""};
            return {0, "93.184.215.14   STREAM " + arguments.back() + "\n"};
        }
        // A command outside the tables fails with a readable message, so a changed command line
        // shows up as a failed tool.
        return {1, "unexpected tool"};
    }
    std::string routeDevice = "utun5";
    std::map<std::string, std::string> routes;  // per destination, else routeDevice
    bool lookupAnswers = true;
    bool routeFails = false;
    rt::Duration routeTime{0};
    int routeRuns = 0;
    int lookups = 0;

private:
    std::mutex mutex_;
    std::shared_ptr<rt::ManualClock> clock_;
};

struct ChecklistRig {
    // The id in every core reply unless a test sets pid or beginPID.
    static constexpr std::int32_t corePID = 4242;
    static constexpr std::int64_t proxyPort = 18080;

    // Sets up the files first, then the store, then the checklist with its readers. The defaults
    // describe a healthy machine, so a test only has to break the one thing it is about.
    ChecklistRig() {
        std::filesystem::create_directories(bundle / "Contents/Helpers");
        // The temporary stream closes here, so the file exists before chmod adds the execute bits.
        std::ofstream(bundle / "Contents/Helpers/TovekCore") << "#!/bin/sh\n";
        ::chmod((bundle / "Contents/Helpers/TovekCore").c_str(), 0755);
        // Starts with the very servers the lease names, which lets the resolver comparison pass
        // until a test writes others.
        writeResolvers(NetworkLease::dns());
        store = bench.make();
        ChecklistSystem system;
        system.time = bench.clock;
        system.fingerprint = [this] { return physical; };
        // Builds a new object on each read, so a change to systemProxy is seen by the next read
        // but not by settings already handed out. Null stands for unreadable settings, and those
        // reads are counted too.
        system.proxySettings = [this]() -> std::shared_ptr<const ProxySettings> {
            ++proxyReads;
            if (!proxyReadable) return nullptr;
            return std::make_shared<FakeProxySettings>(systemProxy);
        };
        system.mirrorStatus = [this] { return mirror; };
        system.resolvConf = resolvConf;
        system.runner = tools;
        // Follows if_nametoindex: 0 means there is no such interface, and any other number means
        // it exists.
        system.interfaceIndex = [this](const std::string& name) { return interfaces.contains(name) ? 9u : 0u; };
        system.sample = [this](PublicResolvers,
                               std::shared_ptr<const ProxySettings>) -> rt::Awaitable<NetworkCoexistence::Sample> {
            co_return sample;
        };
        // The order matters: the expected port is recorded, the clock moves, then onFetch runs,
        // and only then is the response built. A hook that changes `answers` therefore already
        // affects the probe that called it.
        system.fetch = [this](DiagnosticResolver resolver, std::optional<int> expected,
                              std::shared_ptr<const ProxySettings>) -> rt::Awaitable<DiagnosticResponse> {
            fetchedWith.push_back(expected);
            if (probeTime > rt::Duration::zero()) bench.clock->advance(probeTime);
            if (onFetch) onFetch();
            DiagnosticResponse response;
            response.target = resolver;
            response.validAnswer = answers;
            response.detail = answers ? "DNS 应答有效" : "请求超时";
            // A probe without a valid answer reports no socket, even when probeSockets is set.
            if (answers && probeSockets) response.socket = socketOf(resolver);
            co_return response;
        };
        system.bundle = bundle;
        // Keeps a reference to each monitor handed out, so a test can drive it after the checklist
        // has taken it.
        system.makePathMonitor = [this] {
            monitors.push_back(std::make_shared<controllertest::ScriptedPathMonitor>());
            return monitors.back();
        };
        checklist = ConnectionChecklist::make(bench.runtime.executor(), std::move(system));
        bench.core->respond = [this](const CoreRequest& request) { return core(request); };
    }
    // A running check is told to leave and then driven to its end, because its tasks still call
    // lambdas that use this rig. The checklist is released before the store it works on, and the
    // scratch files go last.
    ~ChecklistRig() {
        if (checklist->running()) checklist->leave();
        finish();
        checklist.reset();
        store.reset();
        std::filesystem::remove_all(scratch);
    }
    // A copy's checklist would still call lambdas bound to the first rig.
    ChecklistRig(const ChecklistRig&) = delete;
    ChecklistRig& operator=(const ChecklistRig&) = delete;

    // Signed in with one line, both switches as given, the guard connected through the store's controller.
    void signIn(bool tun = true, bool proxy = false) {
        GuardStoreInspector inspector(*store);
        inspector.setEndpoints({storetest::line("hk-1")});
        inspector.signIn("user@example.com");
        store->setSelection("hk-1");
        // Matches the default coreMode; if the two differ, the line check reports a mismatch.
        store->setMode(RoutingMode::rules);
        bench.run(store->setConnectionModes(tun, proxy));
    }
    void connect(bool tun = true, bool proxy = false) {
        signIn(tun, proxy);
        // These must be set before the start, since core() answers the start command with
        // statusReply(), which reads them. With proxy on, both the guard and the system settings
        // point to 18080.
        guardTun = tun;
        guardProxy = proxy ? std::optional(proxyPort) : std::nullopt;
        if (proxy) systemProxy = static_cast<int>(proxyPort);
        auto started = rt::spawn(bench.runtime.executor(), store->tunnel()->start(controllertest::ControllerRig::plan(),
                                                                                  tun, proxy, store->sessionEpoch()));
        bench.settle();
        // A failed ASSERT returns from connect only; the calling test goes on.
        ASSERT_TRUE(started.isFinished() && !started.error()) << "the guard did not connect";
        // Makes the active account equal to the store's own key, so that the guard counts as
        // belonging to the signed-in user.
        GuardStoreInspector(*store).setActiveProcessAccount(store->processAccountKey());
        ASSERT_EQ(store->tunnel()->phase(), TunnelPhase::connected);
    }

    // The core's status: connected with every field of the guard, its round of diagnostic sockets.
    CoreReply statusReply() const {
        // Built afresh on each call, so a member changed in mid-run appears in the next reply.
        // Account session and active line come from the store and agree with it by default.
        RuntimeStatus status;
        status.phase = corePhase;
        status.activeID = store->diagnosticNode();
        status.connectionGeneration = generation;
        status.networkRevision = 3;
        status.routeMode = coreMode;
        status.tunEnabled = guardTun;
        status.systemProxyPort = guardProxy;
        status.lastFailure = lastFailure;
        CoreReply reply(status, statusError);
        reply.accountSession = store->sessionEpoch();
        reply.coreProcessID = pid;
        reply.utunName = utun;
        // Port 0 means that no proxy listener exists.
        reply.diagnosticListenerPort = guardProxy.value_or(0);
        return reply;
    }
    DiagnosticSocket socketOf(DiagnosticResolver resolver) const {
        const int second = resolver == DiagnosticResolver(DiagnosticResolver::google) ? 1 : 0;
        return guardProxy ? DiagnosticSocket(resolver, "127.0.0.1", 50001 + second, true)
                          : DiagnosticSocket(resolver, "10.0.0.2", 40001 + second, false);
    }
    std::optional<Outcome> core(const CoreRequest& request) {
        if (request.command == Command::start) return Outcome{statusReply(), nullptr, false};
        if (request.command == Command::status) {
            // An answer tied to the current check wins over the queue and stays in place, so
            // repeated status requests at that check get the same outcome. It applies only while a
            // run is active.
            if (auto during = statusDuring.find(checklist->current());
                checklist->running() && during != statusDuring.end()) {
                return during->second;
            }
            if (!statusOutcomes.empty()) {
                Outcome outcome = statusOutcomes.front();
                statusOutcomes.pop_front();
                // An outcome with no reply, no error and no hold is used up but falls through to
                // the normal reply. Queuing such a blank lets a test aim at a later status
                // request.
                if (outcome.reply || outcome.error || outcome.held) return outcome;
            }
            return Outcome{statusReply(), nullptr, false};
        }
        if (request.command == Command::beginDiagnostic) {
            // Returns before roundBegan is set, so a scripted begin opens no round in the fake.
            if (beginOutcome) return *beginOutcome;
            roundBegan = bench.clock->now(rt::ClockKind::monotonic);
            CoreReply reply = statusReply();
            // Changes the begin reply alone: with beginPID 777, later status replies still carry
            // 4242.
            if (beginPID) reply.coreProcessID = *beginPID;
            return Outcome{reply, nullptr, false};
        }
        if (request.command == Command::endDiagnostic) {
            // A queued end leaves roundBegan as it is, so a second end request can still close the
            // round normally.
            if (!endOutcomes.empty()) {
                Outcome outcome = endOutcomes.front();
                endOutcomes.pop_front();
                return outcome;
            }
            CoreReply reply = statusReply();
            // A round ends by itself 40 s after it began; an expired round has no sockets.
            const bool expired = roundBegan && bench.clock->now(rt::ClockKind::monotonic) - *roundBegan > 40s;
            // Exactly 40 s still yields sockets and anything longer does not. Without a recorded
            // begin nothing can expire, so sockets are returned.
            if (coreSockets && !expired) {
                reply.diagnosticSockets = std::vector<DiagnosticSocket>{socketOf(DiagnosticResolver::cloudflare),
                                                                        socketOf(DiagnosticResolver::google)};
            }
            // Keeps a later end from being timed against the round just closed.
            roundBegan.reset();
            return Outcome{reply, nullptr, false};
        }
        return std::nullopt;
    }

    // Opening the file truncates it, so the list replaces the old servers; it is closed on return,
    // ready for the next read.
    void writeResolvers(const std::vector<std::string>& servers) {
        std::ofstream file(resolvConf);
        file << "# written by the rig\n";
        for (const auto& server : servers)
            file << "nameserver " << server << "\n";
    }

    // Runs the check until it stops running without moving the clock (the workers' tools included).
    void finish() {
        // The bound of 200 turns a stuck check into a failed assertion in the test instead of an
        // endless loop.
        for (int round = 0; round < 200 && checklist && checklist->running(); ++round) {
            bench.settle();
            // While no guard runs, the check can wait for the line's own probe, which nobody else
            // answers here. Completed probes are skipped so that none is resumed twice.
            for (auto& probe : bench.probes.lineProbes)
                if (!probe.answer.isCompleted()) probe.answer.resume(idleLine);
            // Worker results can queue new tasks, which the next round, or the last settle, picks
            // up.
            bench.drainWorkers();
        }
        bench.settle();
    }
    // The core requests of the run: (command, the run's id) for every diagnostic request.
    std::vector<CoreRequest> diagnosticRequests() const {
        std::vector<CoreRequest> found;
        // Traffic without a run id is left out, so counts reflect what the self-check asked for.
        for (const auto& request : bench.core->sent)
            if (request.diagnosticID) found.push_back(request);
        return found;
    }
    std::size_t count(Command command) const {
        std::size_t n = 0;
        for (const auto& request : diagnosticRequests())
            n += request.command == command;
        return n;
    }

    // Must stay the first member: scratch and tools are initialised from it, and members are
    // destroyed in reverse order.
    storetest::StoreRig bench;
    std::filesystem::path scratch = bench.scratch / "checklist";
    std::filesystem::path bundle = scratch / "托维.app";
    // The comma operator creates the directory before giving the path, so the constructor can
    // write the file straight away.
    std::filesystem::path resolvConf = (std::filesystem::create_directories(scratch), scratch / "resolv.conf");
    std::shared_ptr<GuardStore> store;
    std::shared_ptr<ConnectionChecklist> checklist;
    std::shared_ptr<RecordedTools> tools = std::make_shared<RecordedTools>(bench.clock);
    std::vector<std::shared_ptr<controllertest::ScriptedPathMonitor>> monitors;

    // System readers.
    std::string physical = "eth0|10.0.0.2|10.0.0.1/unavailable";
    // What the system is set to, kept apart from guardProxy, which is what the core claims. Tests
    // create a mismatch by changing one of them.
    std::optional<int> systemProxy;
    bool proxyReadable = true;
    int proxyReads = 0;
    std::optional<DesktopMirrorStatus> mirror;
    // A utun named by the core must also be listed here to count as present.
    std::set<std::string> interfaces{"utun5", "eth0"};
    NetworkCoexistence::Sample sample{
        {NetworkCoexistence::ProxyChoice::direct(), NetworkCoexistence::ProxyChoice::direct()},
        {NetworkCoexistence::RouteChoice::ordinary(), NetworkCoexistence::RouteChoice::ordinary(),
         NetworkCoexistence::RouteChoice::ordinary(), NetworkCoexistence::RouteChoice::ordinary()}};
    // The probe double: answers, with sockets, each probe taking `probeTime`.
    bool answers = true;
    bool probeSockets = true;
    rt::Duration probeTime{0};
    // Runs inside every fetch, so a hook has to bear being called twice in a run with two
    // resolvers.
    std::function<void()> onFetch;
    // What the selected line's own probe answers while no guard runs.
    SelectedLineEvidence idleLine = SelectedLineEvidence::responded;
    // The port each fetch was told to expect, in call order; empty means no proxy was expected.
    std::vector<std::optional<int>> fetchedWith;

    // The fake core.
    RuntimePhase corePhase = RuntimePhase::connected;
    std::string coreMode = "rules";
    // Drawn once per rig, so all replies belong to the same connection unless a test replaces it.
    Uuid generation = Uuid::random();
    bool guardTun = true;
    std::optional<std::int64_t> guardProxy;
    std::optional<std::string> lastFailure;
    std::optional<std::string> statusError;
    std::optional<std::int32_t> pid = corePID;
    std::optional<std::int32_t> beginPID;
    std::optional<std::string> utun = "utun5";
    bool coreSockets = true;
    std::deque<Outcome> statusOutcomes;
    // Entries are not consumed, unlike those in the two queues.
    std::map<MacCheck, Outcome> statusDuring;  // the status answer while the run is at a check
    std::optional<Outcome> beginOutcome;
    std::deque<Outcome> endOutcomes;
    std::optional<rt::Instant> roundBegan;
};

}  // namespace tovek::checklisttest
