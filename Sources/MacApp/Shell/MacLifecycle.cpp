/*
 * Keeps one status-bar item in step with the store's preference and the tunnel's state, and
 * handles window, menu and quit requests. Observers only decide whether a change matters; deliver
 * then rereads the current values and hands them to updateStatus, which creates, changes or
 * removes the item. Observers and menu actions hold the delegate weakly, so it must be owned by a
 * shared_ptr before a store or window is given to it. The quit task is the exception: it keeps
 * both store and delegate alive until the reply is sent.
 */
#include "MacApp/Shell/MacLifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "MacApp/Controller/TunnelController.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

MacLifecycle::MacLifecycle(rt::any_io_executor main, rt::TimeSource& time, std::shared_ptr<StatusBar> bar,
                           Platform platform)
    : main_(std::move(main)), time_(time), bar_(std::move(bar)), platform_(std::move(platform)) {}

MacLifecycle::~MacLifecycle() { unbind(); }

std::string MacLifecycle::labelFor(DesktopStatus status) { return "托维 · " + std::string(title(status)); }

std::string MacLifecycle::statusLineFor(DesktopStatus status) { return "运行状态：" + std::string(title(status)); }

void MacLifecycle::setStore(const std::shared_ptr<GuardStore>& store) {
    store_ = store;
    bindStatus();
}

void MacLifecycle::unbind() {
    // A store or controller that is already gone is skipped, and its token is simply dropped
    // below.
    if (auto store = store_.lock(); store && storeToken_) store->removeObserver(*storeToken_);
    if (auto tunnel = tunnel_.lock(); tunnel && tunnelToken_) tunnel->removeObserver(*tunnelToken_);
    storeToken_.reset();
    tunnelToken_.reset();
}

void MacLifecycle::bindStatus() {
    unbind();
    const auto store = store_.lock();
    if (!store) return;
    // The three values come together: the preference from the store, phase and runtime from its controller. Each
    // change of any of them delivers all three again; a released delegate receives nothing.
    std::weak_ptr<MacLifecycle> weak = weak_from_this();
    storeToken_ = store->addObserver([weak](StoreField field) {
        if (field != StoreField::showStatusBarIcon) return;
        if (auto self = weak.lock()) self->deliver();
    });
    if (const auto& tunnel = store->tunnel()) {
        tunnel_ = tunnel;
        tunnelToken_ = tunnel->addObserver([weak](TunnelController::Property property) {
            // A failure text alone does not enter the resolved status, so it causes no update.
            if (property == TunnelController::Property::failure) return;
            if (auto self = weak.lock()) self->deliver();
        });
    }
    // Observers report later changes only, so the present state is delivered once by hand.
    deliver();
}

void MacLifecycle::deliver() {
    const auto store = store_.lock();
    if (!store) return;
    const auto& tunnel = store->tunnel();
    // A store without a controller reads as disconnected, so the item can still be shown.
    const DesktopStatus status =
        tunnel ? resolveDesktopStatus(tunnel->phase(), tunnel->runtime().phase) : DesktopStatus::disconnected;
    updateStatus(store->showStatusBarIcon(), status);
}

void MacLifecycle::updateStatus(bool enabled, DesktopStatus status) {
    if (!enabled) {
        statusItem_.reset();
        // Forgotten together with the item: otherwise turning the preference back on with an
        // unchanged status would return early below and leave the new item with its initial
        // artwork and label.
        displayedStatus_.reset();
        return;
    }
    ensureStatusItem();
    // A new item has no displayed status yet, so its first update passes even for disconnected and
    // replaces the plain tool tip with the full, accessible label.
    if (displayedStatus_ == status) return;
    displayedStatus_ = status;
    statusItem_->setArtwork(status);
    statusItem_->setLabel(labelFor(status), true);
    // Relies on the status line being the last menu entry, as ensureStatusItem builds it.
    if (statusItem_->menuEntries() > 0) statusItem_->setLastEntryTitle(statusLineFor(status));
}

