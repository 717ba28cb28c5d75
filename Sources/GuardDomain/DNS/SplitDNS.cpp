#include "GuardDomain/DNS/SplitDNS.hpp"

#include <algorithm>
#include <limits>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/ByteOrder.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

namespace {

using Name = DNSWire::Name;

constexpr std::uint16_t typeA = DNSWire::typeA;
constexpr std::uint16_t typeCNAME = DNSWire::typeCNAME;
constexpr std::uint16_t typeAAAA = DNSWire::typeAAAA;
constexpr std::uint16_t typeOPT = DNSWire::typeOPT;
constexpr std::uint16_t classIN = DNSWire::classIN;

[[noreturn]] void malformed() { throw GuardError::invalidProfile(); }

// Names keep every label byte; at most 64 pointers.
constexpr DNSWire::NameRules nameRules{.maximumPointers = 64};

Name readName(ByteView message, std::size_t offset) { return DNSWire::readName(message, offset, nameRules); }

struct ParsedQuestion {
    SplitDNS::Question question;
    std::size_t end;
    bool compressed;
};

ParsedQuestion parseQuestion(ByteView message, bool response) {
    if (message.size() < SplitDNS::headerLength || message.size() > SplitDNS::maximumMessageLength) malformed();
    const std::uint8_t* m = message.data();
    if (wire::load16(m + 4) != 1) malformed();
    if (DNSWire::isResponse(message) != response) malformed();
    if (DNSWire::opcode(message) != 0) malformed();
    Name name = readName(message, SplitDNS::headerLength);
    if (message.size() - name.end < 4) malformed();
    ParsedQuestion parsed;
    parsed.question.id = wire::load16(m);
    parsed.question.name = std::move(name.text);
    parsed.question.type = wire::load16(m + name.end);
    parsed.question.klass = wire::load16(m + name.end + 2);
    parsed.end = name.end + 4;
    parsed.compressed = name.compressed;
    return parsed;
}

struct Record {
    std::string owner;  // lower case
    std::uint16_t type;
    std::uint16_t klass;
    std::uint32_t ttl;
    std::size_t dataOffset;
    std::size_t dataLength;
    std::string target;  // CNAME only, lower case
};

}  // namespace

SplitDNS::Question SplitDNS::question(ByteView message, bool response) {
    return parseQuestion(message, response).question;
}

std::vector<SplitDNS::Address> SplitDNS::addresses(ByteView response, const Question& question) {
    ParsedQuestion parsed = parseQuestion(response, true);
    if (parsed.question != question) malformed();
    const std::uint8_t* m = response.data();
    std::size_t answers = wire::load16(m + 6);
    if (answers > maximumAnswers) malformed();
    if (DNSWire::isTruncated(response) || DNSWire::responseCode(response) != 0 || question.klass != classIN) return {};
    if (answers == 0) return {};

    std::vector<Record> records;
    records.reserve(answers);
    std::size_t position = parsed.end;
    for (std::size_t i = 0; i < answers; ++i) {
        Name owner = readName(response, position);
        position = owner.end;
        if (response.size() - position < 10) malformed();
        Record record;
        record.owner = asciiLowercased(std::move(owner.text));
        record.type = wire::load16(m + position);
        record.klass = wire::load16(m + position + 2);
        record.ttl = wire::load32(m + position + 4);
        // A TTL with the top bit set is read as zero (RFC 2181, section 8).
        if (record.ttl > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) record.ttl = 0;
        record.dataLength = wire::load16(m + position + 8);
        record.dataOffset = position + 10;
        if (response.size() - record.dataOffset < record.dataLength) malformed();
        position = record.dataOffset + record.dataLength;
        if (record.type == typeCNAME) {
            Name target = readName(response, record.dataOffset);
            if (target.end > position) malformed();
            record.target = asciiLowercased(std::move(target.text));
        }
        records.push_back(std::move(record));
    }

    struct Alias {
        std::string name;
        std::uint32_t ttl;
    };
    std::vector<Alias> chain{{asciiLowercased(question.name), maximumTTL}};
    for (std::size_t step = 0; step < maximumAliasSteps; ++step) {
        const Alias& current = chain.back();
        auto link = std::find_if(records.begin(), records.end(), [&](const Record& r) {
            return r.type == typeCNAME && r.klass == classIN && r.owner == current.name;
        });
        if (link == records.end()) break;
        bool seen = std::any_of(chain.begin(), chain.end(), [&](const Alias& a) { return a.name == link->target; });
        if (seen) break;
        chain.push_back({link->target, std::min(current.ttl, link->ttl)});
    }

    std::vector<Address> out;
    const std::size_t wanted = question.type == typeA ? 4 : question.type == typeAAAA ? 16 : 0;
    if (wanted == 0) return out;
    for (const auto& record : records) {
        if (record.type != question.type || record.klass != classIN || record.dataLength != wanted) continue;
        auto alias = std::find_if(chain.begin(), chain.end(), [&](const Alias& a) { return a.name == record.owner; });
        if (alias == chain.end()) continue;
        Address address;
        address.bytes.assign(m + record.dataOffset, m + record.dataOffset + record.dataLength);
        address.ttl = std::min(record.ttl, alias->ttl);
        out.push_back(std::move(address));
    }
    return out;
}

std::optional<SplitDNS::FamilyQuestions> SplitDNS::familyQuestions(ByteView query) {
    std::optional<ParsedQuestion> parsed;
    try {
        parsed = parseQuestion(query, false);
    } catch (const GuardError&) {
        return std::nullopt;
    }
    const std::uint8_t* m = query.data();
    if (parsed->compressed || parsed->question.type != typeAAAA || parsed->question.klass != classIN)
        return std::nullopt;
    if (DNSWire::flags(query) != DNSWire::flagRecursionDesired) return std::nullopt;
    if (wire::load16(m + 6) != 0 || wire::load16(m + 8) != 0) return std::nullopt;
    std::uint16_t additional = wire::load16(m + 10);
    std::size_t end = parsed->end;
    if (additional == 1) {
        // A single OPT record: root owner, type 41, and its data to the end.
        if (query.size() - end < 11 || m[end] != 0 || wire::load16(m + end + 1) != typeOPT) return std::nullopt;
        if (query.size() - end - 11 != wire::load16(m + end + 9)) return std::nullopt;
    } else if (additional != 0 || end != query.size()) {
        return std::nullopt;
    }

    FamilyQuestions pair;
    pair.ipv4.assign(query.begin(), query.end());
    wire::store16(pair.ipv4.data() + parsed->end - 4, typeA);

    pair.empty.assign(m, m + end);
    pair.empty.resize(parsed->end);
    std::uint8_t* e = pair.empty.data();
    wire::store16(e + 2, DNSWire::flagResponse | DNSWire::flagRecursionDesired | DNSWire::flagRecursionAvailable);
    wire::store16(e + 4, 1);
    wire::store16(e + 6, 0);
    wire::store16(e + 8, 0);
    wire::store16(e + 10, 0);
    return pair;
}

const DNSWire::TCPDecoder::Rules SplitDNS::QueryFrames::rules{
    &GuardError::invalidProfile,
    &GuardError::invalidProfile,
    nullptr,
    true,
};

}  // namespace tovek
