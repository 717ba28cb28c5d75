// The card's and the screen's rules without a display: looks and colours of the state words, row labels, the
// heading and the button through a run, the vocabulary, the receipt texts and the screen's controls.

#include <gtest/gtest.h>

#include "MacApp/Checklist/CheckAppearance.hpp"
#include "MacApp/Checklist/ChecklistRig.hpp"

namespace tovek::checklisttest {
namespace {

// Turns check results, receipts and store state into the words, looks and button states a user
// sees, and compares them with fixed tables or with a scripted run. The vocabulary and appearance
// tests need no rig. The card and screen tests bring a ChecklistRig into a state, let pending work
// finish, and then ask for the heading, rows or screen again, because a value fetched earlier does
// not follow the run. Conditions that steer a run, such as a held status or a wrong route device,
// are set before it starts.
TEST(Vocabulary, ChecksAndCausesConvertBackExactly) {
    ASSERT_EQ(allChecks().size(), 9u);
    EXPECT_EQ(allChecks().front(), MacCheck::coexistence);
    EXPECT_EQ(allChecks().back(), MacCheck::request);
    EXPECT_EQ(checkOfTitle("路由与 DNS"), MacCheck::routing);
    // Only the space differs from the title above, so titles are matched exactly and not
    // normalised.
    EXPECT_EQ(checkOfTitle("路由与DNS"), std::nullopt);
    // The round trip also fails if two checks ever share a title, since one of them would convert
    // back to the other.
    for (MacCheck check : allChecks())
        EXPECT_EQ(checkOfTitle(title(check)), check);
    // Covers the values 0 to 16, which must be contiguous for the cast. A cause appended as 17 is
    // tested only once this bound is raised.
    for (int i = 0; i < 17; ++i) {
        const auto cause = static_cast<CheckCause>(i);
        EXPECT_EQ(causeOfName(name(cause)), cause);
    }
    EXPECT_EQ(causeOfName("requestfailed"), std::nullopt);
    EXPECT_EQ(causeOfName("requestFailed"), CheckCause::requestFailed);
    CheckScope absent;
    CheckScope empty = absent;
    // The copy differs in this field alone, so the inequality below shows that the field takes
    // part in the comparison.
    empty.subscriptionRevision = "";
    EXPECT_NE(absent, empty);
}

TEST(Appearance, MapsEveryStateWordToItsLookSymbolAndColours) {
    struct Row {
        std::string_view state;
        CheckAppearance look;
        // Empty for the working look, which has no symbol.
        std::optional<std::string_view> symbol;
        std::uint32_t light, dark;
    };
    // Several words share one look, and the symbol and colours depend on the look alone. The last
    // row adds a space to "通过": a word that is not matched exactly falls to attention and never
    // passes as a success.
    for (const Row& row : std::vector<Row>{
             {"待检查", CheckAppearance::pending, "circle", 0x66675F, 0xB6B8AD},
             {"检查中", CheckAppearance::working, std::nullopt, 0x66675F, 0xB6B8AD},
             {"通过", CheckAppearance::success, "checkmark.circle", 0x286540, 0x94D4A6},
             {"未见外部接管", CheckAppearance::success, "checkmark.circle", 0x286540, 0x94D4A6},
             {"通用虚拟出口", CheckAppearance::success, "checkmark.circle", 0x286540, 0x94D4A6},
             {"未通过", CheckAppearance::failure, "xmark.circle", 0xA3342E, 0xFFA49B},
             {"失败", CheckAppearance::failure, "xmark.circle", 0xA3342E, 0xFFA49B},
             {"请求失败", CheckAppearance::failure, "xmark.circle", 0xA3342E, 0xFFA49B},
             {"超时", CheckAppearance::failure, "xmark.circle", 0xA3342E, 0xFFA49B},
             {"未执行", CheckAppearance::skipped, "minus.circle", 0x66675F, 0xB6B8AD},
             {"不适用", CheckAppearance::skipped, "minus.circle", 0x66675F, 0xB6B8AD},
             {"已取消", CheckAppearance::skipped, "minus.circle", 0x66675F, 0xB6B8AD},
             {"已失效", CheckAppearance::stale, "arrow.clockwise", 0x66675F, 0xB6B8AD},
             {"未验证", CheckAppearance::attention, "exclamationmark.circle", 0x805417, 0xF1C276},
             {"未就绪", CheckAppearance::attention, "exclamationmark.circle", 0x805417, 0xF1C276},
             {"通过 ", CheckAppearance::attention, "exclamationmark.circle", 0x805417, 0xF1C276},
         }) {
        SCOPED_TRACE(std::string(row.state));
        EXPECT_EQ(appearanceOf(row.state), row.look);
        // Asked with the expected look, not the computed one, so a wrong mapping of the word does
        // not also fail the symbol and colour checks.
        EXPECT_EQ(symbolOf(row.look), row.symbol);
        EXPECT_EQ(colorOf(row.look, false), row.light);
        EXPECT_EQ(colorOf(row.look, true), row.dark);
    }
}

TEST(Card, HeadingButtonAndRowsFollowTheRunFromFreshToStale) {
    ChecklistRig rig;
    const auto& checklist = *rig.checklist;
    EXPECT_EQ(headingOf(checklist), (CheckHeading{CheckAppearance::pending, "待检查"}));
    EXPECT_EQ(buttonTitleOf(checklist), "开始检查");
    for (const auto& row : rowsOf(checklist)) {
        EXPECT_EQ(row.label, "待检查");
        EXPECT_EQ(row.appearance, CheckAppearance::pending);
    }
    rig.signIn();
    // A connection that stays in preparation holds the run at the core check, which makes the
    // middle of a run observable.
    GuardStoreInspector(*rig.store).setConnectionPreparing(true);
    rig.checklist->start(rig.store);
    rig.finish();
    // The core check has index 4 and the heading counts from one, hence 5/9; the same check is
    // `running[4]` below.
    EXPECT_EQ(headingOf(checklist), (CheckHeading{CheckAppearance::working, "检查中 · 5/9\u3000授权与特权 Core"}));
    EXPECT_EQ(buttonTitleOf(checklist), "取消检查");
    const auto running = rowsOf(checklist);
    EXPECT_EQ(running[4].label, "检查中");
    EXPECT_EQ(running[5].label, "待检查");
    // Cancelling only asks the run to stop. Until it has wound down, the heading keeps the working
    // look with a different text.
    rig.checklist->cancel();
    EXPECT_EQ(headingOf(checklist).text, ConnectionChecklist::cancellingSummary);
    EXPECT_EQ(headingOf(checklist).appearance, CheckAppearance::working);
    GuardStoreInspector(*rig.store).setConnectionPreparing(false);
    rig.bench.advance(150ms);
    rig.finish();
    EXPECT_EQ(headingOf(checklist), (CheckHeading{CheckAppearance::skipped, "检查已取消。"}));
    EXPECT_EQ(buttonTitleOf(checklist), "重新检查");

    // A failed check reads "未通过" in the failure look, with its detail and repair.
    rig.tools->lookupAnswers = false;
    rig.connect();
    rig.checklist->start(rig.store);
    rig.finish();
    const auto failed = rowsOf(checklist);
    // "未验证" keeps its own word as label and calls for attention, unlike "失败", which the next test
    // sees relabelled.
    EXPECT_EQ(failed[7].state, "未验证");
    EXPECT_EQ(failed[7].label, "未验证");
    EXPECT_EQ(failed[7].appearance, CheckAppearance::attention);
    // Routing, index 7, ended the run, so the request check after it was never carried out.
    EXPECT_EQ(failed[8].label, "未执行");
    EXPECT_EQ(headingOf(checklist), (CheckHeading{CheckAppearance::attention, "检查停在「路由与 DNS」。"}));

    rig.checklist->invalidate();
    EXPECT_EQ(headingOf(checklist),
              (CheckHeading{CheckAppearance::stale, std::string(ConnectionChecklist::staleSummary)}));
    // Invalidating drops the findings, yet the card still lists its rows, now with the stale label
    // in place of the old results.
    for (const auto& row : rowsOf(checklist)) {
        EXPECT_EQ(row.label, "已失效");
        EXPECT_EQ(row.appearance, CheckAppearance::stale);
    }
    EXPECT_EQ(buttonTitleOf(checklist), "重新检查");
}

TEST(Card, AnyFailingWordIsLabelledNotPassedWithDetailAndRepair) {
    ChecklistRig rig;
    rig.connect();
    // A route over this device instead of the tunnel makes the routing check fail outright.
    rig.tools->routeDevice = "eth0";
    rig.checklist->start(rig.store);
    rig.finish();
    const auto rows = rowsOf(*rig.checklist);
    EXPECT_EQ(rows[7].state, "失败");
    EXPECT_EQ(rows[7].label, "未通过");
    EXPECT_EQ(rows[7].appearance, CheckAppearance::failure);
    EXPECT_FALSE(rows[7].detail.empty());
    EXPECT_FALSE(rows[7].repair.empty());
    // Relabelling is for failing words only; a success keeps its specific wording.
    EXPECT_EQ(rows[0].label, "未见外部接管");
}

TEST(Screen, ReceiptTextsAndCopiedTextShareTheFourWords) {
    DiagnosticReceipt receipt;
    receipt.id = "TVD-0123456789abcdef0123456789abcdef";
    for (auto [state, text] : std::vector<std::pair<DiagnosticReceipt::State, std::string_view>>{
             {DiagnosticReceipt::State::local, "仅本地生成，尚未上传"},
             {DiagnosticReceipt::State::sending, "正在发送，等待服务端确认"},
             {DiagnosticReceipt::State::received, "服务端已收到"},
             {DiagnosticReceipt::State::unconfirmed, "接收状态未确认"},
         }) {
        receipt.state = state;
        EXPECT_EQ(receiptStateText(state), text);
        // Compared with the table's text and not with `receiptStateText`, so the screen and the
        // clipboard are each held to the same literal.
        EXPECT_EQ(copiedReceiptText(receipt), receipt.id + "\n" + std::string(text));
    }
}

TEST(Screen, WithoutADraftPreviewsTheRuntimeReportAndOffersNoSend) {
    ChecklistRig rig;
    rig.signIn();
    const auto view = screenOf(*rig.store, *rig.checklist);
    // Nothing has run, so there is no draft and the preview falls back to the tunnel's own report.
    EXPECT_EQ(view.preview, rig.store->tunnel()->runtime().report());
    EXPECT_FALSE(view.receiptID.has_value());
    EXPECT_FALSE(view.sendShown);
    EXPECT_TRUE(view.regenerateEnabled);
}

TEST(Screen, AFinishedRunsDraftIsPreviewedAndMayBeSentButNotWhileARunOrSendIsOn) {
    ChecklistRig rig;
    rig.connect();
    rig.checklist->start(rig.store);
    rig.finish();
    auto view = screenOf(*rig.store, *rig.checklist);
    ASSERT_TRUE(view.receiptID.has_value());
    EXPECT_EQ(view.receiptState, "仅本地生成，尚未上传");
    // The draft contains the run's log summary among other text, hence a search and not an
    // equality.
    EXPECT_NE(view.preview.find(rig.checklist->logSummary()), std::string::npos);
    EXPECT_TRUE(view.sendShown);
    EXPECT_TRUE(view.sendEnabled);
    EXPECT_EQ(view.sendTitle, "发送诊断结果");
    GuardStoreInspector(*rig.store).setBusy(true);
    view = screenOf(*rig.store, *rig.checklist);
    EXPECT_FALSE(view.sendEnabled);
    EXPECT_FALSE(view.regenerateEnabled);
    EXPECT_EQ(view.sendTitle, "正在发送…");
    // Busy is cleared first, so that the disabled buttons at the end can only be due to the new
    // run.
    GuardStoreInspector(*rig.store).setBusy(false);
    // Withholding the core's status answer keeps the next run open at the core check.
    rig.statusDuring[MacCheck::core] = controllertest::held();
    rig.checklist->start(rig.store);  // a new run waits for the core in check 4
    rig.finish();
    view = screenOf(*rig.store, *rig.checklist);
    EXPECT_FALSE(view.sendEnabled);
    EXPECT_FALSE(view.regenerateEnabled);
}

}  // namespace
}  // namespace tovek::checklisttest