void MacLifecycle::ensureStatusItem() {
    if (statusItem_) return;
    auto item = bar_->makeItem();
    item->setArtwork(DesktopStatus::disconnected);
    item->setLabel(std::string(newItemToolTip), false);
    // The delegate owns the item and the item owns these actions, so a strong pointer here would
    // form a cycle and keep both alive.
    std::weak_ptr<MacLifecycle> weak = weak_from_this();
    std::vector<StatusMenuEntry> menu;
    menu.push_back({.title = std::string(showEntry), .action = [weak] {
                        if (auto self = weak.lock()) self->showWindow();
                    }});
    menu.push_back({.separator = true});
    menu.push_back({.title = std::string(quitEntry), .action = [weak] {
                        if (auto self = weak.lock()) self->quitApplication();
                    }});
    menu.push_back({.separator = true});
    menu.push_back({.title = statusLineFor(DesktopStatus::disconnected), .enabled = false});
    item->setMenu(std::move(menu));
    statusItem_ = std::move(item);
}

void MacLifecycle::manage(std::shared_ptr<ManagedWindow> window) {
    const void* identity = window->identity();
    if (std::any_of(windows_.begin(), windows_.end(),
                    [identity](const auto& known) { return known->identity() == identity; })) {
        return;
    }
    windows_.push_back(std::move(window));
    // Shown with the first window, before the preference is known; the first delivery keeps or removes it.
    if (store_.expired()) ensureStatusItem();
}

bool MacLifecycle::windowShouldClose(const void* identity) {
    for (const auto& window : windows_) {
        // A window that is unknown or already gone is left alone, and the answer is still false.
        if (window->identity() == identity && window->alive()) window->orderOut();
    }
    return false;
}

void MacLifecycle::showWindow() {
    if (ending_) return;
    for (const auto& window : windows_) {
        if (window->alive()) {
            window->bringToFront();
            return;
        }
    }
}

bool MacLifecycle::applicationShouldHandleReopen() {
    showWindow();
    return false;
}

void MacLifecycle::quitApplication() { requestTermination(); }

void MacLifecycle::requestTermination() {
    // On `later` nothing more happens here, because the running quit task sends the reply itself.
    if (applicationShouldTerminate() == TerminateReply::now) reply();
}

MacLifecycle::TerminateReply MacLifecycle::applicationShouldTerminate() {
    auto store = store_.lock();
    if (!store) return TerminateReply::now;
    if (ending_) return TerminateReply::later;
    // Set before the task starts, so a repeated request cannot start a second one and showWindow
    // stops reacting at once.
    ending_ = true;
    rt::detach(main_, [store = std::move(store), self = shared_from_this()]() -> rt::Awaitable<void> {
        // The stop has to finish before the flush, or usage that arrives during the stop would
        // miss the last write.
        co_await store->stopRecovery();
        // Snapshots that arrived while the tunnel was stopping are written too.
        co_await store->flushProcessUsage();
        self->reply();
    });
    return TerminateReply::later;
}

void MacLifecycle::reply() {
    // The item is removed before the platform is told to terminate, so it does not depend on
    // destructors running at exit.
    applicationWillTerminate();
    if (platform_.terminate) platform_.terminate();
}

void MacLifecycle::applicationWillTerminate() { statusItem_.reset(); }

void MacLifecycle::applicationDidUpdate() {
    const rt::Instant now = time_.now(rt::ClockKind::monotonic);
    const auto period = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(scrollPassSeconds));
    // With 0.12 s between passes, a pass at 10.00 s makes a call at 10.05 s return and one at
    // 10.13 s run. Skipped calls do not move the start of the interval, so frequent events cannot
    // postpone the next pass forever.
    if (lastScrollStyleUpdate_ && now < *lastScrollStyleUpdate_ + period) return;
    lastScrollStyleUpdate_ = now;
    if (platform_.applyScrollAppearance) platform_.applyScrollAppearance();
}

}  // namespace tovek
