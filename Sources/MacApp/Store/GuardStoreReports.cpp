// Diagnostic reports: a draft built from local evidence only, one upload as a support ticket with a receipt in the
// journal before anything leaves, and the check of a doubtful receipt against the service's ticket list.
//
// The receipt is saved as `sending` before the upload, so a report that reached the service always has a local
// receipt; what the upload did is saved over it afterwards. Nothing here ever uploads a receipt a second time.

#include <chrono>
#include <utility>

#include "GuardDomain/Diagnostics/MacDiagnosticBody.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Trace/TraceCause.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

// Takes a diagnostic report from a draft to a settled receipt. generateDiagnostics() gathers the
// text and publishes a draft with its receipt; sendDiagnostics() accepts that receipt only while
// it is `local` and records what the upload did; reconcileDiagnostic() accepts only an
// `unconfirmed` one. The last two hold `busy_` while they run, so they exclude each other and must
// release it on the way out. The session can change during an await, so the epoch taken at the
// start is compared again before results are published.
constexpr std::string_view draftRefusedText = "本地诊断记录暂不可用，请稍后重试。";
constexpr std::string_view notSavedText = "诊断记录未能保存，尚未发送。";
constexpr std::string_view receiptNotSavedText = "回执记录未能保存，请复制编号及状态。";
constexpr std::string_view checkFailedText = "暂时无法核对回执，请稍后重试。";
constexpr std::string_view receivedText = "服务端已收到";
constexpr std::string_view notFoundText = "暂未找到匹配回执，不会自动重复发送。";
constexpr std::string_view ticketsPath = "/api/user/tickets";

// Cuts to whole milliseconds, so 1'999'999 ns gives 1 and 2'000'000 ns gives 2. A difference of
// two such values can therefore be off by just under one millisecond.
std::int64_t milliseconds(rt::Instant at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.sinceOrigin).count() / 1'000'000;
}

}  // namespace

std::string_view GuardStore::receiptStateText(DiagnosticReceipt::State state) noexcept {
    switch (state) {
        case DiagnosticReceipt::State::local:
            return "仅本地生成，尚未上传";
        case DiagnosticReceipt::State::sending:
            return "正在发送，等待服务端确认";
        case DiagnosticReceipt::State::received:
            return receivedText;
        case DiagnosticReceipt::State::unconfirmed:
            return "接收状态未确认";
    }
    // Reached only by a value outside the named states, which then reads as unconfirmed and claims
    // no delivery. The switch has no default, so a compiler can still warn when a new state is not
    // handled.
    return "接收状态未确认";
}

void GuardStore::setAccountMessage(std::optional<std::string> message) {
    publish(accountMessage_, std::move(message), StoreField::accountMessage);
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into these frames, which hold whole receipts and
// profiles, to pair its recycling operator new with the frame's sized delete and call them mismatched; they are
// not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> GuardStore::generateDiagnostics(std::string checklist) {
    if (busy_) co_return;
    auto owner = processAccountKey();
    if (!owner) co_return;
    const Uuid epoch = sessionEpoch_;
    // A copy of the key is used for each read below, so all sections are about the same account
    // even if the current one changes during an await.
    const std::string key = *owner;

    // A section whose source cannot be read is left out; a cancellation still ends the operation.
    std::string history;
    std::vector<DiagnosticReceipt> receipts;
    // With saving off, neither the connection log nor the journal is read, and the report rests on
    // what is in memory.
    if (savesPreferences_) {
        try {
            auto log = connectionLog(key);
            history = co_await log->report(wallNow());
        } catch (const rt::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            history.clear();
        }
        try {
            auto stored = journal();
            receipts = co_await stored->history(key);
        } catch (const rt::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            receipts.clear();
        }
    }

    std::string previousUpload;
    // Only the first unconfirmed receipt in the journal's order counts. If it has no summary the
    // section stays empty, because the loop ends there either way.
    for (const auto& receipt : receipts) {
        if (receipt.state != DiagnosticReceipt::State::unconfirmed) continue;
        if (auto summary = receipt.uploadSummary()) previousUpload = "previous " + *summary;
        break;
    }

    std::optional<AttemptSnapshot> attempt;
    // The trace is taken only when it belongs to this account, so an attempt made under another
    // one stays out of the report.
    if (traceOwner_ == key && connectionTrace_) attempt = connectionTrace_->snapshot();

    std::string previous;
    if (savesPreferences_) {
        std::optional<Uuid> excluding;
        // The current attempt already has its own section, so its id is excluded from the search
        // for an earlier incident.
        if (attempt) excluding = attempt->id;
        try {
            auto log = connectionLog(key);
            previous = co_await log->incident(excluding, wallNow());
        } catch (const rt::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            previous.clear();
        }
    }

    std::string checklistText = std::move(checklist);
    // A checklist passed by the caller wins; the evidence from before the start fills in only when
    // that text is empty.
    if (checklistText.empty()) {
        if (const auto* evidence = beforeCaptureEvidence()) checklistText = "beforeStart " + evidence->report();
    }
    const std::string attemptText = attempt ? attempt->report() : std::string();
    // Read after the awaits: the switches and the runtime as they are now.
    std::string runtime = std::string("tunRequested=") + (tunEnabled_ ? "true" : "false") +
                          "\nsystemProxyRequested=" + (systemProxyEnabled_ ? "true" : "false") + "\n" +
                          tunnel_->runtime().report();
    const std::string body =
        MacDiagnosticBody::compose(attemptText, previous, checklistText, runtime, history, previousUpload);

    // Nothing has been published up to here, so a report gathered for a session that has ended
    // disappears without a trace on the screen.
    if (sessionEpoch_ != epoch) co_return;
    DiagnosticDraft draft;
    try {
        // A refusal comes as an exception, and the draft and receipt published earlier then stay
        // in place.
        draft = DiagnosticDraft::capture(key, body, wallNow());
    } catch (const std::exception&) {
        setError(std::string(draftRefusedText));
        co_return;
    }
    // Copied out before the draft is moved into publish(), since `draft.receipt` must not be read
    // after that move.
    DiagnosticReceipt receipt = draft.receipt;
    publish(diagnosticDraft_, std::optional<DiagnosticDraft>(std::move(draft)), StoreField::diagnosticDraft);
    publish(diagnosticReceipt_, std::optional<DiagnosticReceipt>(std::move(receipt)), StoreField::diagnosticReceipt);
    if (savesPreferences_) publish(diagnosticHistory_, std::move(receipts), StoreField::diagnosticHistory);
}

