// Placeholder bodies until the host's dispatch lands; replaced wholesale.
#include "NativeCore/CoreHost.hpp"

#include "MacSupport/Errors/MacError.hpp"
#include "NativeCore/DiagnosticWitness.hpp"
#include "NativeCore/PhysicalMonitor.hpp"
#include "NativeCore/ProcessTrafficMeter.hpp"

namespace tovek {

CoreHostEnvironment CoreHostEnvironment::system(CoreFactories factories) {
    CoreHostEnvironment environment;
    environment.factories = std::move(factories);
    return environment;
}

std::shared_ptr<CoreHost> CoreHost::channel(std::unique_ptr<CoreChannel>, LeaseJournal, std::uint32_t,
                                            rt::any_io_executor, CoreHostEnvironment) {
    throw MacError::system("NOT_BUILT");
}

CoreHost::~CoreHost() = default;

rt::Awaitable<CoreReply> CoreHost::handle(CoreRequest) { throw MacError::system("NOT_BUILT"); }
rt::Awaitable<void> CoreHost::stop() { co_return; }
rt::Awaitable<bool> CoreHost::wantsIdleWait() { co_return false; }
rt::Awaitable<CoreHost::Inspection> CoreHost::inspect() { throw MacError::system("NOT_BUILT"); }

}  // namespace tovek
