#pragma once

// The launch paths of the application's core client: the launch broker (serviceHelper) when the core and its
// bundle carry the same trusted team, else the administrator prompt (administrator); a bundle with a local
// development folder uses the developer gate (developmentGate) when the gate is installed, and never prompts when
// the gate is missing but "owner.json" beside it says it belongs there.
//
//     auto client = CoreClient::create(executor, std::make_shared<PrivilegedCoreLauncher>());
//
// The gate is "/opt/tovek/libexec/com.tovekvpn.native.development/TovekDevGate", always run as "sudo -n" (no
// password prompt) with one of three commands: "--status" (15 s; exit 0 and the status text naming this core
// means the installed core is current), "--sync CORE GRANT SIGNATURE" (30 s; the core and the grant's "core.json"
// and "core.sig" of the development folder) and "--launch SOCKET PID BIRTH" (15 s).

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/CoreLauncher.hpp"
#include "Platform/Process/ChildProcess.hpp"

namespace tovek {

class PrivilegedCoreLauncher final : public CoreLauncher {
    // Locked: the authorizer under lock_.
public:
    static constexpr double statusLimit = 15;
    static constexpr double syncLimit = 30;
    static constexpr double gateLaunchLimit = 15;
    static constexpr std::size_t statusReadLimit = 129;

    rt::Awaitable<TraceStep> choose(const CoreLaunch& launch) override;
    rt::Awaitable<void> run(TraceStep path, const CoreLaunch& launch) override;
    void terminate() noexcept override;

private:
    rt::Awaitable<void> runDevelopmentGate(const CoreLaunch& launch);
    // Runs one gate command through ProcessExit, keeping it as the command close() may end. A command that cannot
    // be started is MacError::system "DEVELOPMENT_COMMAND_UNAVAILABLE".
    rt::Awaitable<std::int32_t> runDevelopmentCommand(std::shared_ptr<platform::ChildProcess> command, double timeout);

    std::mutex lock_;
    std::shared_ptr<platform::ChildProcess> authorizer_;
};

}  // namespace tovek
