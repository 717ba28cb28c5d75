#pragma once

// What the check card and the diagnostics screen show, as plain values the views read: the look of a row's state
// word with its colours, each row's label, the card's heading and button, and the screen's receipt texts,
// controls and copied text. The views decide nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Diagnostics/DiagnosticReceipt.hpp"
#include "MacApp/Checklist/ConnectionChecklist.hpp"

namespace tovek {

enum class CheckAppearance : std::uint8_t { pending, working, success, failure, attention, skipped, stale };

// The look of a state word, compared as whole text; any word outside the vocabulary is `attention`.
CheckAppearance appearanceOf(std::string_view state);
// 0xRRGGBB of a look in the light or the dark scheme: seven light values, then seven dark ones.
std::uint32_t colorOf(CheckAppearance appearance, bool dark);
// The symbol name of the mark ("circle", "checkmark.circle" …); none for `working`, which shows a spinner.
std::optional<std::string_view> symbolOf(CheckAppearance appearance);

// One row of the card as shown.
struct CheckRowView {
    MacCheck check;
    std::string title;
    std::string state;  // "已失效" when stale, else the finding's state, else "待检查"
    std::string label;  // "已失效" when stale, "未通过" for every failed look, else the state
    CheckAppearance appearance;
    std::string detail;
    std::string repair;
    friend bool operator==(const CheckRowView&, const CheckRowView&) = default;
};
std::vector<CheckRowView> rowsOf(const ConnectionChecklist& checklist);

struct CheckHeading {
    CheckAppearance appearance;
    std::string text;
    friend bool operator==(const CheckHeading&, const CheckHeading&) = default;
};
// The stale summary; "待检查"; the progress "检查中 · n/9" + U+3000 + the current title; or the summary with the
// look of the current row.
CheckHeading headingOf(const ConnectionChecklist& checklist);
// "取消检查" while running, "重新检查" after a summary, else "开始检查".
std::string_view buttonTitleOf(const ConnectionChecklist& checklist);

// ---- The diagnostics screen ----

// "仅本地生成，尚未上传" …: the same four words in the receipt block, the history and the copied text.
std::string_view receiptStateText(DiagnosticReceipt::State state);
// The receipt's id, a line feed and its state word.
std::string copiedReceiptText(const DiagnosticReceipt& receipt);

struct DiagnosticsScreenView {
    std::string preview;                    // the draft's payload, else the runtime's report
    std::optional<std::string> receiptID;   // the receipt block, when there is a receipt
    std::string receiptState;               // its state word
    std::optional<std::string> ticketLine;  // "服务端回执：" + number or id, when received
    bool regenerateEnabled = false;
    bool sendShown = false;
    bool sendEnabled = false;
    std::string sendTitle;  // "发送诊断结果", "正在发送…" while busy
    bool reconcileShown = false;
    bool reconcileEnabled = false;
    // The history rows: receipt, state word, and whether it shows its own reconcile button.
    struct HistoryRow {
        DiagnosticReceipt receipt;
        std::string state;
        bool reconcile = false;
    };
    std::vector<HistoryRow> history;
};
DiagnosticsScreenView screenOf(const GuardStore& store, const ConnectionChecklist& checklist);

}  // namespace tovek
