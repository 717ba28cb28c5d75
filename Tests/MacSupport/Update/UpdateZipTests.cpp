// The update archive's structural check: archives built here field by field (so every rule can be broken alone),
// archives written by Info-ZIP's zip, and the path form's refusals of links and FIFOs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Update/UpdateZip.hpp"
#include "MacSupportTestSupport.hpp"

using namespace tovek;
namespace fs = std::filesystem;

namespace {

// One entry of a crafted archive. Directories end in "/" and carry a directory mode; data is stored as given
// whatever the method says (inspection never reads it).
struct Item {
    std::string name;
    // Its length is written as both the compressed and the uncompressed size; a case that needs
    // other sizes patches the central record afterwards.
    std::string data;
    // A Unix mode with its file type bits, here a regular file. The writer puts it in the upper
    // half of the external attributes.
    std::uint32_t mode = 0100644;
    std::uint16_t method = 8;
    // Kept apart from the local extra field, since the reader checks both places and a case may
    // break just one.
    Bytes centralExtra;
    Bytes localExtra;
};

// Where the writer put each structure, so a case can break one field afterwards.
struct Layout {
    Bytes bytes;
    // Offsets of the local headers, in the order of the items; the same index in central gives the
    // matching central record.
    std::vector<std::size_t> local;
    std::vector<std::size_t> central;
    // Offset of the end record. Without a directory tail this is also where the last central
    // record stops.
    std::size_t end = 0;
};

// Little-endian, as ZIP stores its numbers. The at() calls make a wrong patch offset throw instead
// of writing outside the archive.
void put16(Bytes& out, std::size_t at, std::uint16_t value) {
    out.at(at) = static_cast<std::uint8_t>(value);
    out.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04, the "PK" signature of a local header.
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    put16(out, at, static_cast<std::uint16_t>(value));
    put16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
// high byte of 0x80 or more shifted by 24 would not fit.
std::uint32_t get32(const Bytes& in, std::size_t at) {
    return std::uint32_t{in.at(at)} | (std::uint32_t{in.at(at + 1)} << 8) | (std::uint32_t{in.at(at + 2)} << 16) |
           (std::uint32_t{in.at(at + 3)} << 24);
}

void append16(Bytes& out, std::uint16_t value) {
    // Grows the buffer first, because put16 writes only to positions that exist.
    out.resize(out.size() + 2);
    put16(out, out.size() - 2, value);
}

void append32(Bytes& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, value);
}

void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A block is a 2-byte id, a 2-byte data length and the data. With empty data it is 4 bytes long:
// id 0x5455 gives 55 54 00 00.
Bytes extraBlock(std::uint16_t id, std::string_view data) {
    Bytes out;
    append16(out, id);
    append16(out, static_cast<std::uint16_t>(data.size()));
    appendText(out, data);
    return out;
}

// A Unicode path block: version 1, a name checksum (not checked by the reader), the path.
Bytes unicodePath(std::string_view path) {
    // The literal is split after the version byte because a hex escape takes in the hex digits
    // that follow, and "abcd" would become part of it. The data is 5 bytes longer than the path.
    return extraBlock(0x7075,
                      "\x01"
                      "abcd" +
                          std::string(path));
}

// The central records follow the local entries directly; `directoryTail` lies inside the declared central
// directory after the last record; the end record carries `comment`.
Layout write(const std::vector<Item>& items, std::string_view comment = "", std::string_view directoryTail = "") {
    // Writes a consistent archive and notes where the structures begin. Cases patch by fixed
    // offsets from these positions, so the order and width of the fields must stay as they are.
    Layout layout;
    Bytes& out = layout.bytes;
    for (const Item& item : items) {
        layout.local.push_back(out.size());
        // Fixed part of 30 bytes. Offsets used by the cases: flags 6, method 8, name length 26,
        // extra length 28. The name starts at 30, followed by the extra field and the data.
        append32(out, 0x04034b50);
        append16(out, 20);
        append16(out, 0);
        append16(out, item.method);
        append32(out, 0);  // time and date
        append32(out, 0);  // CRC-32
        append32(out, static_cast<std::uint32_t>(item.data.size()));
        append32(out, static_cast<std::uint32_t>(item.data.size()));
        append16(out, static_cast<std::uint16_t>(item.name.size()));
        append16(out, static_cast<std::uint16_t>(item.localExtra.size()));
        appendText(out, item.name);
        out.insert(out.end(), item.localExtra.begin(), item.localExtra.end());
        appendText(out, item.data);
    }
    const std::size_t directory = out.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        layout.central.push_back(out.size());
        // Fixed part of 46 bytes. Offsets used by the cases: flags 8, compressed size 20,
        // uncompressed size 24, comment length 32, disk number 34, external attributes 38, local
        // header offset 42. The name starts at 46.
        append32(out, 0x02014b50);
        append16(out, 0x031e);  // made by Unix
        append16(out, 20);
        append16(out, 0);
        append16(out, item.method);
        append32(out, 0);
        append32(out, 0);
        append32(out, static_cast<std::uint32_t>(item.data.size()));
        append32(out, static_cast<std::uint32_t>(item.data.size()));
        append16(out, static_cast<std::uint16_t>(item.name.size()));
        append16(out, static_cast<std::uint16_t>(item.centralExtra.size()));
        append16(out, 0);  // comment length
        append16(out, 0);  // disk number start
        append16(out, 0);  // internal attributes
        // The upper 16 bits hold the Unix mode and the lower 16 the MS-DOS attributes, left at 0.
        // Mode 0100644 is 0x81a4, so the field becomes 0x81a40000.
        append32(out, item.mode << 16);
        append32(out, static_cast<std::uint32_t>(layout.local[i]));
        appendText(out, item.name);
        out.insert(out.end(), item.centralExtra.begin(), item.centralExtra.end());
    }
    // Written before the end offset is taken, so the declared directory size includes the tail and
    // offset plus size still meets the end record. That leaves the tail itself as the one thing to
    // refuse.
    appendText(out, directoryTail);
    layout.end = out.size();
    // Fixed part of 22 bytes. Offsets used by the cases: disk numbers 4 and 6, record counts 8 and
    // 10, directory size 12, directory offset 16, comment length 20.
    append32(out, 0x06054b50);
    append16(out, 0);
    append16(out, 0);
    append16(out, static_cast<std::uint16_t>(items.size()));
    append16(out, static_cast<std::uint16_t>(items.size()));
    append32(out, static_cast<std::uint32_t>(layout.end - directory));
    append32(out, static_cast<std::uint32_t>(directory));
    append16(out, static_cast<std::uint16_t>(comment.size()));
    appendText(out, comment);
    return layout;
}

