// Attempt traces and the connection log: which log belongs to which account, when the current attempt's trace
// is written into it, the core's runtime events fed into it, and the line and evidence diagnostics name.

#include "MacApp/Store/GuardStore.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek {

std::shared_ptr<ConnectionHistory> GuardStore::connectionLog(const std::string& account) {
    if (auto found = connectionHistory_.find(account); found != connectionHistory_.end()) return found->second;
    auto storage = storageDirectory();
    if (!storage) throw MacError::system(code::DIAGNOSTIC_DIRECTORY);
    auto log = ConnectionHistory::at(ioExecutor(), *storage / ConnectionHistory::fileName(account));
    makeRoom(connectionHistory_);
    connectionHistory_[account] = log;
    return log;
}

std::shared_ptr<DiagnosticJournal> GuardStore::journal() const {
    auto storage = storageDirectory();
    if (!storage) throw MacError::system(code::DIAGNOSTIC_DIRECTORY);
    return DiagnosticJournal::at(ioExecutor(), *storage / DiagnosticJournal::fileName);
}

void GuardStore::saveTrace() {
    if (!savesPreferences_ || !traceOwner_ || traceOwner_ != processAccountKey() || !connectionTrace_) return;
    AttemptSnapshot snapshot = connectionTrace_->snapshot();
    if (!snapshot.first) return;
    std::shared_ptr<ConnectionHistory> log;
    try {
        log = connectionLog(*traceOwner_);
    } catch (const std::exception&) {
        return;
    }
    const Date now = wallNow();
    auto save = [log, snapshot = std::move(snapshot), now]() -> rt::Awaitable<void> {
        try {
            co_await log->saveIncident(snapshot, now);
        } catch (const std::exception&) {
            // The log's own failures (an oversized or damaged file, a failed write) are not the user's concern.
        }
    };
    rt::detach(configuration_.main, std::move(save));
}

void GuardStore::receiveConnectionStatus(const RuntimeStatus& status) {
    saveTrace();
    if (!savesPreferences_ || !activeProcessAccount_) return;
    std::shared_ptr<ConnectionHistory> log;
    try {
        log = connectionLog(*activeProcessAccount_);
    } catch (const std::exception&) {
        return;
    }
    // The whole list every time: the log skips events it holds (same time and code).
    auto add = [log, events = status.events, time = configuration_.time]() -> rt::Awaitable<void> {
        try {
            co_await log->add(events, Date::fromTimePoint(time->wallNow()));
        } catch (const std::exception&) {
        }
    };
    rt::detach(configuration_.main, std::move(add));
}

std::optional<std::string> GuardStore::diagnosticNode() const {
    if (temporaryEnd_ && *temporaryEnd_ > wallNow() && temporaryNodeID_) return temporaryNodeID_;
    auto line = selected();
    if (!line) return std::nullopt;
    if (selection_ && *selection_ != line->id) return std::nullopt;
    return opaqueID(*line);
}

const NetworkCoexistence* GuardStore::beforeCaptureEvidence() const {
    if (!beforeCapture_ || !connectionTrace_ || connectionTrace_->id() != beforeCapture_->attempt()) return nullptr;
    if (traceOwner_ != processAccountKey() || beforeNode_ != diagnosticNode()) return nullptr;
    return &beforeCapture_->evidence();
}

}  // namespace tovek
