// The test core: the core program's own CoreMain (modes, serve and update sessions, watchdog) with scripted parts
// where the shipped program has real ones. It is never shipped, and the shipped program takes none of these.
//
// A serve session's host runs on the machine (the real lease, journal, tunnel device and tools of the namespace
// it is started in) with the scripted recovery runtime, engine, local proxy and relay of CoreHostStandIns.hpp in
// their default scripts: a start activates the selected line and captures the host network through the host.
//
// The update installer is scripted: an install request whose archive is a regular file is prepared; its apply
// waits until the application process has exited and then writes "<archive>.applied" (the application's pid in
// it), standing for the swap and relaunch. Any other archive fails the preparation.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CNative/CoreSocket.h"
#include "Host/CoreHostStandIns.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "NativeCore/Host/CoreMain.hpp"

using namespace tovek;

namespace {

class ScriptedUpdate final : public PreparedUpdate {
public:
    explicit ScriptedUpdate(std::filesystem::path archive) : archive_(std::move(archive)) {}

    rt::Awaitable<void> applyAfterExit(std::int32_t pid, std::uint64_t birth) override {
        while (tv_process_matches(pid, birth) == 1)
            co_await rt::sleepFor(std::chrono::milliseconds(100));
        std::ofstream(archive_.string() + ".applied") << pid << "\n";
    }

private:
    std::filesystem::path archive_;
};

std::unique_ptr<PreparedUpdate> prepareScripted(const MacInstallRequest& request, std::uint32_t) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(request.archive, error)) || error) {
        throw MacError::invalid("UPDATE_ARCHIVE");
    }
    return std::make_unique<ScriptedUpdate>(request.archive);
}

// The parts of the session's connections. The host's environment keeps them (through its runtime factory), so
// they end with the host, before the session's runtime whose strands they hold.
CoreHostEnvironment scriptedEnvironment(rt::Runtime& runtime) {
    auto parts = std::make_shared<standins::StandIns>(runtime.executor(), runtime.sharedTimeSource());
    CoreFactories factories = parts->factories();
    factories.runtime = [parts, made = std::move(factories.runtime)](rt::any_io_executor executor,
                                                                     RecoveryRuntime::Options options) {
        return made(std::move(executor), std::move(options));
    };
    return CoreHostEnvironment::system(std::move(factories));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        InstallationSettings::loadAtStart();
    } catch (const MacError&) {
        return CoreMain::failed;
    }
    CoreProgram program;
    program.prepareUpdate = prepareScripted;
    program.environment = scriptedEnvironment;
    return CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
}
