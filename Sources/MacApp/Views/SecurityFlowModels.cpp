#include "MacApp/Views/SecurityFlowModels.hpp"

#include <QtCore/QPointer>

#include "GuardDomain/ControlAPI/AccountRecords.hpp"

namespace tovek {

PasswordChangeModel::PasswordChangeModel(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : ScreenModel(std::move(store), main, parent), codeRow_(new SecurityCodeModel(main, this)) {
    connect(codeRow_, &SecurityCodeModel::sendRequested, this, &PasswordChangeModel::sendCode);
    connect(codeRow_, &SecurityCodeModel::changed, this, &PasswordChangeModel::updated);
    codeRow_->setBusy(read(false, [](const GuardStore& s) { return s.busy(); }));
}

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

bool PasswordChangeModel::submitEnabled() const {
    return !read(true, [](const GuardStore& s) { return s.busy(); }) &&
           AccountInput::validPassword(password_.toStdString()) && again_ == password_;
}

QString PasswordChangeModel::submitLabel() const {
    return cardEnabled() ? QStringLiteral("确认修改密码") : QStringLiteral("正在更新…");
}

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
        if (sent && self) self->codeRow_->setNextSend(rt::now() + resendHold);
    });
}

void PasswordChangeModel::submit() {
    if (!submitEnabled() || step_ != 2) return;
    QPointer<PasswordChangeModel> self(this);
    std::map<std::string, std::string> fields{{"code", codeRow_->code().toStdString()},
                                              {"password", password_.toStdString()}};
    run([self, fields = std::move(fields)](std::shared_ptr<GuardStore> s) -> rt::Awaitable<void> {
        // A request started by the button runs to its end even when the page is left; its result lands here.
        const bool changed = co_await s->security("CHANGE_PASSWORD", fields);
        if (!changed || !self) co_return;
        self->password_.clear();
        self->again_.clear();
        self->codeRow_->clear();
        self->complete_ = true;
        Q_EMIT self->updated();
    });
}

}  // namespace tovek
