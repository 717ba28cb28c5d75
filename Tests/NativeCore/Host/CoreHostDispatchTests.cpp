// The host's dispatch on an idle host: the trace step each command records, its refusal or `skipped`, and the
// commands that record nothing on success; the trace a start names and the snapshot a reply carries.

#include <gtest/gtest.h>

#include "CoreHostStandIns.hpp"

using tovek::AttemptEvent;
using tovek::AttemptSnapshot;
using tovek::CoreReply;
using tovek::CoreRequest;
using tovek::RuntimePhase;
using tovek::TraceOutcome;
using tovek::TraceStep;
using tovek::Uuid;
using tovek::standins::HostHarness;
using Command = CoreRequest::Command;

namespace {

const AttemptEvent& lastEvent(const AttemptSnapshot& snapshot) {
    return snapshot.recent.empty() ? *snapshot.first : snapshot.recent.back();
}

// A host whose session trace exists: a start that names an attempt (and fails, having no plan) makes it.
struct TracedHost {
    HostHarness h;
    Uuid attempt = Uuid::random();

    TracedHost() {
        CoreRequest start(Command::start);
        start.attemptID = attempt;
        const CoreReply reply = h.send(start);
        EXPECT_TRUE(reply.error && reply.error->starts_with("CORE_OPERATION_FAILED_")) << reply.error.value_or("none");
        EXPECT_TRUE(reply.attempt.has_value());
    }

    CoreReply send(CoreRequest request) {
        request.attemptID = attempt;
        return h.send(std::move(request));
    }
};

}  // namespace

TEST(CoreHostDispatch, EveryCommandOnAnIdleHost) {
    struct Case {
        const char* name;
        Command command;
        bool diagnosticID = false;
        std::optional<bool> tunEnabled;
        std::optional<std::string> error;  // the failure reply's code, or success
        std::optional<TraceStep> step;     // the step recorded, none for a silent success
        TraceOutcome outcome = TraceOutcome::ok;
    };
    const std::vector<Case> cases = {
        {"status", Command::status, false, {}, {}, {}},
        {"status in a diagnostic", Command::status, true, {}, {}, {}},
        {"beginDiagnostic without id",
         Command::beginDiagnostic,
         false,
         {},
         "DIAGNOSTIC_SESSION",
         TraceStep::ipcRequest,
         TraceOutcome::failed},
        {"beginDiagnostic idle",
         Command::beginDiagnostic,
         true,
         {},
         "DIAGNOSTIC_SESSION",
         TraceStep::ipcRequest,
         TraceOutcome::failed},
        {"endDiagnostic idle",
         Command::endDiagnostic,
         true,
         {},
         "DIAGNOSTIC_SESSION",
         TraceStep::ipcRequest,
         TraceOutcome::failed},
        {"disconnect", Command::disconnect, false, {}, {}, TraceStep::disconnect},
        {"resume", Command::resume, false, {}, {}, TraceStep::resume, TraceOutcome::skipped},
        {"catalogue", Command::catalogue, false, {}, "CATALOGUE", TraceStep::catalogue, TraceOutcome::failed},
        {"suspend", Command::suspend, false, {}, {}, TraceStep::sleep, TraceOutcome::skipped},
        {"wake", Command::wake, false, {}, {}, TraceStep::wake, TraceOutcome::skipped},
        {"tun without a value", Command::tun, false, {}, "TUN_MODE_STATE", TraceStep::tun, TraceOutcome::failed},
        {"tun idle", Command::tun, false, false, "TUN_MODE_STATE", TraceStep::tun, TraceOutcome::failed},
        {"install",
         Command::install,
         false,
         {},
         "UPDATE_REQUIRES_OWN_AUTHORIZATION",
         TraceStep::ipcRequest,
         TraceOutcome::failed},
        {"commitUpdate",
         Command::commitUpdate,
         false,
         {},
         "UPDATE_REQUIRES_OWN_AUTHORIZATION",
         TraceStep::ipcRequest,
         TraceOutcome::failed},
        {"stop", Command::stop, false, {}, {}, TraceStep::ipcRequest},
    };
    TracedHost t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = t.h.inspect();
        CoreRequest request(c.command);
        if (c.diagnosticID) request.diagnosticID = Uuid::random();
        request.tunEnabled = c.tunEnabled;
        // The application's copy is the core's: only a new event sends the snapshot again.
        const CoreReply previous = t.send(CoreRequest(Command::status));
        request.traceRevision = previous.attempt ? previous.attempt->revision : 0;
        const std::int64_t revision = *request.traceRevision;

        const CoreReply reply = t.send(request);
        const auto after = t.h.inspect();

        if (c.error) {
            EXPECT_EQ(reply.error, "CORE_OPERATION_FAILED_" + *c.error);
            // The failure reply carries the stored status and usage only.
            EXPECT_EQ(reply.status, before.status);
            EXPECT_FALSE(reply.coreProcessID || reply.accountSession || reply.diagnosticListenerPort);
        } else {
            EXPECT_EQ(reply.error, std::nullopt);
            EXPECT_EQ(reply.coreProcessID, static_cast<std::int32_t>(::getpid()));
            EXPECT_EQ(reply.status.phase, RuntimePhase::stopped);
            EXPECT_EQ(reply.status.tunEnabled, false);
            EXPECT_EQ(reply.status.systemProxyPort, std::nullopt);
            // The listener port is there exactly for a diagnostic request, 0 without a proxy.
            EXPECT_EQ(reply.diagnosticListenerPort, c.diagnosticID ? std::optional<std::int64_t>(0) : std::nullopt);
        }
        EXPECT_TRUE(reply.processUsage.has_value());
        EXPECT_EQ(reply.selectedLineEvidence, std::nullopt);
        EXPECT_EQ(reply.diagnosticSockets, std::nullopt);
        if (c.step) {
            ASSERT_TRUE(reply.attempt.has_value());
            // stop and disconnect record their restore (`cleanup`) before their own step.
            const bool stops = c.command == Command::stop || c.command == Command::disconnect;
            EXPECT_EQ(reply.attempt->revision, revision + (stops ? 2 : 1));
            EXPECT_EQ(lastEvent(*reply.attempt).step, *c.step);
            EXPECT_EQ(lastEvent(*reply.attempt).outcome, c.outcome);
            EXPECT_EQ(lastEvent(*reply.attempt).layer, tovek::TraceLayer::core);
        } else {
            EXPECT_FALSE(reply.attempt.has_value()) << "a silent command recorded a step";
        }
        // Refusals change nothing but what the table names.
        EXPECT_FALSE(after.running);
        EXPECT_FALSE(after.resumeAfterSleep);
        EXPECT_EQ(after.tunEnabled, before.tunEnabled);
        EXPECT_EQ(after.networkLock, -1);
        if (c.command == Command::catalogue) {
            EXPECT_NE(after.catalogueGeneration, before.catalogueGeneration);
        } else if (c.command != Command::stop && c.command != Command::disconnect) {
            EXPECT_EQ(after.catalogueGeneration, before.catalogueGeneration);
            EXPECT_EQ(after.epoch, before.epoch);
        }
    }
}

