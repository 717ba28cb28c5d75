#include "GuardDomain/ChinaRules/RuleFiles.hpp"

#include <optional>

#include "Platform/Encoding/ASCII.hpp"

namespace tovek::rulefile {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(ByteView text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint8_t b = text[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= extra) {
            return false;
        }
        if (text[i + 1] < low || text[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if (text[i + k] < 0x80 || text[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Calls the checkpoint once every so many fields, so that a cancellation is seen within milliseconds.
class Ticker {
public:
    explicit Ticker(const Checkpoint& checkpoint) : checkpoint_(checkpoint) {}
    void tick() {
        if (checkpoint_ && ++count_ % 65'536 == 0) {
            checkpoint_();
        }
    }

private:
    const Checkpoint& checkpoint_;
    std::uint64_t count_ = 0;
};

bool isBytesField(const ProtoReader::Field& field, std::uint32_t number) noexcept {
    return field.number == number && field.wireType == ProtoReader::lengthDelimited;
}

bool isVarintField(const ProtoReader::Field& field, std::uint32_t number) noexcept {
    return field.number == number && field.wireType == ProtoReader::varint;
}

ByteView textField(const ProtoReader::Field& field) {
    if (!isUtf8(field.bytes)) {
        throw RuleFileError(Fault::invalidText, field.payloadOffset);
    }
    return field.bytes;
}

void checkAttribute(ProtoReader reader, Ticker& ticker) {
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isBytesField(field, 1)) {
            textField(field);
        }
    }
}

// Reads one Domain message; the result is only built when `out` is given.
void readDomain(ProtoReader reader, Ticker& ticker, SiteEntry* out) {
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isVarintField(field, 1)) {
            if (out) out->type = static_cast<std::int32_t>(static_cast<std::uint32_t>(field.value));
        } else if (isBytesField(field, 2)) {
            ByteView value = textField(field);
            if (out) out->value = toString(value);
        } else if (isBytesField(field, 3)) {
            checkAttribute(ProtoReader::nested(field), ticker);
        }
    }
}

// Checks one GeoSite message and returns its country code (empty when it has none).
ByteView checkSite(ProtoReader reader, Ticker& ticker) {
    ByteView code;
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isBytesField(field, 1)) {
            code = textField(field);
        } else if (isBytesField(field, 2)) {
            readDomain(ProtoReader::nested(field), ticker, nullptr);
        }
    }
    return code;
}

std::vector<SiteEntry> collectSite(ProtoReader reader, Ticker& ticker) {
    std::vector<SiteEntry> domains;
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isBytesField(field, 2)) {
            SiteEntry entry;
            readDomain(ProtoReader::nested(field), ticker, &entry);
            domains.push_back(std::move(entry));
        }
    }
    return domains;
}

AddressEntry readCidr(ProtoReader reader, Ticker& ticker) {
    AddressEntry entry;
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isBytesField(field, 1)) {
            entry.ip.assign(field.bytes.begin(), field.bytes.end());
        } else if (isVarintField(field, 2)) {
            entry.prefix = static_cast<std::uint32_t>(field.value);
        }
    }
    return entry;
}

struct AddressSet {
    ByteView code;
    bool inverse = false;
    std::vector<AddressEntry> cidrs;
};

// Reads one GeoIP message; its CIDRs are only kept when `keep` is set.
AddressSet readAddressSet(ProtoReader reader, Ticker& ticker, bool keep) {
    AddressSet set;
    while (!reader.atEnd()) {
        auto field = reader.next();
        ticker.tick();
        if (isBytesField(field, 1)) {
            set.code = textField(field);
        } else if (isBytesField(field, 2)) {
            AddressEntry entry = readCidr(ProtoReader::nested(field), ticker);
            if (keep) set.cidrs.push_back(std::move(entry));
        } else if (isVarintField(field, 3)) {
            set.inverse = field.value != 0;
        }
    }
    return set;
}

void checkSize(ByteView file) {
    if (file.size() > maxFileBytes) {
        throw RuleFileError(Fault::fileTooLarge, maxFileBytes);
    }
}

}  // namespace

std::string_view faultCode(Fault fault) noexcept {
    switch (fault) {
        case Fault::fileTooLarge:
            return "GEO_FILE_TOO_LARGE";
        case Fault::truncated:
            return "GEO_FILE_TRUNCATED";
        case Fault::varintOverflow:
            return "GEO_FILE_VARINT_OVERFLOW";
        case Fault::badKey:
            return "GEO_FILE_BAD_KEY";
        case Fault::groupWireType:
            return "GEO_FILE_GROUP";
        case Fault::unknownWireType:
            return "GEO_FILE_WIRE_TYPE";
        case Fault::invalidText:
            return "GEO_FILE_INVALID_TEXT";
        case Fault::noChinaEntry:
            return "GEO_FILE_NO_CN";
        case Fault::chinaInverse:
            return "GEO_FILE_CN_INVERSE";
        case Fault::chinaEmpty:
            return "GEO_FILE_CN_EMPTY";
    }
    return "GEO_FILE_INVALID";
}

