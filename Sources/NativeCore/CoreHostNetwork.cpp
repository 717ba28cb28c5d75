// Placeholder bodies until the catalogue, select and recovery land; replaced wholesale.
#include "MacSupport/Errors/MacError.hpp"
#include "NativeCore/CoreHost.hpp"

namespace tovek {

void CoreHost::schedulePhysicalRecovery(std::shared_ptr<RecoveryRuntime>, Uuid) {}
rt::Awaitable<void> CoreHost::prepareCatalogue(TunnelPlan, std::shared_ptr<RecoveryRuntime>, Uuid, Uuid) {
    co_return;
}
rt::Awaitable<void> CoreHost::releaseAndSelect(Uuid) { co_return; }
rt::Awaitable<CoreHost::CommandResult> CoreHost::catalogueCommand(const CoreRequest&) {
    throw MacError::system("NOT_BUILT");
}
rt::Awaitable<CoreHost::CommandResult> CoreHost::selectCommand(const CoreRequest&, CommandClock&) {
    throw MacError::system("NOT_BUILT");
}
rt::Awaitable<void> CoreHost::recoverPhysicalPath(std::shared_ptr<RecoveryRuntime>, Uuid) { co_return; }

}  // namespace tovek
