/*
 * Decides whether an update archive has one unambiguous reading, and lists its entries if it does.
 * The byte overload of inspect finds the end record from the back of the file, then walks the
 * central directory once, checking each record's name, mode and extra fields before following it
 * to its local header. Checks that need the whole list, which are overlap and required files, run
 * after the walk. Bytes are read through Archive, which bounds every access, and a broken rule
 * ends the inspection by throwing, so a partial list is never returned. The path overload maps a
 * file and passes its bytes to the same rules.
 */
#include "MacSupport/Update/UpdateZip.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "GuardDomain/Format/UnicodeText.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek::UpdateZip {

namespace {

constexpr std::uint64_t minimumSize = 22;
constexpr std::uint64_t maximumSize = 1'073'741'824;
constexpr std::uint64_t endRecordSize = 22;
constexpr std::uint64_t longestComment = 65'535;
constexpr std::uint64_t maximumEntries = 4'096;
constexpr std::uint64_t centralRecordSize = 46;
constexpr std::uint64_t localHeaderSize = 30;
constexpr std::uint64_t longestName = 1'024;
constexpr std::uint64_t maximumExpansion = 536'870'912;

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;

constexpr std::uint16_t encryptedFlag = 0x0001;
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;

// These masks apply to the Unix mode, the upper 16 bits of the external attributes. For example,
// attributes 0x81ED0000 give mode 0x81ED, whose type bits 0x8000 mean a regular file.
constexpr std::uint32_t fileTypeMask = 0xF000;
constexpr std::uint32_t directoryType = 0x4000;
constexpr std::uint32_t regularType = 0x8000;
constexpr std::uint32_t setIdBits = 0x0C00;

constexpr std::uint16_t unicodePathId = 0x7075;
constexpr std::uint16_t permittedExtraIds[] = {0x5455, 0x5855, 0x7875, unicodePathId, 0x6375};

constexpr std::string_view applicationFolder = "托维.app";
constexpr std::string_view resourceForkFolder = "__MACOSX";
constexpr std::string_view productFiles[] = {
    "托维.app/Contents/Info.plist",
    "托维.app/Contents/MacOS/TovekMac",
    "托维.app/Contents/Helpers/TovekCore",
};

[[noreturn]] void refuse(std::string_view code) { throw MacError::invalid(code); }

// Little-endian fields read in place; a read outside the file is "ZIP_BOUNDS". Positions are 64-bit, so sums of
// 32-bit fields never wrap.
class Archive {
public:
    explicit Archive(ByteView bytes) noexcept : bytes_(bytes) {}

    std::uint64_t size() const noexcept { return bytes_.size(); }

    std::uint16_t u16(std::uint64_t at) const {
        const std::uint8_t* p = at_(at, 2);
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }

    std::uint32_t u32(std::uint64_t at) const {
        const std::uint8_t* p = at_(at, 4);
        return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
               (std::uint32_t{p[3]} << 24);
    }

    std::string_view text(std::uint64_t at, std::uint64_t length) const {
        return {reinterpret_cast<const char*>(at_(at, length)), static_cast<std::size_t>(length)};
    }

private:
    // The order of the two tests matters: once at is known to be within the size, size - at cannot
    // wrap below zero. In a 100-byte file, a read of 4 at 96 passes and one at 97 is refused.
    const std::uint8_t* at_(std::uint64_t at, std::uint64_t length) const {
        if (at > bytes_.size() || length > bytes_.size() - at) refuse(code::ZIP_BOUNDS);
        return bytes_.data() + at;
    }

    ByteView bytes_;
};

// The key under which two names collide: one file on a file system that composes Unicode and ignores letter case.
// The canonical composed form (NFC), then the full lower-case mapping of the root locale.
std::string collisionKey(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) refuse(code::ZIP_PATH);
    // Composing first makes a letter with a separate accent equal to its single-character form, so
    // both spellings give one key.
    const icu::UnicodeString composed = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
    if (U_FAILURE(status)) refuse(code::ZIP_PATH);
    icu::UnicodeString lowered(composed);
    // The root locale keeps the key independent of the machine's language; a Turkish default
    // locale, for instance, would lower "I" differently.
    lowered.toLower(icu::Locale::getRoot());
    std::string key;
    lowered.toUTF8String(key);
    return key;
}