// A folder is stored with method 0 and no data, so it declares 0 bytes. The caller supplies the
// trailing slash.
Item folder(std::string name) { return {std::move(name), "", 040755, 0, {}, {}}; }

// The smallest runnable bundle, in the order an archiver writes it.
std::vector<Item> bundle() {
    // Cases rely on the positions and sizes here: Info.plist is entry 2 and TovekCore entry 6, the
    // last one, and the three files hold 8, 3 and 5 bytes, 16 in all.
    return {
        folder("托维.app/"),
        folder("托维.app/Contents/"),
        {"托维.app/Contents/Info.plist", "<plist/>"},
        folder("托维.app/Contents/MacOS/"),
        {"托维.app/Contents/MacOS/TovekMac", "app", 0100755},
        folder("托维.app/Contents/Helpers/"),
        {"托维.app/Contents/Helpers/TovekCore", "core!", 0100755},
    };
}

// "none" when the archive is accepted, else the code of the MacError::invalid it throws.
std::string outcome(const std::function<std::vector<UpdateZip::Entry>()>& inspect) {
    // Other exception types are not caught and fail the test. A MacError of another kind is
    // recorded as a failure, but its code is still returned, so the caller's comparison shows
    // which one it was.
    try {
        inspect();
        return "none";
    } catch (const MacError& error) {
        EXPECT_EQ(error.kind(), MacError::Kind::invalid) << error.traceCode();
        return error.code();
    }
}

std::string outcome(const Bytes& archive) {
    return outcome([&] { return UpdateZip::inspect(ByteView(archive)); });
}

// Either function may be left empty. Use items where the written archive should stay consistent,
// and patch where one field has to contradict the rest.
struct Case {
    const char* what;
    std::function<void(std::vector<Item>&)> items;  // changes the entries before writing
    std::function<void(Layout&)> patch;             // then breaks fields of the written archive
    const char* code;
    std::string comment = "";
    std::string directoryTail = "";
};

// Each case starts from a fresh bundle, so faults do not add up. The order matters: patch needs
// the offsets that write() records.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::vector<Item> items = bundle();
        if (c.items) c.items(items);
        Layout layout = write(items, c.comment, c.directoryTail);
        if (c.patch) c.patch(layout);
        EXPECT_EQ(outcome(layout.bytes), c.code) << c.what;
    }
}

// Index of the entry named `name` in bundle().
std::size_t indexOf(const std::string& name) {
    const std::vector<Item> items = bundle();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name) return i;
    }
    ADD_FAILURE() << name;
    return 0;
}

// These index an item list as well as the local and central offsets of its layout. Cases append
// further entries at the back, so the two positions stay valid.
const std::size_t core = indexOf("托维.app/Contents/Helpers/TovekCore");
const std::size_t plist = indexOf("托维.app/Contents/Info.plist");
const std::string coreName = bundle()[core].name;

