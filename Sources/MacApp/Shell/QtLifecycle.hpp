#pragma once

// The delegate on Qt: MacLifecycle given a QSystemTrayIcon for its item (the label in the tool tip: the tray icon
// has no accessible label), an event filter on each registered QQuickWindow that turns a close into hide() and
// lets every other event through, the scroll pass on the event dispatcher's aboutToBlock, and every quit request
// routed through applicationShouldTerminate: the tray's "退出程序", SIGTERM/SIGINT/SIGHUP read from a signalfd, and
// quit() (the window's shortcut, the update dialog). Only the delegate's reply ends the event loop, with 0.
//
//     QtLifecycle::blockQuitSignals();             // first in main, before any thread exists
//     QApplication app(argc, argv);
//     QtLifecycle shell(runtime.mainExecutor(), runtime.timeSource());
//     shell.manage(window);                        // each QQuickWindow
//     shell.setStore(store);

#include <memory>

#include <QtCore/QObject>

#include "MacApp/Shell/MacLifecycle.hpp"

class QQuickWindow;
class QSocketNotifier;
class QWindow;

namespace tovek {

class QtLifecycle final : public QObject {
    Q_OBJECT
public:
    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that threads made later inherit the mask and the
    // signals wait for the signalfd. Call before any thread starts.
    static void blockQuitSignals();

    // On the GUI thread, after the QApplication exists. `main` runs the quit task.
    QtLifecycle(rt::any_io_executor main, rt::TimeSource& time, QObject* parent = nullptr);
    ~QtLifecycle() override;

    void manage(QQuickWindow* window);
    void setStore(const std::shared_ptr<GuardStore>& store);
    const std::shared_ptr<MacLifecycle>& lifecycle() const noexcept { return lifecycle_; }

    // A quit request from the application itself (a shortcut, the update dialog).
    Q_INVOKABLE void quit();
    // The second start's request and the tray's first entry.
    Q_INVOKABLE void showWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readSignals();

    std::shared_ptr<MacLifecycle> lifecycle_;
    int signalFd_ = -1;
    QSocketNotifier* signals_ = nullptr;
};

}  // namespace tovek
