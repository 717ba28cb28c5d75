#include "GuardDomain/Plan/TemporaryGateway.hpp"

#include <arpa/inet.h>

#include <string>

namespace tovek {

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
