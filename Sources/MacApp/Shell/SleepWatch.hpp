#pragma once

// System sleep and wake from logind on the system bus: PrepareForSleep(true) tells the core `suspend`,
// PrepareForSleep(false) `wake`, each through the controller's power() on the main executor. While it watches it
// holds a "sleep" inhibitor in "delay" mode, so the suspend request reaches the core before the machine sleeps;
// the inhibitor is let go when power(suspend) has returned (logind's InhibitDelayMaxSec bounds the delay anyway)
// and taken again after the wake. Without logind on the bus there are no sleep events and nothing is held.
//
//     SleepWatch watch(QDBusConnection::systemBus(), runtime.mainExecutor(), controller);

#include <memory>

#include <QtDBus/QDBusConnection>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class TunnelController;

class SleepWatch {
public:
    SleepWatch(QDBusConnection bus, rt::any_io_executor main, std::weak_ptr<TunnelController> controller);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Subscribed to logind's PrepareForSleep.
    bool isWatching() const noexcept;
    // A delay inhibitor is held now.
    bool holdsInhibitor() const noexcept;

    class Receiver;

private:
    std::unique_ptr<Receiver> receiver_;
};

}  // namespace tovek
