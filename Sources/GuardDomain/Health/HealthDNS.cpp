#include "GuardDomain/Health/HealthDNS.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "GuardDomain/DNS/DNSWire.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

constexpr std::uint16_t typeNS = DNSWire::typeNS;
constexpr std::uint16_t typeOPT = DNSWire::typeOPT;
constexpr std::uint16_t classIN = DNSWire::classIN;

GuardError malformedError() { return GuardError::server(code::HEALTH_DNS_MALFORMED); }

[[noreturn]] void malformed() { throw malformedError(); }

// Names stand for host names here: printable labels, compared in lower case, at most 128 labels plus
// pointers.
constexpr DNSWire::NameRules nameRules{.maximumSteps = 128, .printableLabels = true, .malformed = &malformedError};

struct Name {
    std::string text;  // lower case, labels joined by "."; empty for the root
    std::size_t end;   // where the record goes on after the name
};

Name readName(ByteView message, std::size_t offset) {
    DNSWire::Name name = DNSWire::readName(message, offset, nameRules);
    return {asciiLowercased(name.text), name.end};
}

}  // namespace

bool HealthDNS::healthy(ByteView query, ByteView response) {
    static constexpr std::uint8_t rootNSQuestion[] = {0x00, 0x00, 0x02, 0x00, 0x01};
    if (query.size() != queryLength ||
        !std::equal(std::begin(rootNSQuestion), std::end(rootNSQuestion), query.begin() + 12)) {
        malformed();
    }
    if (response.size() < queryLength || response.size() > maximumResponseLength) malformed();
    if (response[0] != query[0] || response[1] != query[1]) malformed();
    if (response[2] < 0x80 || response[2] > 0x87) malformed();  // a response, opcode QUERY
    if (wire::load16(response, 4) != 1) malformed();

    Name question = readName(response, 12);
    if (!question.text.empty() || response.size() - question.end < 4) malformed();
    if (wire::load16(response, question.end) != typeNS || wire::load16(response, question.end + 2) != classIN) {
        malformed();
    }

    std::size_t answers = wire::load16(response, 6);
    std::size_t authority = wire::load16(response, 8);
    std::size_t additional = wire::load16(response, 10);
    if (answers > maximumSectionRecords || authority > maximumSectionRecords || additional > maximumSectionRecords) {
        malformed();
    }

    bool answered = false;
    bool extendedError = false;
    std::size_t position = question.end + 4;
    for (std::size_t index = 0; index < answers + authority + additional; ++index) {
        Name owner = readName(response, position);
        position = owner.end;
        if (response.size() - position < 10) malformed();
        std::uint16_t type = wire::load16(response, position);
        std::uint16_t klass = wire::load16(response, position + 2);
        std::uint8_t ttlHigh = response[position + 4];
        std::size_t dataLength = wire::load16(response, position + 8);
        std::size_t data = position + 10;
        if (response.size() - data < dataLength) malformed();
        position = data + dataLength;
        if (type == typeNS) {
            Name server = readName(response, data);
            if (server.text.empty() || server.end != position) malformed();
            if (index < answers && owner.text.empty() && klass == classIN) answered = true;
        } else if (type == typeOPT && ttlHigh != 0) {
            extendedError = true;  // the upper bits of the response code (RFC 6891)
        }
    }
    if (position != response.size()) malformed();

    bool truncated = DNSWire::isTruncated(response);
    bool errorCode = DNSWire::responseCode(response) != 0;
    return answered && !extendedError && !errorCode && !truncated;
}

}  // namespace tovek
