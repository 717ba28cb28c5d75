#include "MacApp/Shell/QtMainLoop.hpp"

#include <mutex>

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace tovek {

// The receiver of the queued calls, guarded so a wake racing the driver's end never touches a deleted object.
struct QtMainLoop::Target {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

QtMainLoop::QtMainLoop(rt::MainLoop& loop) : loop_(loop), target_(std::make_shared<Target>()) {
    target_->receiver = new QObject();
    loop_.setWake([target = target_, loop = &loop_] {
        std::lock_guard lock(target->mutex);
        if (target->receiver != nullptr) {
            QMetaObject::invokeMethod(
                target->receiver, [loop] { loop->runReady(); }, Qt::QueuedConnection);
        }
    });
}

QtMainLoop::~QtMainLoop() {
    loop_.setWake({});
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(target_->mutex);
        receiver = target_->receiver;
        target_->receiver = nullptr;
    }
    delete receiver;  // its queued calls go with it
}

}  // namespace tovek
