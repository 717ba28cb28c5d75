#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/CaptureOwnership.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"

using namespace tovek;

namespace {

const Uuid session = *Uuid::parse("0F8E5C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
const Uuid generation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

CoreReply connectedReply() {
    CoreReply reply;
    reply.status.phase = RuntimePhase::connected;
    reply.status.connectionGeneration = generation;
    reply.status.networkRevision = 3;
    reply.accountSession = session;
    reply.coreProcessID = 4242;
    reply.utunName = "utun7";
    reply.diagnosticListenerPort = 18080;
    return reply;
}

TEST(CaptureOwnership, ALiveCoreOfThisSession) {
    auto reply = connectedReply();
    EXPECT_EQ(CaptureOwnership::of(&reply, session), CaptureOwnership::live({.pid = 4242,
                                                                             .generation = generation,
                                                                             .revision = 3,
                                                                             .interface = "utun7",
                                                                             .port = 18080,
                                                                             .listenerKnown = true}));

    reply.diagnosticListenerPort = 0;  // the core reports no listening local proxy
    auto noListener = CaptureOwnership::of(&reply, session);
    ASSERT_EQ(noListener.kind(), CaptureOwnership::Case::live);
    EXPECT_EQ(noListener.liveValue()->port, std::nullopt);
    EXPECT_TRUE(noListener.liveValue()->listenerKnown);

    reply.diagnosticListenerPort.reset();
    auto silent = CaptureOwnership::of(&reply, session);
    ASSERT_EQ(silent.kind(), CaptureOwnership::Case::live);
    EXPECT_EQ(silent.liveValue()->port, std::nullopt);
    EXPECT_FALSE(silent.liveValue()->listenerKnown);
    // Two live values that differ only in listenerKnown are not equal.
    EXPECT_NE(noListener, silent);
}

TEST(CaptureOwnership, EveryMissingPieceIsUnknown) {
    const std::vector<std::pair<const char*, std::function<void(CoreReply&)>>> faults = {
        {"error", [](CoreReply& r) { r.error = "CORE_OPERATION_FAILED_X"; }},
        {"no session", [](CoreReply& r) { r.accountSession.reset(); }},
        {"another session", [](CoreReply& r) { r.accountSession = generation; }},
        {"no process", [](CoreReply& r) { r.coreProcessID.reset(); }},
        {"process 1", [](CoreReply& r) { r.coreProcessID = 1; }},
        {"no generation", [](CoreReply& r) { r.status.connectionGeneration.reset(); }},
        {"no revision", [](CoreReply& r) { r.status.networkRevision.reset(); }},
        {"no utun", [](CoreReply& r) { r.utunName.reset(); }},
        {"stopped", [](CoreReply& r) { r.status.phase = RuntimePhase::stopped; }},
    };
    for (const auto& [name, fault] : faults) {
        auto reply = connectedReply();
        fault(reply);
        EXPECT_EQ(CaptureOwnership::of(&reply, session), CaptureOwnership::unknown()) << name;
    }
    EXPECT_EQ(CaptureOwnership::of(nullptr, session), CaptureOwnership::unknown());
    auto recovering = connectedReply();
    recovering.status.phase = RuntimePhase::recovering;
    EXPECT_EQ(CaptureOwnership::of(&recovering, session).kind(), CaptureOwnership::Case::live);
}

}  // namespace
