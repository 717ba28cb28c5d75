// The password change flow over the real store and the scripted control API on a manual clock: what is sent
// (never the repeated password), the enable rules, the count-down that survives clearing, and the clearing when
// the page is shown or its tab hidden.

#include <gtest/gtest.h>

#include "MacApp/Store/StoreRig.hpp"
#include "MacApp/Views/SecurityFlowModels.hpp"

namespace tovek::storetest {
namespace {

using namespace std::chrono_literals;

// FlowBench signs a store in, creates the settings models and shows the password page, so each
// test starts on step 1 with nothing typed. A test fills the code row and the two password fields,
// lets the rig settle after an action that sends something, and answers the newest request as
// accepted or refused. The input belongs to the flow and is wiped on several paths, while the
// resend wait runs on the rig's clock and is left alone by them. That difference is what most
// checks here turn on.
struct FlowBench {
    StoreRig rig;
    std::shared_ptr<GuardStore> store = rig.make();
    std::unique_ptr<SettingsModels> settings;

    FlowBench() {
        GuardStoreInspector(*store).signIn("user@example.com");
        settings = std::make_unique<SettingsModels>(store, rig.runtime.executor());
        flow().shown();
        rig.settle();
    }
    // Hiding needs the models alive, so it comes first; they are released only after the rig's
    // work has been stopped.
    ~FlowBench() {
        flow().hidden();
        rig.stopRunning();
        settings.reset();
    }
    PasswordChangeModel& flow() { return *settings->passwordChange(); }
    const ScriptedAPI::Call& last() const { return rig.api->calls.back(); }
    // Settles the newest call either way: true gives an empty success, false a server error for
    // the code, and the flow has taken it in on return.
    void answer(bool ok) {
        if (ok) {
            last().reply("{}");
        } else {
            last().answer.fail(GuardError::server("CODE_INVALID"));
        }
        rig.settle();
    }
    // Must start from step 1. The code goes in first because next() depends on a valid one, and
    // the passwords follow because they belong to step 2. A test can call it again after going
    // back.
    void toStepTwo(const char* password, const char* again) {
        flow().codeRow()->setCode(QStringLiteral("123456"));
        flow().next();
        flow().setPassword(QString::fromUtf8(password));
        flow().setAgain(QString::fromUtf8(again));
    }
};

TEST(PasswordChange, TheButtonsFollowTheCodeAndBothPasswords) {
    struct Case {
        const char* what;
        std::string password;
        std::string again;
        // `submit` is whether the change may be sent; `mismatch` is whether the page says that the
        // passwords differ. An empty repeat blocks the first without raising the second.
        bool submit;
        bool mismatch;
    };
    // 2 + 126 makes 128 characters, the longest accepted; the row with one more x has 129 and is
    // refused. At the short end eight pass and seven do not.
    const std::string longest = "a1" + std::string(126, 'x');
    const std::vector<Case> cases{
        {"eight with a letter and a digit", "abcdefg1", "abcdefg1", true, false},
        {"128 characters", longest, longest, true, false},
        {"129 characters", longest + "x", longest + "x", false, false},
        {"seven", "abcdef1", "abcdef1", false, false},
        {"letters only", "abcdefgh", "abcdefgh", false, false},
        {"digits only", "12345678", "12345678", false, false},
        {"the repeat empty", "abcdefg1", "", false, false},
        {"the repeat differs", "abcdefg1", "abcdefg2", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlowBench b;
        // Six characters that are digits in Unicode but not ASCII, so a check that accepts every
        // kind of digit would fail here.
        b.flow().codeRow()->setCode(QStringLiteral("１２３４５６"));
        EXPECT_FALSE(b.flow().nextEnabled()) << "full-width digits are no code";
        b.toStepTwo(c.password.c_str(), c.again.c_str());
        ASSERT_EQ(b.flow().step(), 2);
        // Both values are checked for each row, since a password can match its repeat and still
        // break the rules for length, letters or digits.
        EXPECT_EQ(b.flow().submitEnabled(), c.submit);
        EXPECT_EQ(b.flow().mismatchShown(), c.mismatch);
    }
}

TEST(PasswordChange, ACodeThenTheChangeSendNeitherTheRepeatNorATrimmedPassword) {
    FlowBench b;
    EXPECT_EQ(b.flow().headerDetail(), QStringLiteral("验证码将发送至 user@example.com"));
    b.flow().codeRow()->send();
    b.rig.settle();
    ASSERT_EQ(b.rig.api->calls.size(), 1u);
    EXPECT_EQ(b.last().field("action"), "SEND_PASSWORD_CODE");
    EXPECT_EQ(b.last().body->size(), 1u) << "nothing besides the action";
    EXPECT_FALSE(b.flow().codeRow()->sendEnabled()) << "the store is busy";
    b.answer(true);
    // The wait is counted from the reply and the label is read one second later, hence 59.
    b.rig.advance(1s);
    EXPECT_EQ(b.flow().codeRow()->sendLabel(), QStringLiteral("59s 后重发")) << "60 s from the reply";

    // The spaces at both ends and in the middle are deliberate: the password must reach the
    // request unchanged, unlike an address or a code, where they are dropped.
    b.toStepTwo(" pass word 1 ", " pass word 1 ");
    EXPECT_EQ(b.flow().headerTitle(), QStringLiteral("设置新密码"));
    // Going back wipes the password but leaves the code, so next() can be used again at once.
    b.flow().back();
    EXPECT_EQ(b.flow().step(), 1);
    EXPECT_EQ(b.flow().password(), QString());
    EXPECT_TRUE(b.flow().nextEnabled()) << "the code is kept";
    b.rig.advance(1s);
    EXPECT_EQ(b.flow().codeRow()->sendLabel(), QStringLiteral("58s 后重发")) << "the count-down is not reset";

    b.toStepTwo(" pass word 1 ", " pass word 1 ");
    b.flow().submit();
    b.rig.settle();
    EXPECT_FALSE(b.flow().cardEnabled());
    EXPECT_EQ(b.flow().submitLabel(), QStringLiteral("正在更新…"));
    ASSERT_EQ(b.rig.api->calls.size(), 2u);
    EXPECT_EQ(b.last().field("action"), "CHANGE_PASSWORD");
    EXPECT_EQ(b.last().field("code"), "123456");
    EXPECT_EQ(b.last().field("password"), " pass word 1 ");
    // The three fields are the action, the code and the password.
    EXPECT_EQ(b.last().body->size(), 3u) << "the repeated password is never sent";
    b.answer(false);  // the server rejects the code
    EXPECT_FALSE(b.flow().complete());
    EXPECT_EQ(b.flow().password(), QStringLiteral(" pass word 1 ")) << "a failure keeps the input";
    EXPECT_EQ(b.flow().codeRow()->code(), QStringLiteral("123456"));
    EXPECT_TRUE(b.store->error().has_value());

    // The second attempt types nothing, relying on the input kept after the refusal. Only success
    // empties the fields.
    b.flow().submit();
    b.rig.settle();
    b.answer(true);
    EXPECT_TRUE(b.flow().complete());
    EXPECT_EQ(b.flow().password(), QString());
    EXPECT_EQ(b.flow().again(), QString());
    EXPECT_EQ(b.flow().codeRow()->code(), QString());
}

// Both ways of leaving the page must wipe the same input and the store's message.
TEST(PasswordChange, ShowingThePageOrHidingItsTabClearsTheInputAndKeepsTheCountDown) {
    for (bool byTab : {false, true}) {
        SCOPED_TRACE(byTab ? "the tab hidden" : "the page shown again");
        FlowBench b;
        b.flow().codeRow()->send();
        b.rig.settle();
        b.answer(true);
        b.toStepTwo("abcdefg1", "abcdefg1");
        // Put in by hand, after the code's own reply, so that the clearing has something to
        // remove.
        b.store->setAccountMessage(std::string("验证码已发送，请检查邮箱。"));
        if (byTab) {
            b.flow().setTabVisible(false);
        } else {
            b.flow().hidden();
            b.flow().shown();
        }
        // Three seconds after the reply leave 60 - 3 = 57 on the label, which shows that the
        // clearing did not restart the wait.
        b.rig.advance(3s);
        EXPECT_EQ(b.flow().step(), 1);
        EXPECT_EQ(b.flow().password(), QString());
        EXPECT_EQ(b.flow().again(), QString());
        EXPECT_EQ(b.flow().codeRow()->code(), QString());
        EXPECT_EQ(b.store->accountMessage(), std::nullopt);
        if (!byTab) {
            EXPECT_EQ(b.flow().codeRow()->sendLabel(), QStringLiteral("57s 后重发"));
        }
        if (byTab) {
            // Input entered while the tab is hidden shows whether its return clears anything: the
            // clearing happens on hiding, so step 2 has to survive.
            b.toStepTwo("abcdefg1", "abcdefg1");
            b.flow().setTabVisible(true);
            EXPECT_EQ(b.flow().step(), 2) << "the tab coming back does nothing";
        }
    }
}

}  // namespace
}  // namespace tovek::storetest
