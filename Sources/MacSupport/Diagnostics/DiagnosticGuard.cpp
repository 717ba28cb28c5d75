#include "MacSupport/Diagnostics/DiagnosticGuard.hpp"

namespace tovek {

std::optional<DiagnosticGuard> DiagnosticGuard::from(const RuntimeStatus& status) {
    if (status.phase != RuntimePhase::connected) return std::nullopt;
    if (!status.connectionGeneration || !status.networkRevision || !status.activeID || !status.routeMode ||
        !status.tunEnabled) {
        return std::nullopt;
    }
    return DiagnosticGuard{*status.connectionGeneration, *status.networkRevision, *status.activeID, *status.routeMode,
                           *status.tunEnabled,           status.systemProxyPort};
}

bool DiagnosticGuard::matches(const CoreReply& reply, const Uuid& account, std::int32_t pid) const {
    if (reply.error) return false;
    if (!reply.accountSession || *reply.accountSession != account) return false;
    if (!reply.coreProcessID || *reply.coreProcessID != pid) return false;
    auto current = from(reply.status);
    return current && *current == *this;
}

}  // namespace tovek
