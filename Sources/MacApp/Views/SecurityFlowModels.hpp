#pragma once

// The password change flow's view model: its two steps, the typed code and passwords, the enable rules and the
// two requests through GuardStore::security. The typed values live here and nowhere else: they are emptied each
// time the page is shown and whenever its tab is hidden (the resend count-down survives), and never logged.
//
//     PasswordChangeModel* flow = settings.passwordChange();
//     flow->shown();                 // the page came into view: step 1, empty fields
//     flow->codeRow()->setCode("123456"); flow->next(); flow->setPassword("abc12345"); ...; flow->submit();

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include "MacApp/Views/SettingsModels.hpp"

namespace tovek {

class PasswordChangeModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(tovek::SecurityCodeModel* codeRow READ codeRow CONSTANT)
    Q_PROPERTY(int step READ step NOTIFY updated)
    Q_PROPERTY(bool complete READ complete NOTIFY updated)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY updated)
    Q_PROPERTY(QString again READ again WRITE setAgain NOTIFY updated)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY updated)
    Q_PROPERTY(QString headerDetail READ headerDetail NOTIFY updated)
    Q_PROPERTY(bool cardEnabled READ cardEnabled NOTIFY updated)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY updated)
    Q_PROPERTY(bool mismatchShown READ mismatchShown NOTIFY updated)
    Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY updated)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY updated)
public:
    static constexpr std::chrono::seconds resendHold{60};
    PasswordChangeModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    void changed(StoreField field) override;

    SecurityCodeModel* codeRow() const { return codeRow_; }
    int step() const { return step_; }
    bool complete() const { return complete_; }
    QString password() const { return password_; }
    void setPassword(const QString& text);
    QString again() const { return again_; }
    void setAgain(const QString& text);
    QString headerTitle() const;
    QString headerDetail() const;
    bool cardEnabled() const;
    bool nextEnabled() const;
    bool mismatchShown() const { return !again_.isEmpty() && again_ != password_; }
    bool submitEnabled() const;
    QString submitLabel() const;

    // The page came into view (clears the inputs, starts the count-down's tick) / went out of it.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    // guardTabVisible: turning false clears the inputs; turning true does nothing.
    Q_INVOKABLE void setTabVisible(bool visible);
    Q_INVOKABLE void next();
    // "返回填写验证码": step 1, both passwords emptied, the code kept.
    Q_INVOKABLE void back();
    Q_INVOKABLE void submit();
    // Empties the passwords and the code, returns to step 1 and clears the store's account message; the resend
    // count-down keeps running.
    void clearSensitiveInput();

private:
    void sendCode();
    SecurityCodeModel* codeRow_;
    int step_ = 1;
    bool complete_ = false;
    bool tabVisible_ = true;
    QString password_;
    QString again_;
};

// The e-mail change flow's view model: verify the current address, then, inside the confirmation window the service
// keeps, bind a new one. `expires` is a monotonic point counted from the service's `minutesLeft` (at most 30
// minutes); the window watch runs while the page is shown and its tab visible, re-reads the service's state each
// time it starts and closes step 2 once `expires` has passed. Typed codes and addresses live here only.
//
//     EmailChangeModel* flow = account.emailChange();
//     flow->shown();                       // clears, then the watch reads the window (checking until it answers)
//     flow->codeRow()->setCode("123456"); flow->confirmCurrent();   // step 2 when the window is open
class EmailChangeModel final : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(tovek::SecurityCodeModel* codeRow READ codeRow CONSTANT)
    Q_PROPERTY(int step READ step NOTIFY updated)
    Q_PROPERTY(bool complete READ complete NOTIFY updated)
    Q_PROPERTY(bool checking READ checking NOTIFY updated)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY updated)
    Q_PROPERTY(QString sentEmail READ sentEmail NOTIFY updated)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY updated)
    Q_PROPERTY(QString headerDetail READ headerDetail NOTIFY updated)
    Q_PROPERTY(bool cardEnabled READ cardEnabled NOTIFY updated)
    Q_PROPERTY(bool confirmEnabled READ confirmEnabled NOTIFY updated)
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY updated)
    Q_PROPERTY(bool changeEnabled READ changeEnabled NOTIFY updated)
    Q_PROPERTY(QString changeLabel READ changeLabel NOTIFY updated)
public:
    static constexpr std::chrono::seconds resendHold{60};
    static constexpr std::chrono::minutes longestWindow{30};
    static constexpr std::chrono::seconds watchTick{1};
    EmailChangeModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent);
    ~EmailChangeModel() override;
    void changed(StoreField field) override;

    SecurityCodeModel* codeRow() const { return codeRow_; }
    int step() const { return step_; }
    bool complete() const { return complete_; }
    bool checking() const { return checking_; }
    QString email() const { return email_; }
    // Typing empties the code and the address a code was sent to.
    void setEmail(const QString& text);
    QString sentEmail() const { return sentEmail_; }
    QString headerTitle() const;
    QString headerDetail() const;
    bool cardEnabled() const;
    bool confirmEnabled() const;
    QString confirmLabel() const;
    bool changeEnabled() const;
    QString changeLabel() const;
    std::optional<rt::Instant> expires() const { return expires_; }

    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    Q_INVOKABLE void setTabVisible(bool visible);
    // "验证并继续": the code of the current address, then the window read again.
    Q_INVOKABLE void confirmCurrent();
    // "确认更换邮箱": the code alone while the window is open; after `expires` nothing is sent and step 1 returns.
    Q_INVOKABLE void change();
    // "重新验证原邮箱": step 1, the code and the sent-to address emptied, the typed address kept.
    Q_INVOKABLE void reverify();
    void clearSensitiveInput();

private:
    static rt::Awaitable<void> refreshConfirmation(QPointer<EmailChangeModel> self);
    void restartWatch();
    void sendCode();
    void setStep(int step);
    QString trimmedEmail() const { return email_.trimmed(); }
    void updateCodeRow();
    rt::any_io_executor main_;
    SecurityCodeModel* codeRow_;
    int step_ = 1;
    bool complete_ = false;
    bool checking_ = true;
    bool shown_ = false;
    bool tabVisible_ = true;
    QString email_;
    QString sentEmail_;
    std::optional<rt::Instant> oldNextSend_;
    std::optional<rt::Instant> newNextSend_;
    std::optional<rt::Instant> expires_;
    rt::Task<void> watch_;
};

}  // namespace tovek
