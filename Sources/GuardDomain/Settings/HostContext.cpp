#include "GuardDomain/Settings/HostContext.hpp"

#include "GuardDomain/TLS/LocalFixtureTrust.hpp"

namespace tovek {

std::shared_ptr<LocalFixtureTrust> HostContext::newFixtureTrust() { return std::make_shared<LocalFixtureTrust>(); }

}  // namespace tovek
