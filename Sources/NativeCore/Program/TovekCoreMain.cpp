// TovekCore: the root core daemon and its offline modes (CoreMain), with the parts of a connection this build
// has. The packet engine is not in this build yet: a start's activation fails at the engine and is recorded as the
// line's failure.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/InstallationSettings.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "NativeCore/CoreMain.hpp"
#include "NativeCore/LocalHTTPProxy.hpp"
#include "NativeCore/TemporaryGatewayRelay.hpp"
#include "NativeCore/NativeRecoveryRuntime.hpp"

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

// The local proxy of system proxy mode: its direct lookups ask the installation's domestic resolvers.
tovek::ProxyFactory installedProxy() {
    const auto settings = tovek::InstallationSettings::read(std::string(tovek::layout::installationSettings));
    tovek::NativeLocalHTTPProxy::Services services;
    services.domesticResolvers = {settings.domesticIPv4Resolvers, settings.domesticIPv6Resolvers};
    return tovek::NativeLocalHTTPProxy::factory(std::move(services));
}

}  // namespace

int main(int argc, char** argv) {
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    try {
        tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        // The configuration error status both programs share (EX_CONFIG), so a packager can tell it apart.
        return 78;
    }
    tovek::CoreProgram program;
    program.prepareUpdate = prepareInstall;
    // The line recovery of every start: the host's operations, the runtime's own clock, probes and refresh.
    program.factories.runtime = [](tovek::rt::any_io_executor executor, tovek::RecoveryRuntime::Options options) {
        return std::static_pointer_cast<tovek::RecoveryRuntime>(
            std::make_shared<tovek::NativeRecoveryRuntime>(executor, std::move(options)));
    };
    try {
        program.factories.proxy = installedProxy();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        return 78;
    }
    program.factories.relay = tovek::NativeTemporaryGatewayRelay::factory();
    return tovek::CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
}
