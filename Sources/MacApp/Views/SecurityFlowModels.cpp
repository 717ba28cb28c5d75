/*
 * Two page models, one for changing the password and one for changing the account e-mail, each a
 * two-step flow around its own code row. An action checks its enabled rule and step, copies the
 * inputs, and runs a coroutine that sends a named request through the store; a successful result
 * is written back and announced with updated. The coroutines hold the model through a QPointer and
 * test it after waiting, because the page can be destroyed meanwhile. The e-mail model also runs a
 * watch that fetches the confirmation state and returns to step 1 when its time window closes.
 */
#include "MacApp/Views/SecurityFlowModels.hpp"

#include <QtCore/QPointer>

#include "GuardDomain/ControlAPI/AccountRecords.hpp"

namespace tovek {

// The code row is a child of this model, so Qt deletes it with the model. Its changes are passed
// on as updated because nextEnabled depends on the code typed there.
PasswordChangeModel::PasswordChangeModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : ScreenModel(std::move(store), main, parent), codeRow_(new SecurityCodeModel(main, this)) {
    connect(codeRow_, &SecurityCodeModel::sendRequested, this, &PasswordChangeModel::sendCode);
    connect(codeRow_, &SecurityCodeModel::changed, this, &PasswordChangeModel::updated);
    codeRow_->setBusy(read(false, [](const GuardStore& s) { return s.busy(); }));
}

// The row gets the current busy flag before the base class handles the change, whichever field
// changed.
void PasswordChangeModel::changed(StoreField field) {
    codeRow_->setBusy(read(false, [](const GuardStore& s) { return s.busy(); }));
    ScreenModel::changed(field);
}

void PasswordChangeModel::setPassword(const QString& text) {
    if (text == password_) return;
    password_ = text;
    Q_EMIT updated();
}

void PasswordChangeModel::setAgain(const QString& text) {
    if (text == again_) return;
    again_ = text;
    Q_EMIT updated();
}

QString PasswordChangeModel::headerTitle() const {
    return step_ == 1 ? QStringLiteral("接收邮箱验证码") : QStringLiteral("设置新密码");
}

QString PasswordChangeModel::headerDetail() const {
    if (step_ != 1) return QStringLiteral("验证码与新密码将在提交时一起验证。");
    auto s = store();
    const QString email =
        s && s->bootstrap() ? QString::fromStdString(s->bootstrap()->account.email) : QStringLiteral("当前邮箱");
    return QStringLiteral("验证码将发送至 ") + email;
}

bool PasswordChangeModel::cardEnabled() const {
    return !read(false, [](const GuardStore& s) { return s.submittingSecurityAction(); });
}

bool PasswordChangeModel::nextEnabled() const { return AccountInput::validCode(codeRow_->code().toStdString()); }

// The code is not tested here, since next checks it before step 2. The fallback of true for busy
// keeps the button disabled when the store is gone.
bool PasswordChangeModel::submitEnabled() const {
    return !read(true, [](const GuardStore& s) { return s.busy(); }) &&
           AccountInput::validPassword(password_.toStdString()) && again_ == password_;
}

QString PasswordChangeModel::submitLabel() const {
    return cardEnabled() ? QStringLiteral("确认修改密码") : QStringLiteral("正在更新…");
}

// Also removes the store's account message, so the outcome of an earlier attempt does not stay on
// a freshly reset page.
void PasswordChangeModel::clearSensitiveInput() {
    password_.clear();
    again_.clear();
    codeRow_->clear();
    step_ = 1;
    complete_ = false;
    if (auto s = store()) s->setAccountMessage(std::nullopt);
    Q_EMIT updated();
}

void PasswordChangeModel::shown() {
    clearSensitiveInput();
    codeRow_->shown();
}

void PasswordChangeModel::hidden() { codeRow_->hidden(); }

// Leaving the tab wipes the typed secrets and returns to step 1. A repeated value is ignored.
void PasswordChangeModel::setTabVisible(bool visible) {
    if (visible == tabVisible_) return;
    tabVisible_ = visible;
    if (!visible) clearSensitiveInput();
}

void PasswordChangeModel::next() {
    if (!nextEnabled() || step_ != 1) return;
    step_ = 2;
    Q_EMIT updated();
}

// The code stays in the row, so the user can go forward again without requesting another one.
void PasswordChangeModel::back() {
    step_ = 1;
    password_.clear();
    again_.clear();
    Q_EMIT updated();
}

void PasswordChangeModel::sendCode() {
    QPointer<PasswordChangeModel> self(this);
    run([self](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        const bool sent = co_await s->security("SEND_PASSWORD_CODE", {});
        // The hold is counted from the successful reply; a failed send leaves the row's time
        // alone.
        if (sent && self) self->codeRow_->setNextSend(rt::now() + resendHold);
    });
}

void PasswordChangeModel::submit() {
    if (!submitEnabled() || step_ != 2) return;
    QPointer<PasswordChangeModel> self(this);
    // Copied before the request starts, so clearing the page while it runs does not change what is
    // sent.
    std::map<std::string, std::string> fields{{"code", codeRow_->code().toStdString()},
                                              {"password", password_.toStdString()}};
    run([self, fields = std::move(fields)](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        // A request started by the button runs to its end even when the page is left; its result lands here.
        const bool changed = co_await s->security("CHANGE_PASSWORD", fields);
        // After a failure the inputs stay for another try. After a success the secrets are dropped
        // and complete_ is set, while step_ remains 2.
        if (!changed || !self) co_return;
        self->password_.clear();
        self->again_.clear();
        self->codeRow_->clear();
        self->complete_ = true;
        Q_EMIT self->updated();
    });
}

}  // namespace tovek