TEST(CoreHostDispatch, TheTraceOfAStartAttempt) {
    HostHarness h;
    const Uuid first = Uuid::random();
    CoreRequest start(Command::start);
    start.attemptID = first;
    const CoreReply failed = h.send(start);
    ASSERT_TRUE(failed.attempt.has_value());
    EXPECT_EQ(failed.attempt->id, first);
    const std::int64_t revision = failed.attempt->revision;
    EXPECT_GT(revision, 0);

    // A request without the attempt's id gets no snapshot; one whose revision is current neither.
    EXPECT_FALSE(h.send(CoreRequest(Command::disconnect)).attempt.has_value());
    CoreRequest current(Command::status);
    current.attemptID = first;
    current.traceRevision = revision + 2;  // the disconnect's restore and its own step
    EXPECT_FALSE(h.send(current).attempt.has_value());
    current.traceRevision.reset();
    EXPECT_TRUE(h.send(current).attempt.has_value());

    // The same attempt again keeps its events; a new attempt starts a new trace.
    const CoreReply again = h.send(start);
    ASSERT_TRUE(again.attempt.has_value());
    EXPECT_GT(again.attempt->revision, revision + 2);
    EXPECT_EQ(again.attempt->first, failed.attempt->first);
    start.attemptID = Uuid::random();
    const CoreReply fresh = h.send(start);
    ASSERT_TRUE(fresh.attempt.has_value());
    EXPECT_EQ(fresh.attempt->id, *start.attemptID);
    EXPECT_LE(fresh.attempt->revision, revision);
}

TEST(CoreHostDispatch, UsageIsPublishedFinalOnlyForStopAndDisconnect) {
    // An unacknowledged snapshot comes again in every reply, until a final one replaces it.
    HostHarness h;
    const Uuid pending = h.send(CoreRequest(Command::status)).processUsage->id;
    for (const Command command : {Command::status, Command::suspend, Command::tun, Command::install}) {
        SCOPED_TRACE(std::string(CoreRequest::wireName(command)));
        EXPECT_EQ(h.send(CoreRequest(command)).processUsage->id, pending);
    }
    for (const Command command : {Command::disconnect, Command::stop}) {
        SCOPED_TRACE(std::string(CoreRequest::wireName(command)));
        const Uuid before = h.send(CoreRequest(Command::status)).processUsage->id;
        EXPECT_NE(h.send(CoreRequest(command)).processUsage->id, before);
    }
    // Acknowledged, the next reply is a new one.
    CoreRequest acknowledging(Command::status);
    acknowledging.processUsageAck = h.send(CoreRequest(Command::status)).processUsage->id;
    EXPECT_NE(h.send(acknowledging).processUsage->id, *acknowledging.processUsageAck);
}
