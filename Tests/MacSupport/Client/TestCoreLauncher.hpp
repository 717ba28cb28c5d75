#pragma once

// A launch path for the core client's tests: it starts the test core (Tests/Peers/Core) from the core file the
// client was given, with the core's command line plus the options a test scripts, and reaps every core it
// started when it goes.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Launch/CoreLauncher.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::fixtures {

class TestCoreLauncher final : public CoreLauncher {
public:
    // What the next launches do: the path they report, the core's options (--script, --as-uid, --log), whether a
    // core is started at all, and a one-shot the path waits for before it returns (a pending broker).
    TraceStep path = TraceStep::administrator;
    std::vector<std::string> options;
    bool startCore = true;
    std::optional<rt::OneShot<void>> hold;

    ~TestCoreLauncher() override {
        std::lock_guard guard(lock_);
        for (auto& core : cores_) {
            core->terminate();
            waitFor(*core);
        }
    }

    rt::Awaitable<TraceStep> choose(const CoreLaunch& launch) override {
        std::lock_guard guard(lock_);
        launches_.push_back(launch);
        co_return path;
    }

    rt::Awaitable<void> run(TraceStep, const CoreLaunch& launch) override {
        if (hold) co_await hold->wait();
        if (!startCore) co_return;
        std::vector<std::string> arguments = options;
        for (auto& argument : launch.arguments())
            arguments.push_back(argument);
        auto core = std::make_unique<platform::ChildProcess>(
            platform::ChildProcess::Options{.executable = launch.core.string(), .arguments = arguments});
        core->start();
        std::lock_guard guard(lock_);
        cores_.push_back(std::move(core));
    }

    void terminate() noexcept override { terminations_ += 1; }
    int terminations() const noexcept { return terminations_.load(); }

    std::vector<CoreLaunch> launches() const {
        std::lock_guard guard(lock_);
        return launches_;
    }
    std::size_t coreCount() const {
        std::lock_guard guard(lock_);
        return cores_.size();
    }
    pid_t lastPid() const {
        std::lock_guard guard(lock_);
        return cores_.empty() ? -1 : cores_.back()->pid();
    }
    // The exit status of the last core started, once it has ended (nothing after 20 s).
    std::optional<int> lastExit() {
        std::lock_guard guard(lock_);
        return cores_.empty() ? std::nullopt : waitFor(*cores_.back());
    }

private:
    static std::optional<int> waitFor(platform::ChildProcess& core) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            if (auto status = core.reap()) return status;
            if (core.reaped()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    mutable std::mutex lock_;
    std::atomic<int> terminations_{0};
    std::vector<CoreLaunch> launches_;
    std::vector<std::unique_ptr<platform::ChildProcess>> cores_;
};

// The requests a test core started with "--log FILE" received so far, in order.
inline std::vector<CoreRequest> loggedRequests(const std::string& log) {
    std::vector<CoreRequest> requests;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        requests.push_back(json::decode<CoreRequest>(line));
    return requests;
}

}  // namespace tovek::fixtures
