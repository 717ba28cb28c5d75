#include <gtest/gtest.h>

#include <set>
#include <string>

#include "GuardDomain/Trace/CaseName.hpp"
#include "GuardDomain/Trace/TraceKinds.hpp"

using namespace tovek;

// The core picks a command's step by name: its own name when that is a step, else ipcRequest, and sleep for
// suspend. This is that table, run against the declared steps.
TEST(TraceStep, CommandsFindTheirStepsByName) {
    auto stepOfCommand = [](std::string_view command) {
        if (command == "suspend") return TraceStep::sleep;
        return caseNamed<TraceStep>(command).value_or(TraceStep::ipcRequest);
    };
    const std::pair<const char*, TraceStep> table[] = {
        {"start", TraceStep::ipcRequest},
        {"status", TraceStep::status},
        {"beginDiagnostic", TraceStep::ipcRequest},
        {"endDiagnostic", TraceStep::ipcRequest},
        {"stop", TraceStep::ipcRequest},
        {"disconnect", TraceStep::disconnect},
        {"resume", TraceStep::resume},
        {"catalogue", TraceStep::catalogue},
        {"select", TraceStep::select},
        {"suspend", TraceStep::sleep},
        {"wake", TraceStep::wake},
        {"tun", TraceStep::tun},
        {"install", TraceStep::ipcRequest},
        {"commitUpdate", TraceStep::ipcRequest},
    };
    for (const auto& [command, step] : table)
        EXPECT_EQ(stepOfCommand(command), step) << command;
    EXPECT_FALSE(caseNamed<TraceStep>("suspend").has_value());
}

// Every step is described (the description is written in two halves), names are distinct, and the wire
// string reads back to the same step.
TEST(TraceStep, EveryStepHasADistinctNameThatReadsBack) {
    std::set<std::string> names;
    for (int i = 0; i < traceStepCount; ++i) {
        const auto step = static_cast<TraceStep>(i);
        const auto name = caseName(step);
        ASSERT_FALSE(name.empty()) << "step " << i << " is not described";
        EXPECT_TRUE(names.insert(std::string(name)).second) << name;
        EXPECT_EQ(caseNamed<TraceStep>(name), step) << name;
    }
    EXPECT_EQ(traceStepCount, 58);
    for (const char* name : {"ipcWrite", "launchHelper", "proxyApply", "peerDNS", "startAccepted", "health"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    for (const char* notAStep : {"", "IPCWRITE", "ipcwrite", "ipcWrite ", "unknown"}) {
        EXPECT_FALSE(caseNamed<TraceStep>(notAStep).has_value()) << notAStep;
    }
}

TEST(TraceOutcome, FailuresAreFailedTimeoutAndCancelled) {
    EXPECT_TRUE(isFailure(TraceOutcome::failed));
    EXPECT_TRUE(isFailure(TraceOutcome::timeout));
    EXPECT_TRUE(isFailure(TraceOutcome::cancelled));
    EXPECT_FALSE(isFailure(TraceOutcome::ok));
    EXPECT_FALSE(isFailure(TraceOutcome::skipped));
    EXPECT_FALSE(isFailure(TraceOutcome::retry));
}
