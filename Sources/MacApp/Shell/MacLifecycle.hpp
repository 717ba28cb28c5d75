#pragma once

// The application's delegate: the status-bar item with its three-entry menu, the main window that only hides when
// closed, the orderly quit, and the throttled scroll-appearance pass. Plain C++ on the main executor; the Qt shell
// (QtLifecycle) gives it the platform's pieces as a StatusBar and ManagedWindows and forwards the platform's
// events, so all of its logic runs headless in the tests.
//
//     auto lifecycle = std::make_shared<MacLifecycle>(runtime.mainExecutor(), runtime.timeSource(), bar, platform);
//     lifecycle->manage(window);                      // the main window: a close only hides it
//     lifecycle->setStore(store);                     // binds the item to the store, once
//     lifecycle->requestTermination();                // every quit request: menu, signal, shortcut, update dialog
//
// Quit: the first request that finds the store answers `later` and starts one task that stops the tunnel through
// the store, flushes per-process usage a second time (snapshots that came in while the tunnel stopped) and then
// tells the platform to terminate; a second request answers `later` and does nothing more. Without a store the
// answer is `now`. The reply is always to terminate, so a quit that began always ends the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Status/DesktopStatus.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class GuardStore;
class TunnelController;

// One entry of the item's menu; a separator has no title.
struct StatusMenuEntry {
    std::string title;
    std::function<void()> action;  // none for a disabled entry and a separator
    bool enabled = true;
    bool separator = false;
};

// The platform's status-bar item while it exists; removing it from the status bar is destroying it.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setArtwork(DesktopStatus status) = 0;
    // The tool tip and, where the platform has one, the accessible label.
    virtual void setLabel(const std::string& text, bool accessible) = 0;
    virtual void setMenu(std::vector<StatusMenuEntry> entries) = 0;
    virtual std::size_t menuEntries() const = 0;
    virtual void setLastEntryTitle(const std::string& title) = 0;
};

// The system status bar: makes new items.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> makeItem() = 0;
};

// A registered window, as the delegate drives it. `identity` tells windows apart; `alive` is false once the
// platform window is gone.
class ManagedWindow {
public:
    virtual ~ManagedWindow() = default;
    virtual const void* identity() const = 0;
    virtual bool alive() const = 0;
    // Hides without closing: content and state stay.
    virtual void orderOut() = 0;
    // Restores a minimised window, raises it, makes it the key window and activates the application.
    virtual void bringToFront() = 0;
};

class MacLifecycle : public std::enable_shared_from_this<MacLifecycle> {
public:
    enum class TerminateReply { now, later };

    // What the platform does: end the application (the reply to a quit answered `later`), and the scroll
    // appearance pass over every window.
    struct Platform {
        std::function<void()> terminate;
        std::function<void()> applyScrollAppearance;
    };

    static constexpr double scrollPassSeconds = 0.12;

    // `time` gives the system uptime of the scroll pass; it outlives the delegate.
    MacLifecycle(rt::any_io_executor main, rt::TimeSource& time, std::shared_ptr<StatusBar> bar, Platform platform);
    ~MacLifecycle();
    MacLifecycle(const MacLifecycle&) = delete;
    MacLifecycle& operator=(const MacLifecycle&) = delete;

    // Assigns the store (held weakly) and binds the item to its preference and its tunnel's status.
    void setStore(const std::shared_ptr<GuardStore>& store);

    // Registers a window once; later calls for the same identity do nothing. Before a store is bound, the item is
    // shown with the first window.
    void manage(std::shared_ptr<ManagedWindow> window);
    // A close request of a registered window: hides it. Always answers false (the window never closes).
    bool windowShouldClose(const void* identity);

    // The menu's "显示托维" and a second start: the first live window to the front; nothing while quitting.
    void showWindow();
    // The menu's "退出程序": a quit request like every other.
    void quitApplication();
    // Every quit request: asks applicationShouldTerminate and ends at once on `now`.
    void requestTermination();

    TerminateReply applicationShouldTerminate();
    // Just before the process ends: the item leaves the status bar.
    void applicationWillTerminate();
    // After each pass of the event loop: the scroll appearance, at most every 0.12 s of system uptime.
    void applicationDidUpdate();
    // The platform's reopen request (a click on the launcher's icon): shows the window, answers false.
    bool applicationShouldHandleReopen();
    // The application keeps running without a visible window.
    static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    bool ending() const noexcept { return ending_; }
    bool hasStatusItem() const noexcept { return statusItem_ != nullptr; }
    std::optional<DesktopStatus> displayedStatus() const noexcept { return displayedStatus_; }

    // The texts of the item.
    static constexpr std::string_view newItemToolTip = "托维";
    static constexpr std::string_view showEntry = "显示托维";
    static constexpr std::string_view quitEntry = "退出程序";
    static std::string labelFor(DesktopStatus status);
    static std::string statusLineFor(DesktopStatus status);

private:
    void bindStatus();
    void unbind();
    void deliver();
    void updateStatus(bool enabled, DesktopStatus status);
    void ensureStatusItem();
    void reply();

    rt::any_io_executor main_;
    rt::TimeSource& time_;
    std::shared_ptr<StatusBar> bar_;
    Platform platform_;

    std::weak_ptr<GuardStore> store_;
    std::weak_ptr<TunnelController> tunnel_;
    std::optional<std::uint64_t> storeToken_;
    std::optional<std::uint64_t> tunnelToken_;
    std::optional<DesktopStatus> displayedStatus_;
    bool ending_ = false;
    std::unique_ptr<StatusItem> statusItem_;
    // In registration order; entries are never removed.
    std::vector<std::shared_ptr<ManagedWindow>> windows_;
    std::optional<rt::Instant> lastScrollStyleUpdate_;
};

}  // namespace tovek
