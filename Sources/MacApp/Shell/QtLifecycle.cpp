/*
 * Connects the shared lifecycle logic to Qt. The constructor gives MacLifecycle a factory for tray
 * items and two platform callbacks, then feeds it idle passes of the event loop, quit signals and
 * window closes. Requests go inward to `lifecycle_`; effects come back through the StatusItem and
 * ManagedWindow adapters, or through `terminate`, which exits the event loop. blockQuitSignals has
 * to run before other threads start, because a signal may be delivered to any thread that has not
 * blocked it and would then never reach the signalfd.
 */
#include "MacApp/Shell/QtLifecycle.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "MacApp/Shell/AppearanceProvider.hpp"
#include "MacApp/Shell/GuardScrollAppearance.hpp"
#include "MacApp/Shell/GuardStyle.hpp"
#include "MacApp/Shell/MoxArtwork.hpp"

namespace tovek {
namespace {

// One set serves both the thread mask and the signalfd, and the two must agree: a signal that is
// only blocked would stay pending unread, and one that is only in the descriptor would still take
// its default action.
sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

// Trays show icons as drawn (none tints a mask): the status face in the appearance's ink, pale on dark desktops and
// ink on light ones.
QIcon artwork(DesktopStatus status) {
    const bool dark = AppearanceProvider::shared().dark();
    return MoxStatusArtwork::tinted(status, dark ? GuardStyle::inkDark() : GuardStyle::inkLight());
}

// The tray icon is a child of the application (named "status-item"), so tools and tests find it; it goes with
// the item.
class TrayItem final : public StatusItem {
public:
    TrayItem() : icon_(new QSystemTrayIcon(QCoreApplication::instance())), menu_(std::make_unique<QMenu>()) {
        icon_->setObjectName(QStringLiteral("status-item"));
        // setContextMenu does not take ownership, so `menu_` keeps the menu alive. The destructor
        // deletes the icon before the menu member is destroyed.
        icon_->setContextMenu(menu_.get());
        // An appearance change redraws the current status in the other ink. The icon is the
        // connection's context, so deleting it also ends the connection that captures `this`.
        // Before the first setArtwork there is no status and nothing to redraw.
        QObject::connect(&AppearanceProvider::shared(), &AppearanceProvider::changed, icon_, [this] {
            if (status_) icon_->setIcon(artwork(*status_));
        });
    }
    ~TrayItem() override {
        // The application may already have deleted the icon as its child; the QPointer is then
        // null and must not be deleted again.
        if (icon_) {
            icon_->hide();
            delete icon_;
        }
    }

    // Shown once it has its first artwork.
    void setArtwork(DesktopStatus status) override {
        status_ = status;
        icon_->setIcon(artwork(status));
        icon_->show();
    }
    void setLabel(const std::string& label, bool) override { icon_->setToolTip(text(label)); }
    void setMenu(std::vector<StatusMenuEntry> entries) override {
        // Clearing deletes the actions the menu owns together with their connections, so a handler
        // from the previous list cannot fire afterwards.
        menu_->clear();
        for (auto& entry : entries) {
            if (entry.separator) {
                menu_->addSeparator();
                continue;
            }
            QAction* action = menu_->addAction(text(entry.title));
            action->setEnabled(entry.enabled);
            // An entry without a handler stays a plain row. `entries` is passed by value, so the
            // handler can be moved into the connection.
            if (entry.action) QObject::connect(action, &QAction::triggered, menu_.get(), std::move(entry.action));
        }
    }
    // Separators are actions too and are counted: two titled entries with a separator between them
    // give 3.
    std::size_t menuEntries() const override { return static_cast<std::size_t>(menu_->actions().size()); }
    void setLastEntryTitle(const std::string& title) override {
        // Changes the last action in place, keeping its handler and the other rows; an empty menu
        // is left alone.
        if (!menu_->actions().isEmpty()) menu_->actions().back()->setText(text(title));
    }

private:
    QPointer<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    std::optional<DesktopStatus> status_;
};

class TrayBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> makeItem() override { return std::make_unique<TrayItem>(); }
};

class QuickWindow final : public ManagedWindow {
public:
    // The address is kept beside the QPointer so that identity() gives the same key after the
    // window is destroyed. It matches the pointer eventFilter passes to windowShouldClose and is
    // only a key here, never dereferenced.
    explicit QuickWindow(QQuickWindow* window) : window_(window), identity_(static_cast<const void*>(window)) {}
    const void* identity() const override { return identity_; }
    bool alive() const override { return !window_.isNull(); }
    void orderOut() override {
        if (window_) window_->hide();
    }
    void bringToFront() override {
        if (!window_) return;
        if (window_->windowStates() & Qt::WindowMinimized) {
            window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
        }
        // Showing comes first, since raising and activating act on a visible window.
        window_->show();
        window_->raise();
        window_->requestActivate();
    }

private:
    QPointer<QQuickWindow> window_;
    const void* identity_;
};

}  // namespace

