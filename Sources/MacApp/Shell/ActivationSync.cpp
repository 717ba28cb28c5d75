/*
 * Connects Qt's application state signal to a detached run of the store's sync.
 */
#include "MacApp/Shell/ActivationSync.hpp"

#include <QtGui/QGuiApplication>

namespace tovek {

ActivationSync::ActivationSync(std::weak_ptr<GuardStore> store, rt::any_io_executor main, QObject* parent)
    : QObject(parent), store_(std::move(store)), main_(std::move(main)) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ActivationSync::stateChanged);
}

void ActivationSync::stateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    // Held weakly, so this object does not prolong the store's life; once the store is gone, an
    // activation does nothing.
    auto store = store_.lock();
    if (!store) return;
    rt::detach(main_, [store]() -> rt::Awaitable<void> { co_await store->syncIfDue(); });
}

}  // namespace tovek
