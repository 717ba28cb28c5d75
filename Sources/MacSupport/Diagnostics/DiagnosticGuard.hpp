#pragma once

// The identity of one live guarded connection, taken from the core's status when a self-check run starts. Every
// later reply of the run must still match it; otherwise the connection changed under the check (a reconnect, a
// new network revision, another line, route mode, TUN mode or proxy port, a restarted core, another application
// session, a failed reply) and the result no longer describes it. Never serialised.

#include <cstdint>
#include <optional>
#include <string>

#include "GuardDomain/Status/RuntimeStatus.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {

struct DiagnosticGuard {
    Uuid generation;                        // connectionGeneration
    std::int64_t network = 0;               // networkRevision
    std::string node;                       // activeID
    std::string mode;                       // routeMode
    bool tun = false;                       // tunEnabled
    std::optional<std::int64_t> proxyPort;  // systemProxyPort, absent equal only to absent

    // The guard of a connected status that carries connectionGeneration, networkRevision, activeID, routeMode and
    // tunEnabled; nothing for any other phase or when one of them is absent.
    static std::optional<DiagnosticGuard> from(const RuntimeStatus& status);

    // Whether `reply` still belongs to this guard's connection, to the application session `account` and to the
    // core process `pid`: no error, that account session and process id present and equal, and a guard from its
    // status equal to this one.
    bool matches(const CoreReply& reply, const Uuid& account, std::int32_t pid) const;

    friend bool operator==(const DiagnosticGuard&, const DiagnosticGuard&) = default;
};

}  // namespace tovek
