#pragma once

#include <memory>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek::detail {

// The worker of a mailbox (packet or TCP write): takes the oldest work with `next()` and awaits
// `Mailbox::deliver(consume, work)` before taking more, until the mailbox is empty (next() then clears the
// worker under the mailbox's lock), closed or gone, or the worker is cancelled. It holds the mailbox weakly. A
// consumer's failure ends the worker and clears it, so the next enqueue starts another.
template <class Mailbox, class Consumer>
rt::Awaitable<void> drainMailbox(std::weak_ptr<Mailbox> weak, Consumer consume) {
    // Spawning dispatches: on the executor's own thread the worker would run inline, inside enqueue's lock.
    co_await rt::yield();
    for (;;) {
        if (rt::isCancelled()) {
            co_return;
        }
        auto work = [&] {
            auto mailbox = weak.lock();
            return mailbox ? mailbox->next() : decltype(mailbox->next()){};
        }();
        if (!work) {
            co_return;
        }
        bool failed = false;
        try {
            co_await Mailbox::deliver(consume, std::move(*work));
        } catch (...) {
            failed = true;
        }
        if (failed) {
            if (auto mailbox = weak.lock()) {
                mailbox->workerFailed();
            }
            co_return;
        }
    }
}

}  // namespace tovek::detail
