// TovekCore: the root core daemon and its offline modes (CoreMain), with the parts of a connection this build
// has: the packet engine. The recovery runtime, the local proxy and the temporary relay are not in this build
// yet: with no runtime factory a start is answered "CORE_OPERATION_FAILED_RUNTIME_UNAVAILABLE".
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallationSettings.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "NativeCore/CoreMain.hpp"
#include "NativeCore/NativeTunnelEngine.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace {

// The update installer's staged update, as the update session applies it.
class InstalledUpdate final : public tovek::PreparedUpdate {
public:
    explicit InstalledUpdate(std::unique_ptr<tovek::PreparedMacUpdate> prepared) : prepared_(std::move(prepared)) {}
    tovek::rt::Awaitable<void> applyAfterExit(std::int32_t pid, std::uint64_t birth) override {
        co_await prepared_->applyAfterExit(pid, birth);
    }

private:
    std::unique_ptr<tovek::PreparedMacUpdate> prepared_;
};

std::unique_ptr<tovek::PreparedUpdate> prepareInstall(const tovek::MacInstallRequest& request, std::uint32_t uid) {
    return std::make_unique<InstalledUpdate>(tovek::MacUpdateInstaller::prepare(request, uid));
}

}  // namespace

int main(int argc, char** argv) {
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    tovek::InstallationSettings installation;
    try {
        installation = tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        // The configuration error status both programs share (EX_CONFIG), so a packager can tell it apart.
        return 78;
    }
    tovek::CoreProgram program;
    program.prepareUpdate = prepareInstall;
    // The packet engine on the data path's one thread of its own, where the utun reader waits too; the split DNS
    // asks the installation's resolvers. The host gives each engine its meter.
    tovek::rt::Runtime dataPath(tovek::rt::RuntimeOptions{.ioThreads = 1});
    tovek::EngineSettings engineSettings;
    engineSettings.domesticResolvers = {installation.domesticIPv4Resolvers, installation.domesticIPv6Resolvers};
    engineSettings.proxiedResolverAddress = installation.proxiedResolverAddress;
    program.factories.engine = tovek::NativeTunnelEngine::factory(dataPath.executor(), std::move(engineSettings));
    program.factories.dataPath = dataPath.executor();
    return tovek::CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
}
