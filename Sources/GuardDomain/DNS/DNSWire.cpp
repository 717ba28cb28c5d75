#include "GuardDomain/DNS/DNSWire.hpp"

#include "Platform/ByteOrder.hpp"

namespace tovek {

std::uint16_t DNSWire::flags(ByteView message) noexcept { return wire::load16(message, 2); }

std::optional<std::uint16_t> DNSWire::identifier(ByteView message) noexcept {
    if (message.size() < 2) return std::nullopt;
    return wire::load16(message, 0);
}

DNSWire::Name DNSWire::readName(ByteView message, std::size_t offset, const NameRules& rules) {
    Name name;
    std::size_t position = offset;
    std::size_t wireLength = 0;
    std::size_t pointers = 0;
    std::size_t steps = 0;
    for (;;) {
        if (position >= message.size()) throw rules.malformed();
        const std::uint8_t length = message[position];
        if (length == 0) {
            if (!name.compressed) name.end = position + 1;
            return name;
        }
        if (++steps > rules.maximumSteps) throw rules.malformed();
        if ((length & 0xc0) == 0xc0) {
            if (position + 1 >= message.size()) throw rules.malformed();
            const std::size_t target = (std::size_t{length & 0x3fu} << 8) | message[position + 1];
            // Only backward pointers: every name ends, and the pointer limit
            // bounds the work.
            if (target >= position || ++pointers > rules.maximumPointers) throw rules.malformed();
            if (!name.compressed) name.end = position + 2;
            name.compressed = true;
            position = target;
            continue;
        }
        if ((length & 0xc0) != 0) throw rules.malformed();  // the obsolete extended label types
        // The root's zero byte counts too: at most maximumNameLength - 1 before it.
        wireLength += std::size_t{length} + 1;
        if (wireLength >= maximumNameLength) throw rules.malformed();
        if (message.size() - position - 1 < length) throw rules.malformed();
        ByteView label = message.subspan(position + 1, length);
        if (rules.printableLabels) {
            for (std::uint8_t c : label) {
                if (c < 0x21 || c > 0x7e || c == '.') throw rules.malformed();
            }
        }
        if (!name.text.empty()) name.text.push_back('.');
        name.text.append(reinterpret_cast<const char*>(label.data()), label.size());
        position += std::size_t{length} + 1;
    }
}

Bytes DNSWire::query(ByteView message) {
    if (message.size() < headerLength || message.size() > maximumMessageLength || isResponse(message)) {
        throw GuardError::server("DNS_QUERY");
    }
    Bytes framed;
    framed.reserve(message.size() + 2);
    wire::append16(framed, static_cast<std::uint16_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

const DNSWire::TCPDecoder::Rules DNSWire::TCPDecoder::responses{
    [] { return GuardError::server("DNS_BUFFER_LIMIT"); },
    [] { return GuardError::server("DNS_RESPONSE_LENGTH"); },
    [] { return GuardError::server("DNS_RESPONSE"); },
    false,
};

std::vector<Bytes> DNSWire::TCPDecoder::append(ByteView bytes) {
    if (bytes.size() > bufferLimit - buffer_.size()) throw rules_.overflow();
    const std::size_t previous = buffer_.size();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Bytes> messages;
    std::size_t offset = 0;
    auto drop = [&] { buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset)); };
    auto fail = [&](GuardError (*error)()) {
        if (rules_.restoreOnFailure) {
            buffer_.resize(previous);
        } else {
            drop();
        }
        throw error();
    };
    while (buffer_.size() - offset >= 2) {
        const std::size_t length = wire::load16(buffer_.data() + offset);
        if (length < headerLength) fail(rules_.shortLength);
        if (buffer_.size() - offset - 2 < length) break;
        ByteView message(buffer_.data() + offset + 2, length);
        if (rules_.notResponse && !isResponse(message)) fail(rules_.notResponse);
        messages.emplace_back(message.begin(), message.end());
        offset += length + 2;
    }
    drop();
    return messages;
}

}  // namespace tovek
