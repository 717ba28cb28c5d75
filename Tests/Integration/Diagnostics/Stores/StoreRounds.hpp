#pragma once

// The rounds of the store writer (StoreWriter.cpp) and how the test reads them back. Round n leaves its store in
// a state that names n, so after a kill the test can say which round's state the file holds:
//   journal  receipt n saved (id "TVD-" + n in 32 hexadecimal digits, created n, a ticket number of a length
//            that varies with n, so that older receipts make room as the file nears its limit)
//   history  an event at n seconds after `historyBase` added
//   usage    a snapshot of `usageRows` rows, every counter n, merged (counters only grow, so all rows read n)

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "GuardDomain/Diagnostics/DiagnosticReceipt.hpp"
#include "GuardDomain/Usage/ProcessUsage.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::storerounds {

inline const std::string owner(64, 'a');
inline constexpr double historyBase = 800'000'000;  // 2026 in seconds since 2001
inline constexpr std::size_t usageRows = 512;
inline const Uuid usageSession = *Uuid::parse("5E55104E-0000-4000-8000-000000000001");
inline std::int64_t usageBucket() { return static_cast<std::int64_t>(Date(historyBase).unixSeconds()) / 300; }

inline std::string receiptID(std::int64_t n) {
    char id[40];
    std::snprintf(id, sizeof id, "TVD-%032llx", static_cast<unsigned long long>(n));
    return id;
}

inline DiagnosticReceipt receipt(std::int64_t n) {
    DiagnosticReceipt r;
    r.id = receiptID(n);
    r.owner = owner;
    r.hash = std::string(64, 'c');
    r.created = Date(static_cast<double>(n));
    r.state = n % 2 ? DiagnosticReceipt::State::sending : DiagnosticReceipt::State::local;
    r.ticketNo = std::string(static_cast<std::size_t>(n % 7) * 2000, 'T');
    return r;
}

inline DiagnosticEvent historyEvent(std::int64_t n) {
    return {Date(historyBase + static_cast<double>(n)), n % 2 ? GuardEvent::wake : GuardEvent::connected};
}

inline ProcessUsageSnapshot usageSnapshot(std::int64_t n) {
    ProcessUsageSnapshot snapshot{Uuid::random(), usageSession, {}};
    for (std::size_t i = 0; i < usageRows; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064zx", i);
        snapshot.totals.push_back({key, "program " + std::to_string(i), n, n, usageBucket()});
    }
    return snapshot;
}

}  // namespace tovek::storerounds
