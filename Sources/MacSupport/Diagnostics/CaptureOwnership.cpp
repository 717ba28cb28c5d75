/*
 * Turns a core's reply into an ownership verdict through guards that return unknown, so a live
 * value is built only from fields already found present; idle never comes from here.
 */
#include "MacSupport/Diagnostics/CaptureOwnership.hpp"

#include "MacSupport/IPC/CoreRecords.hpp"

namespace tovek {

CaptureOwnership CaptureOwnership::of(const CoreReply* reply, const Uuid& session) {
    if (reply == nullptr || reply->error || reply->accountSession != session) {
        return unknown();
    }
    if (!reply->coreProcessID || *reply->coreProcessID < 2) {
        return unknown();
    }
    const auto& status = reply->status;
    // The unchecked dereferences below depend on this test.
    if (!status.connectionGeneration || !status.networkRevision || !reply->utunName) {
        return unknown();
    }
    if (status.phase == RuntimePhase::stopped) {
        return unknown();
    }
    Live value{.pid = *reply->coreProcessID,
               .generation = *status.connectionGeneration,
               .revision = *status.networkRevision,
               .interface = *reply->utunName,
               .port = std::nullopt,
               .listenerKnown = reply->diagnosticListenerPort.has_value()};
    // A reported 0 leaves port empty but listenerKnown true; 8080 fills port too; no report leaves
    // port empty and listenerKnown false.
    if (reply->diagnosticListenerPort && *reply->diagnosticListenerPort != 0) {
        value.port = *reply->diagnosticListenerPort;
    }
    return live(std::move(value));
}

}  // namespace tovek
