// Per-process usage records: snapshots the core pushes, kept per account and core session, written by one loop
// into the account's database, with failed rows kept within a bound for the next try.

#include "MacApp/Store/GuardStore.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Runtime/Blocking.hpp"

namespace tovek {

namespace {

// Three notices share processUsageError: this one when trimming dropped older rows on arrival, the
// next when a write failed with its rows kept, the last when a write failed and trimming dropped
// some as well.
constexpr std::string_view boundText = "本地统计重试已达上限，较早的记录已省略。";
constexpr std::string_view unsavedText = "本地统计暂未保存，请检查存储空间和访问权限。";
constexpr std::string_view unsavedBoundText = "本地统计暂未保存；重试已达上限，较早记录已省略。";

}  // namespace

// Lower-casing before hashing gives one account one key however its address is typed: "A@x" and
// "a@x" hash alike. The key names the database file and the pending entry. It is empty while no
// bootstrap is held.
std::optional<std::string> GuardStore::processAccountKey() const {
    if (!bootstrap_) return std::nullopt;
    return hexString(crypto::sha256(toBytes(asciiLowercased(bootstrap_->account.email))));
}

// Rows are filed under the account that was active when they arrived, so a later account change
// cannot move them. A second snapshot of the same core session is merged into the waiting one
// instead of queued beside it.
void GuardStore::receiveProcessUsage(ProcessUsageSnapshot snapshot) {
    if (!savesPreferences_ || !activeProcessAccount_ || snapshot.totals.empty()) return;
    auto& sessions = pendingProcessUsage_[*activeProcessAccount_];
    auto found = sessions.find(snapshot.session);
    if (found != sessions.end()) {
        found->second = found->second.merging(snapshot, processUsageLimit);
    } else {
        // The key is copied before the snapshot is moved, so the two arguments of emplace do not
        // depend on each other.
        Uuid session = snapshot.session;
        sessions.emplace(session, std::move(snapshot));
    }
    if (ProcessUsageRetryQueue::trim(pendingProcessUsage_, processUsageLimit)) {
        publish(processUsageError_, std::optional<std::string>(boundText), StoreField::processUsageError);
    }
    beginProcessWrite();
}

bool GuardStore::processWriteRunning() const { return processWriteTask_ && !processWriteTask_.isFinished(); }

// At most one loop runs at a time; a snapshot that arrives during a write stays in the map and the
// running loop picks it up. The weak pointer keeps a queued task from prolonging the store's life,
// while the lock inside holds it for the whole write.
void GuardStore::beginProcessWrite() {
    if (processWriteRunning() || pendingProcessUsage_.empty()) return;
    std::weak_ptr<GuardStore> weak = weak_from_this();
    auto loop = [weak]() -> rt::Awaitable<void> {
        auto store = weak.lock();
        if (!store) co_return;
        co_await store->writePendingUsage();
    };
    processWriteTask_ = rt::spawn(configuration_.main, std::move(loop));
}

rt::Awaitable<void> GuardStore::writePendingUsage() {
    // Each round takes one session out of the map before the first await. Snapshots may change the
    // map during the write, so no iterator or reference into it is kept across the await.
    while (!pendingProcessUsage_.empty()) {
        auto account = pendingProcessUsage_.begin();
        const std::string key = account->first;
        auto taken = account->second.begin();
        const Uuid session = taken->first;
        ProcessUsageSnapshot rows = std::move(taken->second);
        account->second.erase(taken);
        // An emptied account is removed at once, because an empty outer map is what tells the loop
        // and the flush that nothing is left.
        if (account->second.empty()) pendingProcessUsage_.erase(account);

        std::exception_ptr failure;
        try {
            auto store = co_await database(key);
            co_await store->merge(rows);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            publish(processUsageError_, std::optional<std::string>(), StoreField::processUsageError);
            continue;
        }
        // A failed merge wrote nothing, so all its rows go back, merged under any that arrived meanwhile.
        auto& sessions = pendingProcessUsage_[key];
        auto newer = sessions.find(session);
        if (newer != sessions.end()) {
            // The older rows are the receiver and the newer ones the argument, the same order as
            // in receiveProcessUsage.
            newer->second = rows.merging(newer->second, processUsageLimit);
        } else {
            sessions.emplace(session, std::move(rows));
        }
        bool dropped = ProcessUsageRetryQueue::trim(pendingProcessUsage_, processUsageLimit);
        publish(processUsageError_, std::optional<std::string>(dropped ? unsavedBoundText : unsavedText),
                StoreField::processUsageError);
        // Stopping here avoids retrying a failing disk in a tight loop. The next snapshot or flush
        // starts a new attempt.
        break;
    }
    processWriteTask_ = {};
}

rt::Awaitable<std::shared_ptr<ProcessUsageStore>> GuardStore::database(std::string account) {
    if (auto found = processDatabases_.find(account); found != processDatabases_.end()) co_return found->second;
    auto storage = storageDirectory();
    if (!storage) throw MacError::system(code::PROCESS_USAGE_DIRECTORY);
    auto file = ProcessUsageStore::fileIn(*storage, account);
    rt::any_io_executor io = ioExecutor();
    // Opening creates folder and file and runs SQLite's set-up: off the main executor.
    auto open = [io, file](const rt::CancelFlag&) { return std::make_shared<ProcessUsageStore>(io, file); };
    std::shared_ptr<ProcessUsageStore> opened = co_await rt::runBlocking(std::move(open));
    // Room is made before the new entry goes in. Callers hold a shared pointer, so a store that
    // leaves the map stays open while it is in use.
    makeRoom(processDatabases_);
    processDatabases_[account] = opened;
    co_return opened;
}

// The first wait covers a loop already under way or started here. If that one ended with rows left
// over, a single second attempt follows; after that the rows simply stay pending, and no error is
// thrown for them.
rt::Awaitable<void> GuardStore::flushProcessUsage() {
    beginProcessWrite();
    if (processWriteRunning()) co_await processWriteTask_.wait();
    if (!pendingProcessUsage_.empty()) {
        beginProcessWrite();
        if (processWriteRunning()) co_await processWriteTask_.wait();
    }
}

rt::Awaitable<std::vector<ProcessUsageRow>> GuardStore::processUsageRows(Date from, Date to, std::int64_t offset) {
    if (!savesPreferences_) co_return std::vector<ProcessUsageRow>{};
    auto self = shared_from_this();
    co_await flushProcessUsage();
    // The key is read after the flush, since the account may have changed or signed out during the
    // wait.
    auto key = processAccountKey();
    if (!key) co_return std::vector<ProcessUsageRow>{};
    auto store = co_await database(*key);
    co_return co_await store->read(from, to, offset);
}

}  // namespace tovek