namespace tovek {

// ---- E-mail change ----

using Fields = std::map<std::string, std::string>;

EmailChangeModel::EmailChangeModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : ScreenModel(std::move(store), main, parent), main_(main), codeRow_(new SecurityCodeModel(main, this)) {
    connect(codeRow_, &SecurityCodeModel::sendRequested, this, &EmailChangeModel::sendCode);
    connect(codeRow_, &SecurityCodeModel::changed, this, &EmailChangeModel::updated);
    updateCodeRow();
}

// Stops the watch loop, which would otherwise sleep on until its next test of the pointer.
EmailChangeModel::~EmailChangeModel() { watch_.cancel(); }

void EmailChangeModel::changed(StoreField field) {
    updateCodeRow();
    ScreenModel::changed(field);
}

// One row serves both steps, but each step has its own resend time, so a code sent to the current
// address does not delay the first one to the new address. In step 2 an address that is not valid
// is reported to the row as busy.
void EmailChangeModel::updateCodeRow() {
    const bool busy = read(false, [](const GuardStore& s) { return s.busy(); });
    if (step_ == 1) {
        codeRow_->setNextSend(oldNextSend_);
        codeRow_->setBusy(busy);
    } else {
        codeRow_->setNextSend(newNextSend_);
        codeRow_->setBusy(busy || !AccountInput::validEmail(trimmedEmail().toStdString()));
    }
}

// Step changes go through here so that the row takes over the new step's resend time and busy
// flag. No signal is sent; callers emit updated once their other fields are set.
void EmailChangeModel::setStep(int step) {
    step_ = step;
    updateCodeRow();
}

void EmailChangeModel::setEmail(const QString& text) {
    if (text == email_) return;
    email_ = text;
    // A code belongs to the address it was sent to, so an edit drops both. newNextSend_ is kept,
    // so typing another address does not shorten the wait.
    sentEmail_.clear();
    codeRow_->clear();
    updateCodeRow();
    Q_EMIT updated();
}

QString EmailChangeModel::headerTitle() const {
    return step_ == 1 ? QStringLiteral("验证当前邮箱") : QStringLiteral("绑定新邮箱");
}

QString EmailChangeModel::headerDetail() const {
    if (step_ != 1) return QStringLiteral("当前邮箱已验证，请接收新邮箱验证码。");
    auto s = store();
    const QString email =
        s && s->bootstrap() ? QString::fromStdString(s->bootstrap()->account.email) : QStringLiteral("当前邮箱");
    return QStringLiteral("先确认 ") + email + QStringLiteral(" 由你使用。");
}

bool EmailChangeModel::cardEnabled() const {
    return !read(false, [](const GuardStore& s) { return s.submittingSecurityAction(); });
}

bool EmailChangeModel::confirmEnabled() const {
    return !read(true, [](const GuardStore& s) { return s.busy(); }) &&
           AccountInput::validCode(codeRow_->code().toStdString());
}

QString EmailChangeModel::confirmLabel() const {
    return cardEnabled() ? QStringLiteral("验证并继续") : QStringLiteral("正在验证…");
}

// The address must still be the one the last code went to. The empty test matters because before
// typing both sides are empty and would compare equal.
bool EmailChangeModel::changeEnabled() const {
    return !read(true, [](const GuardStore& s) { return s.busy(); }) &&
           AccountInput::validCode(codeRow_->code().toStdString()) && !sentEmail_.isEmpty() &&
           sentEmail_ == trimmedEmail();
}

QString EmailChangeModel::changeLabel() const {
    return cardEnabled() ? QStringLiteral("确认更换邮箱") : QStringLiteral("正在更换…");
}

// The two resend times are left as they are, so reopening the page does not lift a running hold.
void EmailChangeModel::clearSensitiveInput() {
    codeRow_->clear();
    email_.clear();
    sentEmail_.clear();
    complete_ = false;
    expires_.reset();
    setStep(1);
    if (auto s = store()) s->setAccountMessage(std::nullopt);
    Q_EMIT updated();
}

void EmailChangeModel::shown() {
    shown_ = true;
    // Clearing must come before restartWatch: the watch may find a confirmation still open and
    // move to step 2, which a later clear would undo.
    clearSensitiveInput();
    codeRow_->shown();
    restartWatch();
}

void EmailChangeModel::hidden() {
    shown_ = false;
    watch_.cancel();
    watch_ = {};
    codeRow_->hidden();
}

void EmailChangeModel::setTabVisible(bool visible) {
    if (visible == tabVisible_) return;
    tabVisible_ = visible;
    if (!visible) clearSensitiveInput();
    restartWatch();
}

// Asks the store for the confirmation and sets the step from the answer. No answer, an unconfirmed
// state or less than one minute left all lead to step 1. The pointer is taken by value because the
// coroutine can outlive its caller's variables.
rt::Awaitable<void> EmailChangeModel::refreshConfirmation(QPointer<EmailChangeModel> self) {
    auto s = self ? self->store() : nullptr;
    if (!s) co_return;
    const std::optional<SecurityState> state = co_await s->securityConfirmation();
    // The cancel test covers a live model whose watch was replaced while waiting; the old answer
    // must not overwrite the newer state.
    if (!self || rt::isCancelled()) co_return;
    self->codeRow_->clear();
    if (state && state->confirmed && state->minutesLeft >= 1) {
        // The window as this page counts it never outlasts 30 minutes, whatever the service says.
        const auto minutes = std::min(std::chrono::minutes(state->minutesLeft), longestWindow);
        self->expires_ = rt::now() + minutes;
        self->setStep(2);
    } else {
        self->expires_.reset();
        self->setStep(1);
    }
    Q_EMIT self->updated();
}

// Cancels the old watch before starting another, so one handle is enough. It runs only while the
// page is shown and its tab is visible.
void EmailChangeModel::restartWatch() {
    watch_.cancel();
    watch_ = {};
    if (!shown_) return;
    if (!tabVisible_) {
        // A cancelled watch returns without lowering checking_, so it is lowered here.
        checking_ = false;
        Q_EMIT updated();
        return;
    }
    checking_ = true;
    Q_EMIT updated();
    QPointer<EmailChangeModel> self(this);
    watch_ = rt::spawn(main_, [self]() -> rt::Awaitable<void> {
        co_await refreshConfirmation(self);
        if (!self || rt::isCancelled()) co_return;
        self->checking_ = false;
        Q_EMIT self->updated();
        // The loop goes on after a fall back to step 1, so a window opened later by confirmCurrent
        // is watched by the same loop.
        while (self && !rt::isCancelled()) {
            co_await rt::sleepFor(watchTick);
            if (!self || rt::isCancelled()) co_return;
            // A missing expiry counts as expired. A completed change is left alone, so its result
            // is not replaced by step 1.
            if (!self->complete_ && self->step_ == 2 && (!self->expires_ || rt::now() >= *self->expires_)) {
                self->codeRow_->clear();
                self->sentEmail_.clear();
                self->setStep(1);
                Q_EMIT self->updated();
            }
        }
    });
}

void EmailChangeModel::sendCode() {
    QPointer<EmailChangeModel> self(this);
    if (step_ == 1) {
        run([self](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
            const bool sent = co_await s->security("SEND_CURRENT_EMAIL_CODE", {});
            if (sent && self) {
                self->oldNextSend_ = rt::now() + resendHold;
                self->updateCodeRow();
            }
        });
        return;
    }
    // The coroutine keeps this copy, and sentEmail_ records it. If the field is edited during the
    // request, the two differ and changeEnabled stays false.
    const QString address = trimmedEmail();
    if (!AccountInput::validEmail(address.toStdString())) return;
    Fields fields{{"email", address.toStdString()}};
    run([self, address, fields = std::move(fields)](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        const bool sent = co_await s->security("SEND_NEW_EMAIL_CODE", fields);
        if (!sent || !self) co_return;
        self->sentEmail_ = address;
        self->newNextSend_ = rt::now() + resendHold;
        self->updateCodeRow();
        Q_EMIT self->updated();
    });
}

void EmailChangeModel::confirmCurrent() {
    if (!confirmEnabled() || step_ != 1) return;
    QPointer<EmailChangeModel> self(this);
    Fields fields{{"code", codeRow_->code().toStdString()}};
    run([self, fields = std::move(fields)](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        const bool confirmed = co_await s->security("CONFIRM_CURRENT_EMAIL", fields);
        // The reply alone does not advance the step: the refresh also fetches the minutes left,
        // from which expires_ is set.
        if (confirmed) co_await refreshConfirmation(self);
    });
}

void EmailChangeModel::change() {
    if (!changeEnabled() || step_ != 2) return;
    QPointer<EmailChangeModel> self(this);
    Fields fields{{"code", codeRow_->code().toStdString()}};
    run([self, fields = std::move(fields)](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        // Read on the main executor's clock, the one `expires` was counted on.
        if (!self) co_return;
        // Tested again here because the watch looks only once per watchTick and can notice the end
        // late.
        if (!self->expires_ || rt::now() >= *self->expires_) {
            // The window has closed: nothing is sent, the current address is verified again.
            self->reverify();
            co_return;
        }
        const bool changed = co_await s->security("CHANGE_EMAIL", fields);
        if (!changed) co_return;
        if (self) {
            // Set before the sync below, so the watch cannot return the page to step 1 while that
            // runs.
            self->complete_ = true;
            self->codeRow_->clear();
            Q_EMIT self->updated();
        }
        // Needs only the store, so the account data is synced even if the page has gone.
        co_await s->sync(false);
    });
}

// The typed new address is kept, but its sent mark is cleared, so a fresh code is needed after the
// current address is confirmed again.
void EmailChangeModel::reverify() {
    codeRow_->clear();
    sentEmail_.clear();
    setStep(1);
    Q_EMIT updated();
}

}  // namespace tovek
