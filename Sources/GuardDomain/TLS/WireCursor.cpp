#include "GuardDomain/TLS/WireCursor.hpp"

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"

namespace tovek {

ByteView WireCursor::take(std::size_t n) {
    if (n > remaining()) throw GuardError::server(code::TLS_TRUNCATED);
    ByteView out = bytes_.subspan(position_, n);
    position_ += n;
    return out;
}

std::uint64_t WireCursor::number(std::size_t n) {
    if (n > 8) throw GuardError::invalidProfile();  // a caller's fault: no wider integer exists
    return wire::load(take(n));
}

void WireCursor::exhausted() const {
    if (!atEnd()) throw GuardError::server(code::TLS_TRAILING_BYTES);
}

}  // namespace tovek
