/*
 * Turns logind's sleep signal into suspend and wake requests to the tunnel controller. The D-Bus
 * slot only starts a task on the main executor; once power() returns, that task releases or
 * retakes the delay inhibitor. The inhibitor is a file descriptor, and closing it is what tells
 * logind to go on.
 */
#include "MacApp/Shell/SleepWatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusUnixFileDescriptor>

#include "MacApp/Controller/TunnelController.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace tovek {
namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

class SleepWatch::Receiver final : public QObject {
    Q_OBJECT
public:
    Receiver(QDBusConnection bus, rt::any_io_executor main, std::weak_ptr<TunnelController> controller)
        : bus_(std::move(bus)), main_(std::move(main)), controller_(std::move(controller)) {
        // Qt finds the slot by its text signature, so the name and the bool parameter must stay in
        // step with prepareForSleep.
        watching_ = bus_.connect(logindService, logindPath, logindManager, QStringLiteral("PrepareForSleep"), this,
                                 SLOT(prepareForSleep(bool)));
        if (watching_) {
            takeInhibitor();
        }
    }

    bool watching_ = false;
    files::UniqueFd inhibitor_;

    void takeInhibitor() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(logindService, logindPath, logindManager, QStringLiteral("Inhibit"));
        // Inhibit takes what, who, why and mode, in this order.
        call << QStringLiteral("sleep") << QStringLiteral("托维")
             << QStringLiteral("Tell the local core before the machine sleeps") << QStringLiteral("delay");
        // Blocks the calling thread until the reply or an error arrives; after an error
        // `inhibitor_` stays as it was.
        const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call);
        if (reply.isValid() && reply.value().isValid()) {
            // The reply's descriptor goes with the reply: keep a duplicate of our own.
            inhibitor_.reset(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
        }
    }

public Q_SLOTS:
    void prepareForSleep(bool sleeping) {
        // The task captures this strong pointer, so the controller outlives the request even if
        // its owner lets go while power() is waiting.
        auto controller = controller_.lock();
        if (!controller) {
            return;
        }
        const auto command = sleeping ? CoreRequest::Command::suspend : CoreRequest::Command::wake;
        // The receiver may be destroyed while power() is waiting. The pointer is then null, and
        // the task ends without touching the inhibitor.
        QPointer<Receiver> self(this);
        auto body = [controller, command, self]() -> rt::Awaitable<void> {
            co_await controller->power(command);
            if (!self) {
                co_return;
            }
            if (command == CoreRequest::Command::suspend) {
                self->inhibitor_.reset();  // the core knows: the machine may sleep now
            } else if (!self->inhibitor_.valid()) {
                // Reached only when none is held: if a wake finds the inhibitor still in place,
                // that one is kept and no second call is made.
                self->takeInhibitor();
            }
        };
        rt::spawnIsolated(main_, std::move(body));
    }

private:
    QDBusConnection bus_;
    rt::any_io_executor main_;
    std::weak_ptr<TunnelController> controller_;
};

SleepWatch::SleepWatch(QDBusConnection bus, rt::any_io_executor main, std::weak_ptr<TunnelController> controller)
    : receiver_(std::make_unique<Receiver>(std::move(bus), std::move(main), std::move(controller))) {}

SleepWatch::~SleepWatch() = default;

bool SleepWatch::isWatching() const noexcept { return receiver_->watching_; }

bool SleepWatch::holdsInhibitor() const noexcept { return receiver_->inhibitor_.valid(); }

}  // namespace tovek

#include "SleepWatch.moc"
