#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "GuardDomain/Diagnostics/DiagnosticDraft.hpp"
#include "GuardDomain/Diagnostics/MacDiagnosticBody.hpp"
#include "GuardDomain/Diagnostics/SecretScan.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "GuardDomain/Trace/AttemptTrace.hpp"

using namespace tovek;

// Every text the store puts into a report must pass the capture filter, or no
// report could ever be drafted. This builds the fullest texts the records write.
TEST(ReportBody, TheRecordsReportsPassTheCaptureFilter) {
    std::int64_t now = 1'000;
    AttemptTrace trace(*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), TraceLayer::app, AttemptMode::tunAndProxy,
                       [&now] { return now; });
    std::int64_t start = trace.uptimeMs();
    now += 40;
    trace.record(TraceStep::startAccepted, TraceOutcome::ok, start);
    trace.failure(TraceStep::connect, GuardError::server("HY2_NOT_AUTHENTICATED"), start);
    trace.failure(TraceStep::connect, std::system_error(ETIMEDOUT, std::generic_category()), start);
    trace.failure(TraceStep::connect, GuardError::invalidCredentials(), start);
    trace.failure(TraceStep::connect, GuardError::server("直连测速超时或目标未响应"), start);
    trace.record(TraceStep::configuration, TraceOutcome::failed, start,
                 TraceCause{TraceDomain::generic, std::nullopt, TraceCause::known("MISSING_RECEIPT")});
    trace.record(TraceStep::retry, TraceOutcome::retry, start, TraceCause::httpProxy("noEntry", "match"));
    const std::string attempt = trace.snapshot().report();

    RuntimeStatus status(RuntimePhase::recovering, "3f1a9c", 41.7, {});
    status.lastHealthCheck = Date(794045730.5);
    status.lastRecoveryAttempt = Date(794045731.25);
    status.recoveryAttempts = 3;
    status.requiresManualResume = false;
    status.tunEnabled = true;
    status.systemProxyPort = 7890;
    status.routeMode = "rules";
    status.startupFailure = "LOCAL_PROXY_PORT";
    status.lastFailure = "HEALTH_TARGET";
    status.record(GuardEvent::healthFailed, Date(794045729));
    status.record(GuardEvent::recovering, Date(794045730));
    const std::string runtime = "tunRequested=true\nsystemProxyRequested=false\n" + status.report();

    DiagnosticReceipt previous;
    previous.uploadResult = TraceOutcome::timeout;
    previous.uploadDurationMs = 30001;
    previous.uploadCause = TraceCause{TraceDomain::url, -1001, std::nullopt};
    const std::string previousUpload = "previous " + previous.uploadSummary().value();

    for (const auto& text : {attempt, runtime, previousUpload})
        EXPECT_FALSE(revealsSecret(text)) << text;

    auto body = MacDiagnosticBody::compose(attempt, "", "", runtime, "", previousUpload);
    auto draft = DiagnosticDraft::capture(std::string(64, 'c'), body, Date(794045800));
    EXPECT_NO_THROW(draft.validate());
    EXPECT_NE(draft.payload.find("followup "), std::string::npos);
    EXPECT_NE(draft.payload.find("event="), std::string::npos);
    EXPECT_NE(draft.payload.find("previous upload timeout 30001ms url -1001"), std::string::npos);
}
