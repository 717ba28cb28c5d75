#pragma once

// The bound on per-process rows the store holds because their write to the local database has not succeeded yet:
// a database that keeps failing must not make the application's memory grow without end. Trimming drops the
// oldest traffic first, whole buckets from the old end; pure, no state, no input or output.
//
//     PendingProcessUsage pending;                       // account key → core session → rows not yet written
//     if (ProcessUsageRetryQueue::trim(pending, 8192)) { /* older rows were dropped */ }

#include <cstdint>
#include <map>
#include <string>

#include "GuardDomain/Usage/ProcessUsage.hpp"

namespace tovek {

// Rows received and not yet written: account key → session → one snapshot holding that session's merged rows.
using PendingProcessUsage = std::map<std::string, std::map<Uuid, ProcessUsageSnapshot>>;

struct ProcessUsageRetryQueue {
    ProcessUsageRetryQueue() = delete;

    // Leaves `pending` as it is and returns false while it holds at most `limit` rows (a negative limit counts
    // as 0). Otherwise keeps the first `limit` rows in the order newest bucket, then account key, then session
    // text (upper case), then owner; each kept snapshot keeps its id and holds its rows in that order; sessions
    // and accounts left without rows disappear. Returns true. Never fails.
    static bool trim(PendingProcessUsage& pending, std::int64_t limit);
};

}  // namespace tovek
