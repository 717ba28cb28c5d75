// TovekCore: the root core daemon and its offline modes (CoreMain), with the parts of a connection this build
// has: the packet engine on a data-path thread of its own, the line recovery runtime, the local proxy of
// system proxy mode and the temporary exit relay.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"
#include "MacSupport/Update/MacUpdateInstaller.hpp"
#include "NativeCore/Engine/NativeTunnelEngine.hpp"
#include "NativeCore/Host/CoreMain.hpp"
#include "NativeCore/Proxy/LocalHTTPProxy.hpp"
#include "NativeCore/Proxy/TemporaryGatewayRelay.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"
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

// The local proxy of system proxy mode: its direct lookups ask the installation's domestic resolvers; its line
// streams trust what the host's context trusts and bind to its physical selection.
tovek::ProxyFactory installedProxy(const tovek::InstallationSettings& settings, const tovek::HostContext& context) {
    tovek::NativeLocalHTTPProxy::Services services;
    services.domesticResolvers = {settings.domesticIPv4Resolvers, settings.domesticIPv6Resolvers};
    services.fixtureTrust = context.fixtureTrust;
    services.publicResolvers = context.publicResolvers;
    services.physical = context.physical;
    return tovek::NativeLocalHTTPProxy::factory(std::move(services));
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a peer that has gone fails with EPIPE instead of ending the core: every socket write passes
    // MSG_NOSIGNAL, and this covers whatever library writes with write(2) all the same.
    std::signal(SIGPIPE, SIG_IGN);
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    tovek::InstallationSettings installation;
    try {
        installation = tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        // What to mend, on a line of its own: the file, and the key whose value is bad.
        if (const auto* refusal = dynamic_cast<const tovek::InstallationSettingsRefusal*>(&e)) {
            std::fprintf(stderr, "TovekCore: %s\n", refusal->line().c_str());
        }
        // The configuration error status both programs share (EX_CONFIG), so a packager can tell it apart.
        return 78;
    }
    // The installation's configured values, built once and handed to every part that reads them.
    const tovek::HostContext context = installation.context();
    tovek::CoreProgram program;
    program.factories.context = context;
    program.prepareUpdate = prepareInstall;
    // The line recovery of every start: the host's operations, the runtime's own clock, probes and refresh.
    program.factories.runtime = [](tovek::rt::any_io_executor executor, tovek::RecoveryRuntime::Options options) {
        return std::static_pointer_cast<tovek::RecoveryRuntime>(
            std::make_shared<tovek::NativeRecoveryRuntime>(executor, std::move(options)));
    };
    // The packet engine on the data path's one thread of its own, where the utun reader waits too; the split DNS
    // asks the installation's resolvers. The host gives each engine its meter.
    tovek::rt::Runtime dataPath(tovek::rt::RuntimeOptions{.ioThreads = 1});
    tovek::EngineSettings engineSettings;
    engineSettings.domesticResolvers = {installation.domesticIPv4Resolvers, installation.domesticIPv6Resolvers};
    engineSettings.proxiedResolverAddress = installation.proxiedResolverAddress;
    engineSettings.gateway = tovek::TemporaryGatewayHTTP::optionsOf(context);
    engineSettings.publicResolvers = context.publicResolvers;
    engineSettings.fixtureTrust = context.fixtureTrust;
    engineSettings.physical = context.physical;
    program.factories.engine = tovek::NativeTunnelEngine::factory(dataPath.executor(), std::move(engineSettings));
    program.factories.dataPath = dataPath.executor();
    program.factories.proxy = installedProxy(installation, context);
    tovek::NativeTemporaryGatewayRelay::Services relay;
    relay.gatewayHost = context.temporaryGatewayHost;
    relay.engine.gateway = tovek::TemporaryGatewayHTTP::optionsOf(context);
    relay.engine.publicResolvers = context.publicResolvers;
    relay.engine.fixtureTrust = context.fixtureTrust;
    relay.engine.physical = context.physical;
    relay.proxy.publicResolvers = context.publicResolvers;
    relay.proxy.fixtureTrust = context.fixtureTrust;
    relay.proxy.physical = context.physical;
    program.factories.relay = tovek::NativeTemporaryGatewayRelay::factory(std::move(relay));
    return tovek::CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
}