rt::Awaitable<void> GuardStore::sendDiagnostics() {
    if (!api_ || busy_ || !diagnosticDraft_) co_return;
    // A copy, because `diagnosticDraft_` can be replaced during the awaits below.
    const DiagnosticDraft draft = *diagnosticDraft_;
    if (processAccountKey() != std::optional<std::string>(draft.receipt.owner)) co_return;
    // After an upload the published receipt is no longer `local`, so the same draft is refused
    // here. If the first save fails, the receipt is still `local` and the user can try again.
    if (!diagnosticReceipt_ || diagnosticReceipt_->state != DiagnosticReceipt::State::local) co_return;

    const Uuid epoch = sessionEpoch_;
    // This reference keeps the client alive through the upload even if the store lets go of
    // `api_`.
    const std::shared_ptr<StoreAPI> api = api_;
    auto current = [this, epoch, owner = draft.receipt.owner] {
        return sessionEpoch_ == epoch && processAccountKey() == std::optional<std::string>(owner);
    };
    publish(busy_, true, StoreField::busy);
    // Cleared so that the test near the end, which writes the state text only when no message is
    // set, does not find one from an earlier operation.
    setAccountMessage(std::nullopt);

    std::shared_ptr<DiagnosticJournal> receipts;
    DiagnosticReceipt sending = draft.receipt;
    sending.state = DiagnosticReceipt::State::sending;
    try {
        // Validated before the journal is touched, so a refused draft leaves no `sending` record
        // behind.
        draft.validate();
        receipts = journal();
        co_await receipts->save(sending);
    } catch (const std::exception&) {
        if (sessionEpoch_ == epoch && !OperationFailure::isCancellation(std::current_exception())) {
            setError(std::string(notSavedText));
        }
        publish(busy_, false, StoreField::busy);
        co_return;
    }

    if (!current()) {
        // The report never leaves: its record goes back to `local`, or it would read as an upload whose fate is
        // unknown and that can never be sent. When that save fails too, the record reads as `unconfirmed`.
        try {
            co_await receipts->save(draft.receipt);
        } catch (const std::exception&) {
        }
        publish(busy_, false, StoreField::busy);
        co_return;
    }

    publish(diagnosticReceipt_, std::optional<DiagnosticReceipt>(sending), StoreField::diagnosticReceipt);
    // Taken after the journal save, so the duration covers the upload alone. The monotonic clock
    // keeps a change of the wall time out of it: a start of 4950 and an end of 5200 give 250 ms.
    const std::int64_t started = milliseconds(configuration_.time->now(rt::ClockKind::monotonic));

    DiagnosticReceipt outcome = sending;
    try {
        const auto fields = draft.ticketBody();
        std::optional<ControlAPI::Pairs> body(ControlAPI::Pairs(fields.begin(), fields.end()));
        std::string path(ticketsPath);
        SupportTicket ticket = co_await api->value<SupportTicket>(std::move(path), "POST", std::move(body));
        // The state depends on the ticket's id and number, not on the request having succeeded: a
        // reply that does not lead to `received` is recorded as failed with MISSING_RECEIPT.
        outcome = sending.acknowledged(ticket.id, ticket.ticketNo);
        if (outcome.state == DiagnosticReceipt::State::received) {
            outcome.uploadResult = TraceOutcome::ok;
        } else {
            outcome.uploadResult = TraceOutcome::failed;
            outcome.uploadCause =
                TraceCause{TraceDomain::generic, std::nullopt, TraceCause::known(code::MISSING_RECEIPT)};
        }
    } catch (const std::exception&) {
        // A cancellation is an outcome like any other: the report may have reached the service.
        auto classified = TraceCause::classify(std::current_exception());
        // Starts again from `sending`, so no field set before the exception is carried into the
        // outcome.
        outcome = sending;
        outcome.state = DiagnosticReceipt::State::unconfirmed;
        outcome.uploadResult = classified.outcome;
        outcome.uploadCause = classified.cause;
    }
    outcome.uploadDurationMs = milliseconds(configuration_.time->now(rt::ClockKind::monotonic)) - started;

    bool saved = true;
    try {
        // Saved before the epoch is looked at: the record belongs to the draft's owner and should
        // not stay at `sending` because the session changed.
        co_await receipts->save(outcome);
    } catch (const std::exception&) {
        saved = false;
    }
    // This message also keeps the state text below from replacing it. The outcome is still
    // published from memory, so its number and state can be copied.
    if (!saved && sessionEpoch_ == epoch) setAccountMessage(std::string(receiptNotSavedText));
    if (sessionEpoch_ != epoch) {
        publish(busy_, false, StoreField::busy);
        co_return;
    }
    publish(diagnosticReceipt_, std::optional<DiagnosticReceipt>(outcome), StoreField::diagnosticReceipt);

    std::vector<DiagnosticReceipt> history;
    try {
        history = co_await receipts->history(draft.receipt.owner);
    } catch (const std::exception&) {
        // A failed read gives an empty list and does not alter the outcome, which is already
        // published.
        history.clear();
    }
    // Compared again because reading the history is one more await in which the session can
    // change.
    if (sessionEpoch_ == epoch) {
        publish(diagnosticHistory_, std::move(history), StoreField::diagnosticHistory);
        if (!accountMessage_) setAccountMessage(std::string(receiptStateText(outcome.state)));
    }
    publish(busy_, false, StoreField::busy);
}

