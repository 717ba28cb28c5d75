/*
 * Turns the checklist and the store's diagnostic state into plain values for display, keeping no
 * state of its own. A check's state word is the key: appearanceOf maps it to a look, and the look
 * then selects colour and symbol. Rows and heading both put staleness before anything else.
 * screenOf combines draft, receipt, history and busy state into texts and button flags, so a view
 * has to ask again after any of them changes.
 */
#include "MacApp/Checklist/CheckAppearance.hpp"

#include <algorithm>

#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Store/GuardStore.hpp"

namespace tovek {

namespace {

// Seven light colours in the order of the looks, then the seven dark ones.
constexpr std::array<std::uint32_t, 14> colours{
    0x66675F, 0x66675F, 0x286540, 0xA3342E, 0x805417, 0x66675F, 0x66675F,
    0xB6B8AD, 0xB6B8AD, 0x94D4A6, 0xFFA49B, 0xF1C276, 0xB6B8AD, 0xB6B8AD,
};

// This word and the next also pass through appearanceOf, which spells them out again. Changing one
// here alone would turn its look into attention.
constexpr std::string_view staleWord = "已失效";
constexpr std::string_view pendingWord = "待检查";

}  // namespace

// Several words share a look: "超时" and "请求失败" both count as failure. A new state word must be
// added here, or it shows as attention.
CheckAppearance appearanceOf(std::string_view state) {
    if (state == "待检查") return CheckAppearance::pending;
    if (state == "检查中") return CheckAppearance::working;
    if (state == "通过" || state == "未见外部接管" || state == "通用虚拟出口") return CheckAppearance::success;
    if (state == "未通过" || state == "失败" || state == "请求失败" || state == "超时") return CheckAppearance::failure;
    if (state == "未执行" || state == "不适用" || state == "已取消") return CheckAppearance::skipped;
    if (state == "已失效") return CheckAppearance::stale;
    return CheckAppearance::attention;
}

std::uint32_t colorOf(CheckAppearance appearance, bool dark) {
    // The enum's order is the table's index. Failure is 3, so light reads entry 3, 0xA3342E, and
    // dark reads entry 3 + 7 = 10, 0xFFA49B. Adding or reordering looks means changing the table
    // and the offset with them.
    return colours[static_cast<std::size_t>(appearance) + (dark ? 7 : 0)];
}

std::optional<std::string_view> symbolOf(CheckAppearance appearance) {
    switch (appearance) {
        case CheckAppearance::pending:
            return "circle";
        case CheckAppearance::working:
            return std::nullopt;
        case CheckAppearance::success:
            return "checkmark.circle";
        case CheckAppearance::failure:
            return "xmark.circle";
        case CheckAppearance::attention:
            return "exclamationmark.circle";
        case CheckAppearance::skipped:
            return "minus.circle";
        case CheckAppearance::stale:
            return "arrow.clockwise";
    }
    // Reached only by a value outside the enum; the switch has no default, which lets compilers
    // warn about a look left out.
    return std::nullopt;
}

// Builds one row for each known check, in the order of allChecks(), whether or not it has a
// finding yet.
std::vector<CheckRowView> rowsOf(const ConnectionChecklist& checklist) {
    std::vector<CheckRowView> rows;
    for (MacCheck check : allChecks()) {
        const auto found = checklist.rows().find(check);
        const CheckFinding* finding = found == checklist.rows().end() ? nullptr : &found->second;
        CheckRowView row{check, std::string(title(check)), {}, {}, CheckAppearance::pending, {}, {}};
        // Staleness replaces the word of every row, even one without a finding.
        row.state = checklist.stale() ? std::string(staleWord) : finding ? finding->state : std::string(pendingWord);
        row.appearance = appearanceOf(row.state);
        // The label folds all failures into one word while `state` keeps the exact one: a finding
        // "超时" gives state "超时" and label "未通过".
        row.label = checklist.stale()                            ? std::string(staleWord)
                    : row.appearance == CheckAppearance::failure ? std::string("未通过")
                                                                 : row.state;
        // Detail and repair are kept on a stale checklist too, so the earlier explanation stays
        // readable.
        if (finding) {
            row.detail = finding->detail;
            row.repair = finding->repair;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The order of the tests matters: stale wins over a run, and a summary that is already set wins
// over the progress text.
CheckHeading headingOf(const ConnectionChecklist& checklist) {
    if (checklist.stale()) return {CheckAppearance::stale, checklist.summary()};
    if (checklist.summary().empty()) {
        if (!checklist.running()) return {CheckAppearance::pending, std::string(pendingWord)};
        const auto& order = allChecks();
        const auto at = std::find(order.begin(), order.end(), checklist.current());
        // The position is counted from 1: a current check at index 2 of nine gives "3/9". One not
        // found in the list counts as the first.
        const std::size_t n = at == order.end() ? 1 : static_cast<std::size_t>(at - order.begin()) + 1;
        return {CheckAppearance::working, "检查中 · " + std::to_string(n) + "/" + std::to_string(order.size()) +
                                              "\u3000" + std::string(title(checklist.current()))};
    }
    // The summary takes its look from the current check's finding, or the pending look if that
    // check has none.
    const auto found = checklist.rows().find(checklist.current());
    const std::string state = found == checklist.rows().end() ? std::string(pendingWord) : found->second.state;
    return {appearanceOf(state), checklist.summary()};
}

std::string_view buttonTitleOf(const ConnectionChecklist& checklist) {
    // Tested first, so a running check can be cancelled even when a summary is set.
    if (checklist.running()) return "取消检查";
    return checklist.summary().empty() ? "开始检查" : "重新检查";
}

std::string_view receiptStateText(DiagnosticReceipt::State state) {
    switch (state) {
        case DiagnosticReceipt::State::local:
            return "仅本地生成，尚未上传";
        case DiagnosticReceipt::State::sending:
            return "正在发送，等待服务端确认";
        case DiagnosticReceipt::State::received:
            return "服务端已收到";
        case DiagnosticReceipt::State::unconfirmed:
            return "接收状态未确认";
    }
    return {};
}

std::string copiedReceiptText(const DiagnosticReceipt& receipt) {
    return receipt.id + "\n" + std::string(receiptStateText(receipt.state));
}

DiagnosticsScreenView screenOf(const GuardStore& store, const ConnectionChecklist& checklist) {
    DiagnosticsScreenView view;
    const auto& draft = store.diagnosticDraft();
    // The runtime report is fetched only without a draft, so the tunnel must exist in that case.
    view.preview = draft ? draft->payload : store.tunnel()->runtime().report();
    const bool busy = store.busy();
    view.regenerateEnabled = !busy && !checklist.running();
    const auto& receipt = store.diagnosticReceipt();
    if (receipt) {
        view.receiptID = receipt->id;
        view.receiptState = std::string(receiptStateText(receipt->state));
        if (receipt->state == DiagnosticReceipt::State::received) {
            // The ticket number is preferred to the server's id; a received receipt with neither
            // leaves the line unset.
            if (receipt->ticketNo) {
                view.ticketLine = "服务端回执：" + *receipt->ticketNo;
            } else if (receipt->serverID) {
                view.ticketLine = "服务端回执：" + *receipt->serverID;
            }
        }
        // Sending is offered only for a local receipt and reconciling only for an unconfirmed one,
        // so the two buttons never show together, and a receipt in state sending or received shows
        // neither.
        view.sendShown = receipt->state == DiagnosticReceipt::State::local;
        // Sending also needs a bootstrap and no running check; reconciling below waits only for
        // the store to be idle.
        view.sendEnabled = view.sendShown && !busy && !checklist.running() && store.bootstrap().has_value();
        view.reconcileShown = receipt->state == DiagnosticReceipt::State::unconfirmed;
        view.reconcileEnabled = view.reconcileShown && !busy;
    }
    view.sendTitle = busy ? "正在发送…" : "发送诊断结果";
    for (const auto& entry : store.diagnosticHistory()) {
        // The current receipt has its reconcile button in the receipt block, so its history row
        // gets none. If A is current and both A and B are unconfirmed, only B's row has the
        // button.
        const bool own = entry.state == DiagnosticReceipt::State::unconfirmed && (!receipt || receipt->id != entry.id);
        view.history.push_back({entry, std::string(receiptStateText(entry.state)), own});
    }
    return view;
}

}  // namespace tovek
