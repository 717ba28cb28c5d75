#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include "MacApp/Shell/QtMainLoop.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;

// Under a Qt event loop, a task on the main executor runs on the GUI thread throughout: at its start, after a
// sleep on the system clock, and after work on a worker thread.
TEST(QtMainLoop, MainExecutorTasksRunOnTheGuiThread) {
    int argc = 1;
    char name[] = "qt_main_loop_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    rt::Runtime runtime({.ioThreads = 2});
    QtMainLoop driver(runtime.mainLoop());
    std::vector<std::thread::id> seen;
    std::thread::id io;
    auto body = [&]() -> rt::Awaitable<void> {
        seen.push_back(std::this_thread::get_id());
        co_await rt::sleepFor(1ms);
        seen.push_back(std::this_thread::get_id());
        io = co_await rt::runBlocking([](const rt::CancelFlag&) { return std::this_thread::get_id(); });
        seen.push_back(std::this_thread::get_id());
        QCoreApplication::exit(0);
    };
    rt::spawn(runtime.mainExecutor(), body);
    // A bound on a broken loop, not a measurement.
    QTimer::singleShot(30000, &app, [] { QCoreApplication::exit(1); });
    ASSERT_EQ(app.exec(), 0);
    ASSERT_EQ(seen.size(), 3U);
    for (const auto& id : seen) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_NE(io, std::this_thread::get_id());
}

}  // namespace
}  // namespace tovek