void QtLifecycle::blockQuitSignals() {
    const sigset_t set = quitSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QtLifecycle::QtLifecycle(rt::any_io_executor main, rt::TimeSource& time, QObject* parent) : QObject(parent) {
    // Built before the connections below, because their handlers all use `lifecycle_`.
    lifecycle_ = std::make_shared<MacLifecycle>(
        std::move(main), time, std::make_shared<TrayBar>(),
        MacLifecycle::Platform{.terminate = [] { QCoreApplication::exit(0); },
                               .applyScrollAppearance =
                                   [] {
                                       for (QWindow* window : QGuiApplication::topLevelWindows()) {
                                           // Top-level windows that are not Qt Quick windows, such
                                           // as a widget menu's, fail the cast and are skipped.
                                           if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
                                               GuardScrollAppearance::apply(quick->contentItem());
                                           }
                                       }
                                   }});
    // The application lives on without a visible window: the tunnel and the item stay.
    QGuiApplication::setQuitOnLastWindowClosed(MacLifecycle::applicationShouldTerminateAfterLastWindowClosed());
    // The dispatcher emits this each time the loop is about to wait, so a burst of events handled
    // together leads to one update pass, not one per event.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                [this] { lifecycle_->applicationDidUpdate(); });
    }
    const sigset_t set = quitSignals();
    // Non-blocking because readSignals reads until nothing is left and would otherwise hang the
    // GUI thread on its last read.
    signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ >= 0) {
        signals_ = new QSocketNotifier(signalFd_, QSocketNotifier::Read, this);
        connect(signals_, &QSocketNotifier::activated, this, [this] { readSignals(); });
    }
}

QtLifecycle::~QtLifecycle() {
    lifecycle_->applicationWillTerminate();
    // The notifier goes before its descriptor is closed, so it never watches a closed number that
    // the process may have reused.
    delete signals_;
    if (signalFd_ >= 0) ::close(signalFd_);
}

void QtLifecycle::readSignals() {
    signalfd_siginfo info;
    bool quit = false;
    // Drains what is queued: a SIGINT followed by a SIGTERM gives two records but one termination
    // request. The loop ends when a read no longer returns a whole record.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        quit = true;
    if (quit) lifecycle_->requestTermination();
}

void QtLifecycle::manage(QQuickWindow* window) {
    if (!window) return;
    window->installEventFilter(this);
    lifecycle_->manage(std::make_shared<QuickWindow>(window));
}

void QtLifecycle::setStore(const std::shared_ptr<GuardStore>& store) { lifecycle_->setStore(store); }

void QtLifecycle::quit() { lifecycle_->requestTermination(); }

void QtLifecycle::showWindow() { lifecycle_->showWindow(); }

bool QtLifecycle::eventFilter(QObject* watched, QEvent* event) {
    // The close is swallowed whatever the lifecycle does with it: the event is ignored and
    // returning true keeps it from the window, so the window object survives and can be shown
    // again.
    if (auto* window = qobject_cast<QQuickWindow*>(watched); window && event->type() == QEvent::Close) {
        lifecycle_->windowShouldClose(static_cast<const void*>(window));
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovek
