// Placeholder bodies until the start command lands; replaced wholesale.
#include "MacSupport/Errors/MacError.hpp"
#include "NativeCore/CoreHost.hpp"

namespace tovek {

rt::Awaitable<void> CoreHost::started(Uuid) { co_return; }
rt::Awaitable<void> CoreHost::failed(Uuid, std::string) { co_return; }
void CoreHost::capture(const Uuid&) { throw MacError::system("NOT_BUILT"); }
rt::Awaitable<TunnelProfile> CoreHost::proxyProfile() { throw MacError::system("NOT_BUILT"); }
rt::Awaitable<void> CoreHost::readerFailed(Uuid, std::exception_ptr) { co_return; }
rt::Awaitable<CoreHost::CommandResult> CoreHost::startCommand(const CoreRequest&, CommandClock&) {
    throw MacError::system("NOT_BUILT");
}
rt::Awaitable<CoreHost::CommandResult> CoreHost::tunCommand(const CoreRequest&, bool) {
    throw MacError::system("NOT_BUILT");
}

}  // namespace tovek