rt::Awaitable<void> GuardStore::reconcileDiagnostic(DiagnosticReceipt receipt) {
    if (!api_ || busy_) co_return;
    if (processAccountKey() != std::optional<std::string>(receipt.owner)) co_return;
    if (receipt.state != DiagnosticReceipt::State::unconfirmed) co_return;

    publish(busy_, true, StoreField::busy);
    const Uuid epoch = sessionEpoch_;
    const std::shared_ptr<StoreAPI> api = api_;
    try {
        std::string path(ticketsPath);
        auto tickets = co_await api->value<std::vector<SupportTicket>>(std::move(path), "GET");
        DiagnosticReceipt updated = receipt.reconciled(tickets);
        auto receipts = journal();
        // Saved before it is published, so the screen does not show a state that the journal
        // failed to take. The receipt is saved whether or not a ticket matched.
        co_await receipts->save(updated);
        if (sessionEpoch_ != epoch) {
            publish(busy_, false, StoreField::busy);
            co_return;
        }
        // The receipt being checked may be an older one from the history; the one on display is
        // replaced only when the ids agree.
        if (diagnosticReceipt_ && diagnosticReceipt_->id == updated.id) {
            publish(diagnosticReceipt_, std::optional<DiagnosticReceipt>(updated), StoreField::diagnosticReceipt);
        }
        auto history = co_await receipts->history(receipt.owner);
        if (sessionEpoch_ == epoch) {
            publish(diagnosticHistory_, std::move(history), StoreField::diagnosticHistory);
            setAccountMessage(
                std::string(updated.state == DiagnosticReceipt::State::received ? receivedText : notFoundText));
        }
    } catch (const std::exception&) {
        // The request, the save and the history read share this handler. When the request or the
        // save fails, the published receipt and history stay as they were; a cancellation shows no
        // error.
        if (sessionEpoch_ == epoch && !OperationFailure::isCancellation(std::current_exception())) {
            setError(std::string(checkFailedText));
        }
    }
    publish(busy_, false, StoreField::busy);
}

#pragma GCC diagnostic pop

}  // namespace tovek
