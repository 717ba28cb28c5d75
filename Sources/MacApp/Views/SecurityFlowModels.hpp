#pragma once

// The password change flow's view model: its two steps, the typed code and passwords, the enable rules and the
// two requests through GuardStore::security. The typed values live here and nowhere else: they are emptied each
// time the page is shown and whenever its tab is hidden (the resend count-down survives), and never logged.
//
//     PasswordChangeModel* flow = settings.passwordChange();
//     flow->shown();                 // the page came into view: step 1, empty fields
//     flow->codeRow()->setCode("123456"); flow->next(); flow->setPassword("abc12345"); ...; flow->submit();

#include <QtCore/QObject>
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

}  // namespace tovek