// Makes entry `i`'s data run one byte into the next local header.
void coverNext(Layout& layout, std::size_t i) {
    // The distance to the next local header, less the 30 fixed bytes and the name, is the data's
    // length; one is added to it. For Info.plist that is 68 - 30 - 30 + 1 = 9 instead of 8. Entry
    // i needs a successor and no local extra field.
    const std::size_t nameLength = bundle()[i].name.size();
    put32(layout.bytes, layout.central[i] + 20,
          static_cast<std::uint32_t>(layout.local[i + 1] - layout.local[i] - 30 - nameLength + 1));
}

}  // namespace

TEST(UpdateZip, AnswersTheEntriesInCentralOrderWithTheirDeclaredSizes) {
    const Layout layout = write(bundle());
    const std::vector<UpdateZip::Entry> expected{
        {"托维.app/", 0},
        {"托维.app/Contents/", 0},
        {"托维.app/Contents/Info.plist", 8},
        {"托维.app/Contents/MacOS/", 0},
        {"托维.app/Contents/MacOS/TovekMac", 3},
        {"托维.app/Contents/Helpers/", 0},
        {"托维.app/Contents/Helpers/TovekCore", 5},
    };
    // Compares order, names and sizes at once. Folder names keep their trailing slash in the
    // answer.
    EXPECT_EQ(UpdateZip::inspect(ByteView(layout.bytes)), expected);
}

TEST(UpdateZip, AcceptsTheFormsArchiversWrite) {
    // The false end record in the comment declares no comment of its own, so it would stop after
    // 22 of the comment's 26 bytes. As that is not the end of the file, the search must pass over
    // it and go on to the real record.
    runCases({
        {"a __MACOSX folder beside the bundle",
         [](auto& items) {
             // The file added next has no entries for its own parent folders below __MACOSX, so an
             // archive need not list every folder on the way to a file.
             items.push_back(folder("__MACOSX/"));
             items.push_back({"__MACOSX/托维.app/Contents/._Info.plist", "fork"});
         },
         {},
         "none"},
        {"an entry without a Unix mode", [](auto& items) { items[plist].mode = 0; }, {}, "none"},
        {"a stored entry", [](auto& items) { items[plist].method = 0; }, {}, "none"},
        {"a 10-byte archive comment", {}, {}, "none", "0123456789"},
        {"an end-record signature inside the comment, whose length does not reach the end",
         {},
         {},
         "none",
         std::string("PK\x05\x06", 4) + std::string(18, '\0') + "tail"},
        {"every permitted extra block, in the central record and the local header",
         [](auto& items) {
             // The id and timestamp blocks are there to be skipped; the path block has to repeat
             // the entry's own name. One block passes an explicit length because its data contains
             // zero bytes, at which a plain literal would end.
             const Bytes blocks[] = {extraBlock(0x5455,
                                                "\x03"
                                                "abcdefgh"),
                                     extraBlock(0x5855, "12345678"),
                                     extraBlock(0x7875, std::string("\x01\x04\0\0\0\0\x04\0\0\0\0", 11)),
                                     unicodePath(items[core].name),
                                     extraBlock(0x6375,
                                                "\x01"
                                                "abcd"
                                                "note")};
             // The same blocks go into both extra fields, as the central record and the local
             // header are checked separately.
             for (const Bytes& block : blocks) {
                 items[core].centralExtra.insert(items[core].centralExtra.end(), block.begin(), block.end());
                 items[core].localExtra.insert(items[core].localExtra.end(), block.begin(), block.end());
             }
         },
         {},
         "none"},
        {"an empty extra block", [](auto& items) { items[core].centralExtra = extraBlock(0x5455, ""); }, {}, "none"},
        {"an application folder entry alone and a name of 1,024 bytes",
         [](auto& items) {
             // The prefix takes 20 bytes in UTF-8, since each of the two Chinese characters takes
             // 3, so 1,004 more reach exactly 1,024. One byte more is refused in a later test.
             items.push_back({"托维.app/Contents/" + std::string(1024 - 20, 'r'), "x"});
         },
         {},
         "none"},
        {"exactly 512 MiB declared in all",
         [](auto& items) {
             items.push_back({"托维.app/Contents/big", ""});
         },
         [](Layout& l) {
             // The bundle's own files declare 16 bytes, so the added entry declares 536,870,896
             // and the sum meets the limit exactly. Only the central size is patched; the local
             // header still says 0, and that difference is accepted.
             const std::uint32_t rest = 536'870'912 - (8 + 3 + 5);
             put32(l.bytes, l.central.back() + 24, rest);
         },
         "none"},
    });
}

