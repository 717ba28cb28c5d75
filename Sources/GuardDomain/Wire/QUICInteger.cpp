#include "GuardDomain/Wire/QUICInteger.hpp"

#include "GuardDomain/Errors/GuardError.hpp"

namespace tovek::QUICInteger {

void append(Bytes& out, std::uint64_t value) {
    if (value > maximum) throw GuardError::invalidProfile();
    platform::quic::appendVarint(out, value);
}

Bytes encode(std::uint64_t value) {
    Bytes out;
    append(out, value);
    return out;
}

std::optional<std::uint64_t> read(ByteView bytes, std::size_t& offset) {
    if (offset > bytes.size()) throw GuardError::invalidProfile();
    return platform::quic::readVarint(bytes, offset);
}

}  // namespace tovek::QUICInteger
