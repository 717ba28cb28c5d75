// Placeholder until the broker lands; replaced wholesale.
#include "NativeCore/CoreLaunchBroker.hpp"

#include "MacSupport/Errors/MacError.hpp"

namespace tovek {

std::unique_ptr<CoreLaunchBroker> CoreLaunchBroker::create(const std::filesystem::path&) {
    throw MacError::system("NOT_BUILT");
}

}  // namespace tovek
