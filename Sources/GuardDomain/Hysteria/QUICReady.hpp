#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// The one-shot readiness signal of a Hysteria 2 session's QUIC connection. The first result (success,
// or an error) is kept and later ones are ignored; the waiter may be installed before or after it.
// Safe from any thread.
class QUICReady {
    // Locked: every member under lock_.
public:
    // Stores the result (nullptr is success) unless one is stored already, and answers an installed
    // waiter. Returns whether this call decided.
    bool finish(std::exception_ptr error);

    // Answers the waiter at once when a result is stored, else keeps it for finish(). A waiter
    // installed later replaces an earlier one that has not been answered.
    void install(rt::OneShot<void> waiter);

    bool isFinished() const;

private:
    static void answer(const rt::OneShot<void>& waiter, const std::exception_ptr& error);

    mutable std::mutex lock_;
    std::optional<rt::OneShot<void>> waiter_;
    std::optional<std::exception_ptr> result_;
};

}  // namespace tovek