RuleFileError::RuleFileError(Fault fault, std::size_t offset)
    : std::runtime_error(std::string(faultCode(fault)) + " at byte " + std::to_string(offset)),
      fault_(fault),
      offset_(offset) {}

// At most 10 bytes: a 10th byte with more than its lowest bit, or with the continuation bit, overflows 64 bits.
std::uint64_t ProtoReader::readVarint() {
    std::uint64_t result = 0;
    for (int i = 0;; ++i) {
        if (position_ >= data_.size()) {
            throw RuleFileError(Fault::truncated, base_ + position_);
        }
        std::uint8_t byte = data_[position_++];
        if (i == 9 && byte > 1) {
            throw RuleFileError(Fault::varintOverflow, base_ + position_ - 1);
        }
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            return result;
        }
    }
}

ProtoReader::Field ProtoReader::next() {
    Field field;
    field.offset = base_ + position_;
    std::uint64_t key = readVarint();
    if (key > 0xFFFF'FFFFu || (key >> 3) == 0) {
        throw RuleFileError(Fault::badKey, field.offset);
    }
    field.number = static_cast<std::uint32_t>(key >> 3);
    std::size_t remaining;
    switch (key & 7) {
        case varint:
            field.wireType = varint;
            field.value = readVarint();
            return field;
        case fixed64:
        case fixed32: {
            std::size_t width = (key & 7) == fixed64 ? 8 : 4;
            field.wireType = (key & 7) == fixed64 ? fixed64 : fixed32;
            if (data_.size() - position_ < width) {
                throw RuleFileError(Fault::truncated, base_ + position_);
            }
            for (std::size_t i = 0; i < width; ++i) {
                field.value |= static_cast<std::uint64_t>(data_[position_ + i]) << (8 * i);
            }
            position_ += width;
            return field;
        }
        case lengthDelimited: {
            field.wireType = lengthDelimited;
            std::size_t lengthOffset = base_ + position_;
            std::uint64_t length = readVarint();
            remaining = data_.size() - position_;
            if (length > remaining) {
                throw RuleFileError(Fault::truncated, lengthOffset);
            }
            field.payloadOffset = base_ + position_;
            field.bytes = data_.subspan(position_, static_cast<std::size_t>(length));
            position_ += static_cast<std::size_t>(length);
            return field;
        }
        case 3:
        case 4:
            throw RuleFileError(Fault::groupWireType, field.offset);
        default:
            throw RuleFileError(Fault::unknownWireType, field.offset);
    }
}

bool countryCodeMatches(ByteView code, std::string_view wanted) noexcept {
    if (code.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (asciiLower(static_cast<char>(code[i])) != asciiLower(wanted[i])) {
            return false;
        }
    }
    return true;
}

std::vector<SiteEntry> readSiteList(ByteView file, std::string_view country, const Checkpoint& checkpoint) {
    checkSize(file);
    Ticker ticker(checkpoint);
    ProtoReader list(file);
    std::optional<std::vector<SiteEntry>> found;
    while (!list.atEnd()) {
        auto field = list.next();
        ticker.tick();
        if (!isBytesField(field, 1)) {
            continue;
        }
        ByteView code = checkSite(ProtoReader::nested(field), ticker);
        if (!found && countryCodeMatches(code, country)) {
            found = collectSite(ProtoReader::nested(field), ticker);
        }
    }
    if (!found) {
        throw RuleFileError(Fault::noChinaEntry, file.size());
    }
    return std::move(*found);
}

std::vector<AddressEntry> readAddressList(ByteView file, std::string_view country, const Checkpoint& checkpoint) {
    checkSize(file);
    Ticker ticker(checkpoint);
    ProtoReader list(file);
    std::optional<AddressSet> found;
    while (!list.atEnd()) {
        auto field = list.next();
        ticker.tick();
        if (!isBytesField(field, 1)) {
            continue;
        }
        AddressSet set = readAddressSet(ProtoReader::nested(field), ticker, !found);
        if (!found && countryCodeMatches(set.code, country)) {
            if (set.inverse) {
                throw RuleFileError(Fault::chinaInverse, field.offset);
            }
            found = std::move(set);
        }
    }
    if (!found) {
        throw RuleFileError(Fault::noChinaEntry, file.size());
    }
    return std::move(found->cidrs);
}

}  // namespace tovek::rulefile
