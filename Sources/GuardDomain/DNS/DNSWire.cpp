#include "GuardDomain/DNS/DNSWire.hpp"

#include <algorithm>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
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

namespace {

// The sections of a message as the UDP size rules read them: where the question section ends, and the OPT
// record of the additional section (its offset and length) when there is one.
struct Sections {
    std::size_t questionsEnd = DNSWire::headerLength;
    std::optional<std::size_t> opt;
    std::size_t optLength = 0;
};

constexpr DNSWire::NameRules sectionNames{.maximumPointers = 64};

// Throws when the question section runs past the message or a name in it breaks the rules; records that cannot
// be read end the search for the OPT record.
Sections readSections(ByteView message) {
    if (message.size() < DNSWire::headerLength) throw sectionNames.malformed();
    Sections sections;
    std::size_t position = DNSWire::headerLength;
    const std::size_t questions = wire::load16(message, 4);
    for (std::size_t i = 0; i < questions; ++i) {
        const DNSWire::Name name = DNSWire::readName(message, position, sectionNames);
        // Before the records only the header lies behind a question: a pointer there names no name.
        if (name.compressed && i == 0) throw sectionNames.malformed();
        position = name.end;
        if (message.size() - position < 4) throw sectionNames.malformed();
        position += 4;
    }
    sections.questionsEnd = position;
    const std::size_t answers = wire::load16(message, 6);
    const std::size_t authority = wire::load16(message, 8);
    const std::size_t additional = wire::load16(message, 10);
    for (std::size_t i = 0; i < answers + authority + additional; ++i) {
        const std::size_t start = position;
        std::optional<DNSWire::Name> owner;
        try {
            owner = DNSWire::readName(message, position, sectionNames);
        } catch (const GuardError&) {
            break;
        }
        position = owner->end;
        if (message.size() - position < 10) break;
        const std::uint16_t type = wire::load16(message, position);
        const std::size_t dataLength = wire::load16(message, position + 8);
        position += 10;
        if (message.size() - position < dataLength) break;
        position += dataLength;
        if (i >= answers + authority && type == DNSWire::typeOPT && owner->text.empty()) {
            sections.opt = start;
            sections.optLength = position - start;
            break;
        }
    }
    return sections;
}

}  // namespace

std::size_t DNSWire::udpPayloadLimit(ByteView query) noexcept {
    try {
        const Sections sections = readSections(query);
        if (!sections.opt) return classicUDPPayload;
        // The OPT record's class field is the requestor's payload size: after its root owner (one byte, or a
        // two-byte pointer) and its type.
        const std::size_t owner = query[*sections.opt] == 0 ? 1 : 2;
        const std::size_t advertised = wire::load16(query, *sections.opt + owner + 2);
        return std::clamp(advertised, classicUDPPayload, maximumUDPPayload);
    } catch (...) {
        return classicUDPPayload;
    }
}

std::optional<Bytes> DNSWire::truncatedForUDP(ByteView answer, std::size_t limit) {
    limit = std::max(limit, classicUDPPayload);
    if (answer.size() <= limit) return std::nullopt;
    Sections sections;
    try {
        sections = readSections(answer);
    } catch (const GuardError&) {
        // Only the header can be trusted: where its question ends is unknown.
        Bytes header(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(headerLength));
        wire::store16(header.data() + 2, static_cast<std::uint16_t>(flags(answer) | flagTruncated));
        std::fill(header.begin() + 4, header.end(), 0);
        return header;
    }
    Bytes cut(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(sections.questionsEnd));
    if (cut.size() > limit) {
        cut.resize(headerLength);
        wire::store16(cut.data() + 4, 0);
    }
    wire::store16(cut.data() + 2, static_cast<std::uint16_t>(flags(answer) | flagTruncated));
    wire::store16(cut.data() + 6, 0);
    wire::store16(cut.data() + 8, 0);
    wire::store16(cut.data() + 10, 0);
    if (sections.opt && cut.size() + sections.optLength <= limit) {
        const auto opt = answer.begin() + static_cast<std::ptrdiff_t>(*sections.opt);
        // A compressed owner would point into the records left out: the OPT's owner is the root, one zero byte.
        if (answer[*sections.opt] == 0) {
            cut.insert(cut.end(), opt, opt + static_cast<std::ptrdiff_t>(sections.optLength));
            wire::store16(cut.data() + 10, 1);
        }
    }
    return cut;
}

Bytes DNSWire::query(ByteView message) {
    if (message.size() < headerLength || message.size() > maximumMessageLength || isResponse(message)) {
        throw GuardError::server(code::DNS_QUERY);
    }
    Bytes framed;
    framed.reserve(message.size() + 2);
    wire::append16(framed, static_cast<std::uint16_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

const DNSWire::TCPDecoder::Rules DNSWire::TCPDecoder::responses{
    [] { return GuardError::server(code::DNS_BUFFER_LIMIT); },
    [] { return GuardError::server(code::DNS_RESPONSE_LENGTH); },
    [] { return GuardError::server(code::DNS_RESPONSE); },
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
