#include "GuardDomain/Catalog/LineChecks.hpp"

#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::detail {
namespace {

// Long enough for every DNS name; a line host beyond it is garbage.
constexpr std::size_t maximumHostBytes = 253;
// The longest credential a Hysteria 2 session accepts.
constexpr std::size_t maximumCredentialBytes = 4096;

bool isHostCharacter(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
        return true;  // internationalised names, checked as UTF-8 below
    }
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool isUsableHost(std::string_view host) {
    if (host.empty() || host.size() > maximumHostBytes) {
        return false;
    }
    if (host.find(':') != std::string_view::npos) {
        return isNumericAddress(host);
    }
    for (char c : host) {
        if (!isHostCharacter(c)) {
            return false;
        }
    }
    return UnicodeText::isWellFormed(host);
}

}  // namespace

bool hasControl(std::string_view text) noexcept {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

void checkLine(const NodeEndpoint& line) {
    if (line.id.empty() || !isUsableHost(line.host) || line.port < 1 || line.port > 65535 ||
        line.parameters.size() > NodeEndpoint::maximumParameters) {
        throw GuardError::invalidProfile();
    }
    for (const auto& [key, value] : line.parameters) {
        if (key.empty() || hasControl(key) || hasControl(value)) {
            throw GuardError::invalidProfile();
        }
    }
    if (line.isNotice()) {
        return;
    }
    if (line.credential.empty() || line.credential.size() > maximumCredentialBytes || hasControl(line.credential)) {
        throw GuardError::invalidProfile();
    }
    if (line.transport == NodeTransport::vless && !Uuid::parse(line.credential)) {
        throw GuardError::invalidProfile();
    }
}

}  // namespace tovek::detail
