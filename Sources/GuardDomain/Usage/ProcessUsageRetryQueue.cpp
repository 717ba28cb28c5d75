#include "GuardDomain/Usage/ProcessUsageRetryQueue.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace tovek {

namespace {

struct Entry {
    const std::string* account;
    std::string session;  // the key's upper-case text, the third rule of the order
    Uuid key;
    const ProcessTrafficTotal* row;
};

}  // namespace

bool ProcessUsageRetryQueue::trim(PendingProcessUsage& pending, std::int64_t limit) {
    const std::size_t kept = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    std::size_t rows = 0;
    for (const auto& [account, sessions] : pending) {
        for (const auto& [session, snapshot] : sessions)
            rows += snapshot.totals.size();
    }
    if (rows <= kept && !(limit < 0 && rows > 0)) return false;

    std::vector<Entry> entries;
    entries.reserve(rows);
    for (const auto& [account, sessions] : pending) {
        for (const auto& [session, snapshot] : sessions) {
            std::string text = session.string();
            for (const auto& row : snapshot.totals)
                entries.push_back(Entry{&account, text, session, &row});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.row->bucket != b.row->bucket) return a.row->bucket > b.row->bucket;
        return std::tie(*a.account, a.session, a.row->owner) < std::tie(*b.account, b.session, b.row->owner);
    });
    entries.resize(std::min(kept, entries.size()));

    PendingProcessUsage trimmed;
    for (const auto& entry : entries) {
        const ProcessUsageSnapshot& source = pending.at(*entry.account).at(entry.key);
        auto& sessions = trimmed[*entry.account];
        auto [slot, added] = sessions.try_emplace(entry.key);
        if (added) {
            slot->second.id = source.id;
            slot->second.session = entry.key;
        }
        slot->second.totals.push_back(*entry.row);
    }
    pending = std::move(trimmed);
    return true;
}

}  // namespace tovek