TEST(UpdateZip, RefusesTheSizesOfFile) {
    // An end record takes 22 bytes, so 21 are too few to hold an archive at all.
    EXPECT_EQ(outcome(Bytes(21, 0)), "ZIP_SIZE");
    EXPECT_EQ(outcome(Bytes{}), "ZIP_SIZE");

    // One byte above 1 GiB, as a sparse file: mapped, never read.
    fixtures::ScratchFolder scratch("tv-zip-");
    const fs::path big = scratch.path / "big.zip";
    std::ofstream(big).close();
    // Extending an empty file allocates no data blocks, so the test needs neither a gigabyte of
    // disk space nor the time to write it.
    fs::resize_file(big, 1'073'741'825);
    EXPECT_EQ(outcome([&] { return UpdateZip::inspect(big); }), "ZIP_SIZE");
}

TEST(UpdateZip, RefusesABrokenEndRecord) {
    // The comment cases need a length that ends exactly at the end of the file: with 10 bytes
    // present, 9 and 11 both fail. The record embedded in a comment declares 4 bytes and has
    // exactly "abcd" after it, so it fits, is found before the real one and is refused for its
    // zero counts.
    runCases({
        {"no end record", {}, [](Layout& l) { put32(l.bytes, l.end, 0x06054b51); }, "ZIP_DIRECTORY"},
        {"a 10-byte comment whose length says 9",
         {},
         [](Layout& l) { put16(l.bytes, l.end + 20, 9); },
         "ZIP_DIRECTORY",
         "0123456789"},
        {"a comment whose length says 11",
         {},
         [](Layout& l) { put16(l.bytes, l.end + 20, 11); },
         "ZIP_DIRECTORY",
         "0123456789"},
        {"the end record too far from the end (longest comment plus one byte)",
         {},
         [](Layout& l) {
             // A comment can be at most 65,535 bytes long. One byte more puts the record just
             // beyond the reach of a search from the end, and even the largest length stops one
             // byte short of the file's end.
             l.bytes.resize(l.end + 22 + 65'536, 'c');
             put16(l.bytes, l.end + 20, 0xffff);
         },
         "ZIP_DIRECTORY"},
        {"a comment that holds a whole end record of its own, which is the one found",
         {},
         {},
         "ZIP_DIRECTORY",
         std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\x04\0", 2) + "abcd"},
        {"this disk 1", {}, [](Layout& l) { put16(l.bytes, l.end + 4, 1); }, "ZIP_DIRECTORY"},
        {"directory on disk 1", {}, [](Layout& l) { put16(l.bytes, l.end + 6, 1); }, "ZIP_DIRECTORY"},
        {"records on this disk differing from the total",
         {},
         [](Layout& l) { put16(l.bytes, l.end + 8, 6); },
         "ZIP_DIRECTORY"},
        {"no records",
         {},
         [](Layout& l) {
             // Both counts are changed, so they still agree and zero itself is what gets refused.
             put16(l.bytes, l.end + 8, 0);
             put16(l.bytes, l.end + 10, 0);
         },
         "ZIP_DIRECTORY"},
        {"4,097 records, refused before any is read",
         {},
         [](Layout& l) {
             // One above the limit of 4,096, in both counts so that they agree.
             put16(l.bytes, l.end + 8, 4097);
             put16(l.bytes, l.end + 10, 4097);
             // A reader that went on to the records would meet this missing signature and answer
             // ZIP_ENTRY instead.
             put32(l.bytes, l.central.front(), 0);  // a record read would fail differently
         },
         "ZIP_DIRECTORY"},
        {"directory offset plus size short of the end record",
         {},
         [](Layout& l) { put32(l.bytes, l.end + 12, get32(l.bytes, l.end + 12) - 1); },
         "ZIP_DIRECTORY"},
        {"directory offset past the end of the file",
         {},
         [](Layout& l) { put32(l.bytes, l.end + 16, 0xfffffff0); },
         "ZIP_DIRECTORY"},
    });
}

TEST(UpdateZip, RefusesCentralRecordsThatBreakTheEntryRules) {
    // Appends one file with the given name after seven valid entries, so the name is the only
    // thing at fault. The text is captured by value because the returned function outlives this
    // call.
    const auto name = [](std::string text) {
        return [text](std::vector<Item>& items) { items.push_back({text, "x"}); };
    };
    // Appends two names that do not clash with the bundle, so a refusal has to come from comparing
    // them with each other.
    const auto pair = [](std::string first, std::string second) {
        return [first, second](std::vector<Item>& items) {
            items.push_back({first, "x"});
            items.push_back({second, "y"});
        };
    };
    // Duplicates are compared after folding: composition, letter case and a trailing slash make no
    // difference, so "MacOS" clashes with the folder "MacOS/". The first path piece is stricter
    // and has to match in case. The patched comment length of 30 takes the last record past the 22
    // bytes of the end record.
    runCases({
        {"a record without its signature",
         {},
         [](Layout& l) { put32(l.bytes, l.central[2], 0x02014b51); },
         "ZIP_ENTRY"},
        {"disk number start 1", {}, [](Layout& l) { put16(l.bytes, l.central[2] + 34, 1); }, "ZIP_PATH"},
        {"an encrypted entry",
         {},
         [](Layout& l) {
             // Bit 0 of the flags marks encryption. It is set in both headers, so the refusal
             // cannot come from the two disagreeing.
             put16(l.bytes, l.central[2] + 8, 1);
             put16(l.bytes, l.local[2] + 6, 1);
         },
         "ZIP_PATH"},
        {"bzip2 data", [](auto& items) { items[plist].method = 12; }, {}, "ZIP_PATH"},
        {"an empty name", name(""), {}, "ZIP_PATH"},
        {"a name of 1,025 bytes", name("托维.app/Contents/" + std::string(1025 - 20, 'r')), {}, "ZIP_PATH"},
        {"the last record reaching past the end record",
         {},
         [](Layout& l) { put16(l.bytes, l.central.back() + 32, 30); },
         "ZIP_PATH"},
        {"a name that is not UTF-8", name("托维.app/Contents/\xff"), {}, "ZIP_PATH"},
        {"a backslash", name("托维.app/Contents\\x"), {}, "ZIP_PATH"},
        {"a colon", name("托维.app/Contents/a:b"), {}, "ZIP_PATH"},
        {"a NUL", name(std::string("托维.app/Contents/a\0b", 22)), {}, "ZIP_PATH"},
        {"a leading slash", name("/托维.app/Contents/x"), {}, "ZIP_PATH"},
        {"another first piece", name("Other.app/Contents/x"), {}, "ZIP_PATH"},
        {"a first piece that differs in case", name("托维.APP/Contents/x"), {}, "ZIP_PATH"},
        {"a .. piece", name("托维.app/Contents/../../etc/passwd"), {}, "ZIP_PATH"},
        {"a .. piece in __MACOSX", name("__MACOSX/../x"), {}, "ZIP_PATH"},
        {"a . piece", name("托维.app/./Contents/x"), {}, "ZIP_PATH"},
        {"an empty piece", name("托维.app/Contents//x"), {}, "ZIP_PATH"},
        {"two trailing slashes", name("托维.app/Contents/x//"), {}, "ZIP_PATH"},
        {"a name that is only a slash", name("/"), {}, "ZIP_PATH"},
        {"the same name twice", name("托维.app/Contents/Info.plist"), {}, "ZIP_PATH"},
        {"names that differ in letter case", name("托维.app/Contents/INFO.plist"), {}, "ZIP_PATH"},
        // One file where names are stored composed and compared without case: NFC, then the full lower case.
        {"names that differ in composition only",
         pair("托维.app/Contents/Resources/\xC3\xA9.txt", "托维.app/Contents/Resources/e\xCC\x81.txt"),
         {},
         "ZIP_PATH"},
        {"names that differ in the case of a non-ASCII letter",
         pair("托维.app/Contents/Resources/\xC3\x84", "托维.app/Contents/Resources/\xC3\xA4"),
         {},
         "ZIP_PATH"},
        {"a capital letter against the decomposed form of its lower case",
         pair("托维.app/Contents/Resources/\xC3\x85", "托维.app/Contents/Resources/a\xCC\x8A"),
         {},
         "ZIP_PATH"},
        {"a folder and a file of the same name", name("托维.app/Contents/MacOS"), {}, "ZIP_PATH"},
    });
}

TEST(UpdateZip, RefusesLinksDevicesAndSetIdBits) {
    // Changes Info.plist, whose path and data stay valid, so the mode alone decides the outcome.
    const auto mode = [](std::uint32_t value) {
        return [value](std::vector<Item>& items) { items[plist].mode = value; };
    };
    // The file type sits in the top four bits of the mode and has to be regular, folder or absent.
    // The set-id bits 04000 and 02000 are tested on their own, so they are refused even when the
    // type is absent. The sticky bit 01000 and the low MS-DOS half do not matter.
    runCases({
        {"a symbolic link", mode(0120777), {}, "ZIP_SPECIAL_FILE"},
        {"a character device", mode(0020644), {}, "ZIP_SPECIAL_FILE"},
        {"a block device", mode(0060644), {}, "ZIP_SPECIAL_FILE"},
        {"a FIFO", mode(0010644), {}, "ZIP_SPECIAL_FILE"},
        {"a socket", mode(0140755), {}, "ZIP_SPECIAL_FILE"},
        {"set-user-id", mode(0104755), {}, "ZIP_SPECIAL_FILE"},
        {"set-group-id", mode(0102755), {}, "ZIP_SPECIAL_FILE"},
        {"set-group-id on a folder", [](auto& items) { items[0].mode = 042755; }, {}, "ZIP_SPECIAL_FILE"},
        {"set-user-id without a file type", mode(0004000), {}, "ZIP_SPECIAL_FILE"},
        {"sticky bit and MS-DOS attributes are not set-id",
         {},
         [](Layout& l) { put32(l.bytes, l.central[plist] + 38, (0101644u << 16) | 0x20); },
         "none"},
    });
}

TEST(UpdateZip, RefusesExtraFieldsOutsideThePermittedForm) {
    // Replaces the central extra field and leaves the local one empty, so a refusal comes from the
    // central record.
    const auto central = [](Bytes extra) {
        return [extra](std::vector<Item>& items) { items[core].centralExtra = extra; };
    };
    // The counterpart for the local header; with these cases the central record passes.
    const auto local = [](Bytes extra) {
        return [extra](std::vector<Item>& items) { items[core].localExtra = extra; };
    };
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The overlong block holds 5 bytes but is patched to declare 6, one more than the field has
    // left. The three stray bytes are too few for a block's 4-byte head. A Unicode path needs 5
    // bytes before its text, so 4 are too short, and it has to equal the name byte for byte,
    // letter case included.
    runCases({
        {"a ZIP64 block", central(extraBlock(0x0001, "12345678")), {}, "ZIP_EXTRA"},
        {"a block longer than the extra field",
         central(extraBlock(0x5455,
                            "\x01"
                            "abcd")),
         [](Layout& l) { put16(l.bytes, l.central[core] + 46 + coreName.size() + 2, 6); }, "ZIP_EXTRA"},
        {"three bytes after the last block",
         central(join(extraBlock(0x5455,
                                 "\x01"
                                 "abcd"),
                      toBytes("xyz"))),
         {},
         "ZIP_EXTRA"},
        {"an unknown block in the local header", local(extraBlock(0xcafe, "")), {}, "ZIP_EXTRA"},
        {"a Unicode path block of 4 bytes",
         central(extraBlock(0x7075,
                            "\x01"
                            "abc")),
         {},
         "ZIP_UNICODE_PATH"},
        {"a Unicode path naming another path",
         central(unicodePath("托维.app/Contents/Helpers/Other")),
         {},
         "ZIP_UNICODE_PATH"},
        {"a Unicode path that differs in case only",
         central(unicodePath("托维.app/Contents/Helpers/tovekcore")),
         {},
         "ZIP_UNICODE_PATH"},
        {"a Unicode path that is not UTF-8", central(unicodePath("\xc0\xaf")), {}, "ZIP_UNICODE_PATH"},
        {"a Unicode path in the local header naming another path",
         local(unicodePath("托维.app/x")),
         {},
         "ZIP_UNICODE_PATH"},
    });
}

TEST(UpdateZip, RefusesLocalHeadersThatDisagree) {
    // The patches hit the core, the last entry, so its data ends where the central directory
    // begins: declaring 6 bytes instead of 5 crosses into it. The letter case patch changes byte
    // 33 of the name, the "C" of "TovekCore", which shows that local and central names are
    // compared exactly.
    runCases({
        {"a local header without its signature",
         {},
         [](Layout& l) { put32(l.bytes, l.local[core], 0); },
         "ZIP_LOCAL_HEADER"},
        {"local flags differing", {}, [](Layout& l) { put16(l.bytes, l.local[core] + 6, 0x0800); }, "ZIP_LOCAL_HEADER"},
        {"local method differing", {}, [](Layout& l) { put16(l.bytes, l.local[core] + 8, 0); }, "ZIP_LOCAL_HEADER"},
        {"a central record pointing at another record's name",
         {},
         [](Layout& l) { put32(l.bytes, l.central[core] + 42, static_cast<std::uint32_t>(l.local[plist])); },
         "ZIP_LOCAL_PATH"},
        {"a local name that differs in letter case only",
         {},
         [](Layout& l) { l.bytes.at(l.local[core] + 30 + 33) = 'c'; },
         "ZIP_LOCAL_PATH"},
        {"a local name length differing",
         {},
         [](Layout& l) { put16(l.bytes, l.local[core] + 26, 20); },
         "ZIP_LOCAL_PATH"},
        {"data reaching into the central directory",
         {},
         [](Layout& l) { put32(l.bytes, l.central[core] + 20, 6); },
         "ZIP_LOCAL_PATH"},
        {"local extra fields reaching into the central directory",
         {},
         [](Layout& l) { put16(l.bytes, l.local[core] + 28, 8); },
         "ZIP_LOCAL_PATH"},
        {"a local header offset past the end of the file",
         {},
         [](Layout& l) { put32(l.bytes, l.central[core] + 42, 0xfffffff0); },
         "ZIP_BOUNDS"},
        {"a local header cut by the end of the file",
         {},
         [](Layout& l) {
             // The four comment bytes become a local header signature at the very end of the file.
             // The signature check would pass, but the other 26 bytes of the header lie beyond the
             // end, so the bounds have to be checked for the whole header.
             put32(l.bytes, l.central[core] + 42, static_cast<std::uint32_t>(l.bytes.size() - 4));
             put32(l.bytes, l.bytes.size() - 4, 0x04034b50);
         },
         "ZIP_BOUNDS",
         "abcd"},
    });
}

TEST(UpdateZip, RefusesTheDirectoryAndDataShapesThatHideBytes) {
    runCases({
        {"more than 512 MiB declared in all",
         [](auto& items) {
             // Declares one byte more than the accepted case above, so the two cases together fix
             // the limit at exactly 512 MiB.
             items.push_back({"托维.app/Contents/big", ""});
         },
         [](Layout& l) { put32(l.bytes, l.central.back() + 24, 536'870'912 - (8 + 3 + 5) + 1); }, "ZIP_EXPANSION"},
        {"two entries of 4 GiB - 1 each",
         [](auto& items) {
             items.push_back({"托维.app/Contents/a", ""});
             items.push_back({"托维.app/Contents/b", ""});
         },
         [](Layout& l) {
             // The sum with the bundle's 16 bytes is 8,589,934,606. In 32 bits it would wrap round
             // to 14 and pass, so the total has to be kept in a wider type.
             put32(l.bytes, l.central[l.central.size() - 2] + 24, 0xffffffff);
             put32(l.bytes, l.central.back() + 24, 0xffffffff);
         },
         "ZIP_EXPANSION"},
        {"bytes between the last record and the end record", {}, {}, "ZIP_TRAILER", "", "junk"},
        {"fewer records counted than written",
         {},
         [](Layout& l) {
             // Both counts agree on 6, so the end record passes, but the seventh record is then
             // left over between the last one counted and the end record.
             put16(l.bytes, l.end + 8, 6);
             put16(l.bytes, l.end + 10, 6);
         },
         "ZIP_TRAILER"},
        {"an entry's data covering the next local header", {}, [](Layout& l) { coverNext(l, plist); }, "ZIP_OVERLAP"},
        {"no core", [](auto& items) { items.erase(items.begin() + static_cast<long>(core)); }, {}, "ZIP_PRODUCT"},
        {"no Info.plist",
         [](auto& items) { items.erase(items.begin() + static_cast<long>(plist)); },
         {},
         "ZIP_PRODUCT"},
        {"the core in another letter case",
         [](auto& items) { items[core].name = "托维.app/Contents/Helpers/tovekcore"; },
         {},
         "ZIP_PRODUCT"},
        {"the application as a folder", [](auto& items) { items[core].name += "/"; }, {}, "ZIP_PRODUCT"},
    });
}

TEST(UpdateZip, OverlapIsFoundWhateverTheCentralOrder) {
    // The central directory lists the entries backwards; the first local entry's data covers the second.
    Layout layout = write(bundle());
    coverNext(layout, plist);
    // Confirms the overlap in the normal order first, so the second check differs from this one in
    // nothing but the order of the records.
    ASSERT_EQ(outcome(layout.bytes), "ZIP_OVERLAP");
    // Reversing the records in place keeps every other rule.
    Bytes reversed(layout.bytes.begin(), layout.bytes.begin() + static_cast<long>(layout.central.front()));
    // Counts down from the last record to the first; the test comes before the decrement, so the
    // unsigned index does not wrap inside the loop.
    for (std::size_t i = layout.central.size(); i-- > 0;) {
        // A record ends where the following one starts, and the last ends at the end record. Whole
        // records are copied, with their names.
        const std::size_t next = i + 1 < layout.central.size() ? layout.central[i + 1] : layout.end;
        reversed.insert(reversed.end(), layout.bytes.begin() + static_cast<long>(layout.central[i]),
                        layout.bytes.begin() + static_cast<long>(next));
    }
    // The end record can be copied unchanged: the directory keeps its offset, size and count. The
    // local header offsets in the records are absolute and stay right too.
    reversed.insert(reversed.end(), layout.bytes.begin() + static_cast<long>(layout.end), layout.bytes.end());
    EXPECT_EQ(outcome(reversed), "ZIP_OVERLAP");
}

namespace {

// A bundle tree written by Info-ZIP's zip (deflated files, its "UT" and "ux" extra blocks, Unix modes).
struct ZipTool {
    fixtures::ScratchFolder scratch{"tv-zip-"};
    fs::path tree = scratch.path / "tree";
    fs::path archive = scratch.path / "update.zip";

    // Builds the tree but does not zip it yet, so a test can still add to it before calling zip().
    ZipTool() {
        for (const char* folder : {"托维.app/Contents/MacOS", "托维.app/Contents/Helpers",
                                   "托维.app/Contents/Resources/zh-Hans.lproj", "__MACOSX/托维.app/Contents"}) {
            fs::create_directories(tree / folder);
        }
        for (const char* file :
             {"托维.app/Contents/Info.plist", "托维.app/Contents/MacOS/TovekMac", "托维.app/Contents/Helpers/TovekCore",
              "托维.app/Contents/Resources/zh-Hans.lproj/Localizable.strings",
              "__MACOSX/托维.app/Contents/._Info.plist"}) {
            // The long run of one letter makes the file worth deflating, and the path at its end
            // gives each file its own content. The temporary stream is closed at the end of the
            // statement, before zip reads the file.
            std::ofstream(tree / file) << std::string(5000, 'a') << file;
        }
        fs::permissions(tree / "托维.app/Contents/MacOS/TovekMac", fs::perms(0755));
    }

    void zip() {
        // Changing into the tree makes the stored names relative to it. The -y option stores
        // symbolic links as links instead of following them, which the link test depends on.
        const std::string command =
            "cd '" + tree.string() + "' && zip -q -r -y '" + archive.string() + "' 托维.app __MACOSX";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
};

}  // namespace

TEST(UpdateZip, AcceptsAnArchiveOfTheZipTool) {
    ZipTool tool;
    tool.zip();
    const std::vector<UpdateZip::Entry> entries = UpdateZip::inspect(tool.archive);
    // Five files and nine folders: six from the bundle folder down to zh-Hans.lproj, and three
    // from __MACOSX down to its Contents.
    EXPECT_EQ(entries.size(), 14u);
    std::int64_t total = 0;
    for (const UpdateZip::Entry& entry : entries)
        total += entry.bytes;
    std::int64_t expected = 0;
    // Adds up the real file sizes on disk. The entries must declare the uncompressed sizes for the
    // totals to agree, as the files are stored deflated.
    for (const auto& item : fs::recursive_directory_iterator(tool.tree)) {
        if (item.is_regular_file()) expected += static_cast<std::int64_t>(item.file_size());
    }
    EXPECT_EQ(total, expected);
    // The archiver writes folder entries as well, and they come back with their trailing slash and
    // 0 bytes.
    EXPECT_NE(std::find(entries.begin(), entries.end(), UpdateZip::Entry{"托维.app/Contents/MacOS/", 0}),
              entries.end());
}

TEST(UpdateZip, RefusesALinkStoredByTheZipTool) {
    ZipTool tool;
    // The target does not have to exist, since creating the link does not resolve it. It has to be
    // in place before zip() runs.
    fs::create_symlink("../../../../etc", tool.tree / "托维.app/Contents/Resources/escape");
    tool.zip();
    EXPECT_EQ(outcome([&] { return UpdateZip::inspect(tool.archive); }), "ZIP_SPECIAL_FILE");
}

TEST(UpdateZip, PathFormRefusesLinksAndFifosWithTheFileError) {
    fixtures::ScratchFolder scratch("tv-zip-");
    const Layout layout = write(bundle());
    const fs::path real = scratch.path / "real.zip";
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // when it is inspected.
    std::ofstream(real, std::ios::binary)
        .write(reinterpret_cast<const char*>(layout.bytes.data()), static_cast<std::streamsize>(layout.bytes.size()));
    EXPECT_EQ(UpdateZip::inspect(real).size(), 7u);

    // Returns the errno value carried by the exception, or 0 when the archive is accepted. Another
    // exception type would escape and fail the test, so a file error cannot be confused with a
    // structural one.
    const auto fileError = [](const fs::path& path) {
        try {
            UpdateZip::inspect(path);
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    };
    // The link points at an archive that was accepted just above, so the refusal is about the link
    // and not the content.
    fs::create_symlink(real, scratch.path / "link.zip");
    EXPECT_EQ(fileError(scratch.path / "link.zip"), ELOOP);
    ASSERT_EQ(::mkfifo((scratch.path / "fifo.zip").c_str(), 0600), 0);
    EXPECT_EQ(fileError(scratch.path / "fifo.zip"), EINVAL);  // at once: the open does not wait for a writer
    EXPECT_EQ(fileError(scratch.path / "missing.zip"), ENOENT);
}