// The name rules of one entry; adds its key to `seen` or refuses a duplicate.
void checkName(std::string_view name, std::unordered_set<std::string>& seen) {
    if (!UnicodeText::isWellFormed(name)) refuse(code::ZIP_PATH);
    // The explicit length 3 brings the zero byte into the searched set; without it the literal
    // would end before that byte.
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) refuse(code::ZIP_PATH);
    if (name.front() == '/') refuse(code::ZIP_PATH);
    std::string_view rest = name;
    // Only one trailing slash, the mark of a directory, is dropped. A second one leaves an empty
    // last piece, which is refused below, and a folder and a file of the same name get the same
    // key.
    if (rest.back() == '/') rest.remove_suffix(1);
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view piece = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..") refuse(code::ZIP_PATH);
        // The first piece is compared byte for byte, so another letter case or a decomposed
        // spelling of the folder is refused here rather than folded.
        if (first && piece != applicationFolder && piece != resourceForkFolder) refuse(code::ZIP_PATH);
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!seen.insert(collisionKey(rest)).second) refuse(code::ZIP_PATH);
}

// A type of 0 passes, since an archive may carry no Unix mode at all. A symbolic link, with type
// 0xA000, is refused.
void checkMode(std::uint32_t externalAttributes) {
    const std::uint32_t mode = externalAttributes >> 16;
    const std::uint32_t type = mode & fileTypeMask;
    if (type != 0 && type != directoryType && type != regularType) refuse(code::ZIP_SPECIAL_FILE);
    if ((mode & setIdBits) != 0) refuse(code::ZIP_SPECIAL_FILE);
}

// The extra blocks in [at, at + length): permitted ids only, filling the length exactly; a Unicode path block must
// name `name` itself.
void checkExtra(const Archive& archive, std::uint64_t at, std::uint64_t length, std::string_view name) {
    const std::uint64_t end = at + length;
    while (at < end) {
        // Each block starts with a two-byte id and a two-byte size, so one to three leftover bytes
        // cannot form a block. An extra field of length 0 skips the loop and is valid.
        if (end - at < 4) refuse(code::ZIP_EXTRA);
        const std::uint16_t id = archive.u16(at);
        const std::uint64_t size = archive.u16(at + 2);
        at += 4;
        if (size > end - at) refuse(code::ZIP_EXTRA);
        if (std::find(std::begin(permittedExtraIds), std::end(permittedExtraIds), id) == std::end(permittedExtraIds)) {
            refuse(code::ZIP_EXTRA);
        }
        if (id == unicodePathId) {
            // A version byte and the CRC-32 of the stored name (neither checked), then the name as UTF-8.
            if (size < 5) refuse(code::ZIP_UNICODE_PATH);
            const std::string_view path = archive.text(at + 5, size - 5);
            if (!UnicodeText::isWellFormed(path) || path != name) refuse(code::ZIP_UNICODE_PATH);
        }
        at += size;
    }
}

// Needs a file of at least 22 bytes, which inspect checks first; otherwise the starting position
// would wrap.
std::uint64_t findEndRecord(const Archive& archive) {
    const std::uint64_t size = archive.size();
    // The end record may be followed by a comment of up to 65,535 bytes, so the search never goes
    // back further than 65,557 bytes from the end of the file.
    const std::uint64_t lowest = size > endRecordSize + longestComment ? size - endRecordSize - longestComment : 0;
    for (std::uint64_t at = size - endRecordSize;; --at) {
        // The signature alone could occur inside a comment, so the comment length must also lead
        // exactly to the end of the file. In a 1,000-byte file with a 10-byte comment, the record
        // is at 968, as 968 + 22 + 10 = 1,000.
        if (archive.u32(at) == endSignature && at + endRecordSize + archive.u16(at + 20) == size) return at;
        // Leaving before the decrement keeps the unsigned position from wrapping when lowest is 0.
        if (at == lowest) break;
    }
    refuse(code::ZIP_DIRECTORY);
}

// The half-open span of one entry, from its local header to the end of its compressed data.
struct Range {
    std::uint64_t start;
    std::uint64_t end;
};

}  // namespace

