#include "MacSupport/Network/HostNetwork.hpp"

namespace tovek {

std::string configurationFailure(std::string_view tool, int status) {
    return "NETWORK_CONFIGURATION_" + std::string(tool) + "_EXIT_" + std::to_string(status);
}

}  // namespace tovek
