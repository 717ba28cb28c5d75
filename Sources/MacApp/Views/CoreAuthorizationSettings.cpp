/*
 * Drives a settings card that tells whether the background connection component is approved and
 * lets the user enable it. A visit starts in shown(), which clears the old readings and fetches
 * the registration state, then the availability, on a worker; coreAuthorizationLook() turns the
 * pair into text and a button. visit_ ties readings to a visit: one is stored only while its
 * number is still current. enable() runs beside this, asks enableStep() what each error means, and
 * ends with the same readState() that an activation uses. The blocking closures hold copies and do
 * not touch the model.
 */
#include "MacApp/Views/CoreAuthorizationSettings.hpp"

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerApproval.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

using State = PrivilegedService::State;

// Fills only what the caller left empty, so one call can be replaced and the rest kept. The model
// stores this result and therefore calls every member, and dereferences core, without a check.
CoreAuthorizationService CoreAuthorizationService::completed() const {
    CoreAuthorizationService full = *this;
    if (!full.registrationState) full.registrationState = [] { return PrivilegedService::registrationState(); };
    if (!full.persistentApprovalAvailable)
        full.persistentApprovalAvailable = [](const std::filesystem::path& core) {
            return PrivilegedService::persistentApprovalAvailable(core);
        };
    if (!full.ensureRegistered) full.ensureRegistered = [] { return PrivilegedService::ensureRegistered(); };
    if (!full.openSystemSettingsLoginItems)
        full.openSystemSettingsLoginItems = [] { return PrivilegedService::openSystemSettingsLoginItems(); };
    // The broker starts the installed bundle's core, so that is the core whose identity decides.
    if (!full.core)
        full.core = std::filesystem::path(std::string(layout::applicationBundle)) / std::string(layout::bundleCore);
    return full;
}

// Both readings must be known before either counts. After that an availability of false outranks
// the state: {false, enabled} gives the password text and no button, while {true, no state} still
// reads as checking.
CoreAuthorizationLook coreAuthorizationLook(std::optional<bool> persistentAvailable, std::optional<State> state) {
    if (!persistentAvailable || !state) return {"正在检查授权状态…", ""};
    // Without the broker every connection asks for the administrator password in the desktop's prompt.
    if (!*persistentAvailable) return {"连接时由系统弹出管理员密码提示确认权限。", ""};
    switch (*state) {
        case State::enabled:
            return {"已授权，日常启动与连接无需重复输入管理员密码。", ""};
        case State::requiresApproval:
            return {"等待系统授权。允许一次后，日常启动与连接无需重复授权。", "打开系统授权设置"};
        case State::notRegistered:
        case State::missing:
            break;
    }
    return {"首次使用需要允许托维的后台连接组件。", "启用一次授权"};
}

EnableStep enableStep(std::string_view code, bool approving) {
    // A dismissed prompt is the user's cancellation, not a failure.
    if (code == code::ADMIN_CANCELLED) return EnableStep::quiet;
    // The same code has two meanings: before the approval prompt it sends enable() on to it, after
    // the prompt it means the approval is still pending. Because approve is not returned while
    // approving is true, the loop in enable() makes at most two passes.
    if (code == code::HELPER_APPROVAL_REQUIRED) return approving ? EnableStep::quiet : EnableStep::approve;
    return EnableStep::fail;
}

CoreAuthorizationModel::CoreAuthorizationModel(rt::any_io_executor main, CoreAuthorizationService service,
                                               QObject* parent)
    : QObject(parent), main_(std::move(main)), service_(service.completed()) {
    // The cast gives null under a plain QCoreApplication or with no application object; activation
    // then triggers no re-read.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) becameActive();
        });
    }
}

CoreAuthorizationModel::~CoreAuthorizationModel() {
    check_.cancel();
    reread_.cancel();
    enable_.cancel();
}

QString CoreAuthorizationModel::status() const {
    return QString::fromStdString(coreAuthorizationLook(persistentAvailable_, state_).status);
}

