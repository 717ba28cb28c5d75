#pragma once

// Reading the V2Ray rule files geosite.dat and geoip.dat.
//
// Both are protocol-buffer messages:
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; oneof { bool bool_value = 2; int64 int_value = 3; } }
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; bool inverse_match = 3; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//
// The files come from the network or from the application's resources and can be 64 MiB, so the reader
// bound-checks every varint and length against the message that encloses it and never trusts a count. No
// protocol-buffer library is involved: two message shapes do not need one.
//
// Decoding follows the reference decoder of these files where the format leaves room: a known field written with
// an unexpected wire type is skipped like an unknown one, the last occurrence of a singular field wins, enumeration
// and uint32 varints are truncated to 32 bits, and string fields must be UTF-8.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::rulefile {

// Largest rule file accepted (the download limit of one file).
inline constexpr std::size_t maxFileBytes = 64 * 1024 * 1024;

// Why a rule file was refused.
enum class Fault {
    fileTooLarge,     // more than maxFileBytes
    truncated,        // a varint, fixed-size value or length runs past the enclosing message
    varintOverflow,   // a varint beyond 64 bits (its 10th byte above 1)
    badKey,           // a field key beyond 32 bits or field number 0
    groupWireType,    // wire types 3 and 4 (groups) are not accepted
    unknownWireType,  // wire types 6 and 7
    invalidText,      // a string field that is not UTF-8
    noChinaEntry,     // no entry with country code "cn"
    chinaInverse,     // the "cn" address entry is marked inverse-match
    chinaEmpty,       // the "cn" domain or address list holds nothing the matcher takes (found by extraction)
};

// Upper-case code of a fault ("GEO_FILE_TRUNCATED", ...).
std::string_view faultCode(Fault fault) noexcept;

class RuleFileError : public std::runtime_error, public TraceCodeProviding {
public:
    RuleFileError(Fault fault, std::size_t offset);

    Fault fault() const noexcept { return fault_; }
    // Byte offset in the file where the fault was found.
    std::size_t offset() const noexcept { return offset_; }
    std::string traceCode() const override { return std::string(faultCode(fault_)); }

private:
    Fault fault_;
    std::size_t offset_;
};

// A bounded reader of one protocol-buffer message. Every read stays inside the message it was given.
class ProtoReader {
public:
    enum WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

    struct Field {
        std::uint32_t number = 0;
        WireType wireType = varint;
        std::uint64_t value = 0;        // the varint, or the fixed value (little-endian)
        ByteView bytes;                 // the payload of a length-delimited field
        std::size_t offset = 0;         // file offset of the field's key
        std::size_t payloadOffset = 0;  // file offset of `bytes`
    };

    // `base` is the file offset of `message`, for error positions.
    explicit ProtoReader(ByteView message, std::size_t base = 0) noexcept : data_(message), base_(base) {}

    bool atEnd() const noexcept { return position_ >= data_.size(); }

    // Reads the next field (key and value). Throws RuleFileError on malformed input.
    Field next();

    // A reader over a length-delimited field's payload.
    static ProtoReader nested(const Field& field) noexcept { return ProtoReader(field.bytes, field.payloadOffset); }

private:
    std::uint64_t readVarint();

    ByteView data_;
    std::size_t base_;
    std::size_t position_ = 0;
};

// The domain list of the "cn" entry of a geosite.dat, as written (not normalised).
struct SiteEntry {
    std::int32_t type = 0;  // 0 keyword, 1 regular expression, 2 domain suffix, 3 full name
    std::string value;
};

// One CIDR of the "cn" entry of a geoip.dat, as written.
struct AddressEntry {
    Bytes ip;
    std::uint32_t prefix = 0;
};

// Country codes are compared ASCII case-insensitively: files write "CN", callers ask for "cn".
bool countryCodeMatches(ByteView code, std::string_view wanted) noexcept;

// `checkpoint`, when given, is called now and then during a long read (a cancellation hook; it may throw).
using Checkpoint = std::function<void()>;

// The whole file is checked; the domains of the first entry whose country code matches are returned.
// Throws RuleFileError.
std::vector<SiteEntry> readSiteList(ByteView file, std::string_view country, const Checkpoint& checkpoint = {});

// The CIDRs of the first matching entry; refused when that entry is marked inverse-match.
std::vector<AddressEntry> readAddressList(ByteView file, std::string_view country, const Checkpoint& checkpoint = {});

}  // namespace tovek::rulefile
