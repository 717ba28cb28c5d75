#pragma once

// The design tests draw without a display: one QGuiApplication on Qt's offscreen platform for the whole run, made
// before the first test, with a session bus of its own (a private dbus-daemon, ended with the run) for the
// portal's peer.

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <QtCore/QtGlobal>
#include <QtGui/QGuiApplication>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tovek::designtest {

class OffscreenApplication final : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        startSessionBus();
        application_ = std::make_unique<QGuiApplication>(argc_, argv_);
    }
    void TearDown() override {
        application_.reset();
        if (busDaemon_ > 0) ::kill(busDaemon_, SIGTERM);
    }

private:
    // The daemon forks into the background and prints its address and process id.
    void startSessionBus() {
        FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (daemon == nullptr) return;
        char address[512] = {};
        long pid = 0;
        if (::fscanf(daemon, "%511s %ld", address, &pid) == 2) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            busDaemon_ = static_cast<pid_t>(pid);
        }
        ::pclose(daemon);
    }

    pid_t busDaemon_ = 0;
    int argc_ = 1;
    char name_[16] = "design-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QGuiApplication> application_;
};

inline ::testing::Environment* const offscreen = ::testing::AddGlobalTestEnvironment(new OffscreenApplication);

}  // namespace tovek::designtest