QString CoreAuthorizationModel::button() const {
    return QString::fromStdString(coreAuthorizationLook(persistentAvailable_, state_).button);
}

rt::Awaitable<void> CoreAuthorizationModel::readState(int visit) {
    QPointer<CoreAuthorizationModel> self(this);
    auto read = [get = service_.registrationState](const rt::CancelFlag&) { return get(); };
    const State state = co_await rt::runBlocking(read);
    // self comes first, since visit_ cannot be read from a destroyed model. A reading begun for
    // visit 1 that arrives after shown() raised visit_ to 2 is dropped.
    if (!self || rt::isCancelled() || self->visit_ != visit) co_return;
    self->state_ = state;
    Q_EMIT self->changed();
}

int CoreAuthorizationModel::shown() {
    check_.cancel();
    reread_.cancel();
    shown_ = true;
    const int visit = ++visit_;
    state_.reset();
    persistentAvailable_.reset();
    failure_.reset();
    Q_EMIT changed();
    QPointer<CoreAuthorizationModel> self(this);
    check_ = rt::spawn(main_, [self, visit]() -> rt::Awaitable<void> {
        if (!self) co_return;
        // Both captures are copied before the first co_await, because self may be null once
        // readState() returns.
        auto available = [check = self->service_.persistentApprovalAvailable,
                          core = *self->service_.core](const rt::CancelFlag&) { return check(core); };
        co_await self->readState(visit);
        const bool usable = co_await rt::runBlocking(available);
        if (!self || rt::isCancelled() || self->visit_ != visit) co_return;
        self->persistentAvailable_ = usable;
        Q_EMIT self->changed();
    });
    return visit;
}

void CoreAuthorizationModel::hidden(int visit) {
    // With page 2 already shown, a late hidden(1) finds visit_ at 2 and returns, so page 2 keeps
    // its running tasks.
    if (visit != 0 && visit != visit_) return;
    shown_ = false;
    check_.cancel();
    reread_.cancel();
}

// Reads the state but not the availability, and keeps the visit number, so a check still running
// from shown() stays valid.
void CoreAuthorizationModel::becameActive() {
    if (!shown_) return;
    reread_.cancel();
    QPointer<CoreAuthorizationModel> self(this);
    const int visit = visit_;
    reread_ = rt::spawn(main_, [self, visit]() -> rt::Awaitable<void> {
        if (self) co_await self->readState(visit);
    });
}

void CoreAuthorizationModel::enable() {
    if (enabling_) return;
    enabling_ = true;
    Q_EMIT changed();
    QPointer<CoreAuthorizationModel> self(this);
    enable_ = rt::spawn(main_, [self]() -> rt::Awaitable<void> {
        if (!self) co_return;
        // A copy, so the functions outlive the model if it is destroyed during an await.
        const CoreAuthorizationService service = self->service_;
        bool approving = false;
        for (;;) {
            std::optional<std::string> code;
            try {
                if (approving) {
                    co_await service.openSystemSettingsLoginItems();
                } else {
                    co_await service.ensureRegistered();
                }
            } catch (const rt::CancellationError&) {
                // Cancellation must leave the task here; handled as an ordinary exception it would
                // show the failure line.
                throw;
            } catch (const MacError& error) {
                code = error.code();
            } catch (const std::exception&) {
                // The optional has to hold something, since an empty one means success below.
                code = std::string();
            }
            if (!self) co_return;
            if (!code) break;
            const EnableStep step = enableStep(*code, approving);
            if (step == EnableStep::approve) {
                approving = true;
                continue;
            }
            if (step == EnableStep::fail) self->failure_ = std::string(enableFailureText);
            break;
        }
        // Success or not, the state is read again (for the visit on show now).
        co_await self->readState(self->visit_);
        if (!self) co_return;
        self->enabling_ = false;
        Q_EMIT self->changed();
    });
}

}  // namespace tovek
