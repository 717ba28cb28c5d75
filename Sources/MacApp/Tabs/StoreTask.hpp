#pragma once

// How the tab pages start a store operation from a control: a task on the main executor that holds the store
// until the operation ends; the control does not wait for it. Nothing once the store is gone.

#include <functional>
#include <memory>

#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

using StoreOperation = std::function<rt::Awaitable<void>(std::shared_ptr<GuardStore>)>;

inline void runOnStore(const std::weak_ptr<GuardStore>& weak, const rt::any_io_executor& main,
                       StoreOperation operation) {
    auto store = weak.lock();
    if (!store) return;
    rt::detach(main, [store = std::move(store), operation = std::move(operation)]() -> rt::Awaitable<void> {
        co_await operation(store);
    });
}

}  // namespace tovek
