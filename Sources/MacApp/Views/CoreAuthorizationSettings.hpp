#pragma once

// The core authorisation card of the system settings page: whether connections start through the registered
// launch broker (no prompt each time) or through the administrator prompt, and the action that registers and
// approves the broker. The card talks only to PrivilegedService, never to the store.
//
// PrivilegedService blocks: registrationState() waits for systemctl (up to stateQueryLimit a unit) and the code
// identity check reads signatures from disk, so both run on a worker while the card reads "正在检查授权状态…". The
// registration's administrator prompt waits for the user's password as long as they take: it is awaited as a
// child of the card's task on the main executor, the button disabled meanwhile, so the window keeps drawing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "MacSupport/Launch/PrivilegedService.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

// The card's calls; each empty member is PrivilegedService's own (tests give a sandbox's or scripted ones).
struct CoreAuthorizationService {
    std::function<PrivilegedService::State()> registrationState;                         // blocking
    std::function<bool(const std::filesystem::path& core)> persistentApprovalAvailable;  // blocking
    std::function<rt::Awaitable<void>()> ensureRegistered;
    std::function<rt::Awaitable<void>()> openSystemSettingsLoginItems;
    // The installed bundle's core when absent.
    std::optional<std::filesystem::path> core;

    // This with every empty member filled in from PrivilegedService and the install layout.
    CoreAuthorizationService completed() const;
};

struct CoreAuthorizationLook {
    std::string status;
    std::string button;  // empty: no button
};

// The status text and button: "正在检查授权状态…" until both the availability and the state are known.
CoreAuthorizationLook coreAuthorizationLook(std::optional<bool> persistentAvailable,
                                            std::optional<PrivilegedService::State> state);

// What the enable action does with an error code of ensureRegistered (`approving` false) or of the approval prompt
// (`approving` true): go on to the approval prompt, stay quiet (a dismissed prompt, or an approval still pending),
// or show the failure line.
enum class EnableStep { approve, quiet, fail };
EnableStep enableStep(std::string_view code, bool approving);

inline constexpr std::string_view enableFailureText = "连接组件未能启用，请确认托维位于应用程序目录后重试。";

class CoreAuthorizationModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString button READ button NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
public:
    CoreAuthorizationModel(rt::any_io_executor main, CoreAuthorizationService service, QObject* parent = nullptr);
    ~CoreAuthorizationModel() override;

    QString status() const;
    QString button() const;
    bool buttonEnabled() const { return !enabling_; }
    QString failure() const { return failure_ ? QString::fromStdString(*failure_) : QString(); }
    std::optional<PrivilegedService::State> state() const { return state_; }
    bool enabling() const { return enabling_; }

    // The card came into view: it starts from its initial state (checking, no failure) and reads the state and the
    // availability on a worker; the results are dropped when it goes out of view first.
    // Returns the visit's number, for hidden().
    Q_INVOKABLE int shown();
    // `visit`: the number shown() gave that page; a page that goes after the next one came (a StackView destroys
    // the old page late) hides nothing. 0: whatever is shown.
    Q_INVOKABLE void hidden(int visit = 0);
    // The button: registers (behind the administrator prompt), goes on to the approval when the broker still
    // waits for it, then reads the state again. Runs to its end even when the card goes out of view.
    Q_INVOKABLE void enable();
    // The application became active again (QGuiApplication's state): the state is read again while shown.
    Q_INVOKABLE void becameActive();

Q_SIGNALS:
    void changed();

private:
    rt::Awaitable<void> readState(int visit);
    rt::any_io_executor main_;
    CoreAuthorizationService service_;
    std::optional<PrivilegedService::State> state_;
    std::optional<bool> persistentAvailable_;
    std::optional<std::string> failure_;
    bool shown_ = false;
    bool enabling_ = false;
    int visit_ = 0;
    rt::Task<void> check_;
    rt::Task<void> reread_;
    rt::Task<void> enable_;
};

}  // namespace tovek
