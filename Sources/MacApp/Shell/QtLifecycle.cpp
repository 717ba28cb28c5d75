#include "MacApp/Shell/QtLifecycle.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "MacApp/Shell/GuardScrollAppearance.hpp"
#include "MacApp/Shell/GuardStyle.hpp"

namespace tovek {
namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

// The status artwork: the product's ink ground with a mark whose colour says the status at a glance.
QIcon artwork(DesktopStatus status) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(GuardStyle::inkLight());
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
    QColor mark = GuardStyle::amber();
    switch (status) {
        case DesktopStatus::connected:
            mark = QColor(0x6F, 0xCF, 0x97);
            break;
        case DesktopStatus::disconnected:
            mark = QColor(0xB8, 0xC4, 0xBE);
            break;
        case DesktopStatus::failed:
            mark = QColor(0xE0, 0x5A, 0x47);
            break;
        default:
            break;
    }
    painter.setBrush(mark);
    painter.drawEllipse(QRectF(20, 20, 24, 24));
    return QIcon(pixmap);
}

// The tray icon is a child of the application (named "status-item"), so tools and tests find it; it goes with
// the item.
class TrayItem final : public StatusItem {
public:
    TrayItem() : icon_(new QSystemTrayIcon(QCoreApplication::instance())), menu_(std::make_unique<QMenu>()) {
        icon_->setObjectName(QStringLiteral("status-item"));
        icon_->setContextMenu(menu_.get());
    }
    ~TrayItem() override {
        if (icon_) {
            icon_->hide();
            delete icon_;
        }
    }

    // Shown once it has its first artwork.
    void setArtwork(DesktopStatus status) override {
        icon_->setIcon(artwork(status));
        icon_->show();
    }
    void setLabel(const std::string& label, bool) override { icon_->setToolTip(text(label)); }
    void setMenu(std::vector<StatusMenuEntry> entries) override {
        menu_->clear();
        for (auto& entry : entries) {
            if (entry.separator) {
                menu_->addSeparator();
                continue;
            }
            QAction* action = menu_->addAction(text(entry.title));
            action->setEnabled(entry.enabled);
            if (entry.action) QObject::connect(action, &QAction::triggered, menu_.get(), std::move(entry.action));
        }
    }
    std::size_t menuEntries() const override { return static_cast<std::size_t>(menu_->actions().size()); }
    void setLastEntryTitle(const std::string& title) override {
        if (!menu_->actions().isEmpty()) menu_->actions().back()->setText(text(title));
    }

private:
    QPointer<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
};

class TrayBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> makeItem() override { return std::make_unique<TrayItem>(); }
};

class QuickWindow final : public ManagedWindow {
public:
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
    lifecycle_ = std::make_shared<MacLifecycle>(
        std::move(main), time, std::make_shared<TrayBar>(),
        MacLifecycle::Platform{.terminate = [] { QCoreApplication::exit(0); },
                               .applyScrollAppearance =
                                   [] {
                                       for (QWindow* window : QGuiApplication::topLevelWindows()) {
                                           if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
                                               GuardScrollAppearance::apply(quick->contentItem());
                                           }
                                       }
                                   }});
    // The application lives on without a visible window: the tunnel and the item stay.
    QGuiApplication::setQuitOnLastWindowClosed(MacLifecycle::applicationShouldTerminateAfterLastWindowClosed());
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                [this] { lifecycle_->applicationDidUpdate(); });
    }
    const sigset_t set = quitSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ >= 0) {
        signals_ = new QSocketNotifier(signalFd_, QSocketNotifier::Read, this);
        connect(signals_, &QSocketNotifier::activated, this, [this] { readSignals(); });
    }
}

QtLifecycle::~QtLifecycle() {
    lifecycle_->applicationWillTerminate();
    delete signals_;
    if (signalFd_ >= 0) ::close(signalFd_);
}

void QtLifecycle::readSignals() {
    signalfd_siginfo info;
    bool quit = false;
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
    if (auto* window = qobject_cast<QQuickWindow*>(watched); window && event->type() == QEvent::Close) {
        lifecycle_->windowShouldClose(static_cast<const void*>(window));
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tovek
