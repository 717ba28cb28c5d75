#pragma once

// Runs the runtime's main executor on the Qt GUI thread: each batch of handlers posted to the main loop (from any
// thread) becomes one queued call on the thread that created the driver, which runs the batch there.
//
//     QApplication app(argc, argv);
//     rt::Runtime runtime;
//     QtMainLoop driver(runtime.mainLoop());      // on the GUI thread, before tasks start on the main executor
//
// The driver must live until the runtime has stopped taking work; after it is gone wakes are dropped.

#include <memory>

#include "Platform/Runtime/MainLoop.hpp"

class QObject;

namespace tovek {

class QtMainLoop {
public:
    explicit QtMainLoop(rt::MainLoop& loop);
    ~QtMainLoop();
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

private:
    struct Target;
    rt::MainLoop& loop_;
    std::shared_ptr<Target> target_;
};

}  // namespace tovek