std::vector<Entry> inspect(ByteView bytes) {
    const Archive archive(bytes);
    if (archive.size() < minimumSize || archive.size() > maximumSize) refuse(code::ZIP_SIZE);

    const std::uint64_t end = findEndRecord(archive);
    const std::uint64_t count = archive.u16(end + 10);
    const std::uint64_t directorySize = archive.u32(end + 12);
    const std::uint64_t directory = archive.u32(end + 16);
    // The directory must touch the end record: a directory at 800 with 178 bytes fits an end
    // record at 978. The limit on count also bounds the two reservations below.
    if (archive.u16(end + 4) != 0 || archive.u16(end + 6) != 0 || archive.u16(end + 8) != count || count < 1 ||
        count > maximumEntries || directory + directorySize != end) {
        refuse(code::ZIP_DIRECTORY);
    }

    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::vector<Range> ranges;
    ranges.reserve(static_cast<std::size_t>(count));
    std::unordered_set<std::string> seen;
    std::uint64_t expansion = 0;
    std::uint64_t at = directory;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (archive.u32(at) != centralSignature) refuse(code::ZIP_ENTRY);
        const std::uint16_t flags = archive.u16(at + 8);
        const std::uint16_t method = archive.u16(at + 10);
        const std::uint64_t compressedSize = archive.u32(at + 20);
        const std::uint64_t uncompressedSize = archive.u32(at + 24);
        const std::uint64_t nameLength = archive.u16(at + 28);
        const std::uint64_t extraLength = archive.u16(at + 30);
        const std::uint64_t commentLength = archive.u16(at + 32);
        const std::uint16_t diskStart = archive.u16(at + 34);
        const std::uint32_t externalAttributes = archive.u32(at + 38);
        const std::uint64_t local = archive.u32(at + 42);
        // The variable parts follow the 46 fixed bytes as name, extra field and comment. Their
        // lengths are 16-bit, so this 64-bit sum cannot wrap.
        const std::uint64_t recordEnd = at + centralRecordSize + nameLength + extraLength + commentLength;
        if (diskStart != 0 || (flags & encryptedFlag) != 0 || (method != stored && method != deflated) ||
            nameLength < 1 || nameLength > longestName || recordEnd > end) {
            refuse(code::ZIP_PATH);
        }
        const std::string_view name = archive.text(at + centralRecordSize, nameLength);
        checkName(name, seen);
        checkMode(externalAttributes);
        checkExtra(archive, at + centralRecordSize + nameLength, extraLength, name);

        // An extractor may trust either header, so both must describe the data the same way.
        if (archive.u32(local) != localSignature || archive.u16(local + 6) != flags ||
            archive.u16(local + 8) != method) {
            refuse(code::ZIP_LOCAL_HEADER);
        }
        const std::uint64_t localNameLength = archive.u16(local + 26);
        const std::uint64_t localExtraLength = archive.u16(local + 28);
        const std::uint64_t localName = local + localHeaderSize;
        const std::uint64_t localExtra = localName + localNameLength;
        const std::uint64_t dataEnd = localExtra + localExtraLength + compressedSize;
        // The equal lengths and the bound on dataEnd are tested first, so the name comparison
        // reads only bytes that lie before the central directory.
        if (localNameLength != nameLength || dataEnd > directory || archive.text(localName, nameLength) != name) {
            refuse(code::ZIP_LOCAL_PATH);
        }
        checkExtra(archive, localExtra, localExtraLength, name);

        // Testing after each addition keeps the sum far from wrapping, as one entry adds less than
        // 4 GiB.
        expansion += uncompressedSize;
        if (expansion > maximumExpansion) refuse(code::ZIP_EXPANSION);
        ranges.push_back({local, dataEnd});
        entries.push_back({std::string(name), static_cast<std::int64_t>(uncompressedSize)});
        at = recordEnd;
    }
    // Each record was only required not to pass the end record, so this catches bytes left over
    // after the last counted record.
    if (at != end) refuse(code::ZIP_TRAILER);

    // Once sorted by start, comparing neighbours is enough: if each range starts at or after the
    // previous end, no earlier range can reach it. Ranges that merely touch are allowed.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) refuse(code::ZIP_OVERLAP);
    }

    // The stored names must match exactly; a directory entry does not count, because its name
    // keeps the trailing slash.
    for (std::string_view product : productFiles) {
        if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == product; })) {
            refuse(code::ZIP_PRODUCT);
        }
    }
    return entries;
}

std::vector<Entry> inspect(const std::filesystem::path& path) {
    // No size limit here: one above 1 GiB is refused as "ZIP_SIZE" by the rules, not as a file error.
    const files::MappedFile mapped = files::mapRegularFile(path, std::numeric_limits<std::size_t>::max());
    // The entries own their names, so they stay valid after the mapping is released on return.
    return inspect(mapped.bytes());
}

}  // namespace tovek::UpdateZip
