#include "GuardDomain/Plan/TemporaryGateway.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <string>

namespace tovek {

namespace {

struct ConfiguredHost {
    // Locked: every member under lock.
    std::mutex lock;
    std::string value{temporaryGatewayHost};
};

ConfiguredHost& configuredHost() {
    static ConfiguredHost host;
    return host;
}

}  // namespace

std::string configuredTemporaryGatewayHost() {
    auto& configured = configuredHost();
    std::lock_guard guard(configured.lock);
    return configured.value;
}

void useTemporaryGatewayHost(std::string host) {
    auto& configured = configuredHost();
    std::lock_guard guard(configured.lock);
    configured.value = std::move(host);
}

bool isNumericAddress(std::string_view host) noexcept {
    if (host.empty() || host.size() > 45) {
        return false;
    }
    char text[46] = {};
    host.copy(text, host.size());
    if (host.size() != std::char_traits<char>::length(text)) {
        return false;  // an embedded NUL
    }
    unsigned char address[16];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

}  // namespace tovek
