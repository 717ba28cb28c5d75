#pragma once

// The structural check of a downloaded update archive before anything is extracted from it. The reader accepts
// only a narrow, unambiguous zip form: one disk, 1 to 4,096 entries, stored or deflated data, every name inside
// "托维.app/" or "__MACOSX/", directories and regular files only (no set-id bits), local headers agreeing with the
// central directory, no overlapping data, at most 512 MiB declared in all, and the bundle's three required files.
// Compressed data, CRC-32 values and signatures are left to extraction and to the bundle check.
//
// Every refusal is MacError::invalid with a "ZIP_" code:
//   ZIP_SIZE          file shorter than 22 bytes or larger than 1 GiB
//   ZIP_DIRECTORY     no end record, several disks, inconsistent counts, no or too many entries, central
//                     directory not directly before the end record
//   ZIP_ENTRY         a central record without its signature
//   ZIP_PATH          encrypted, multi-disk or unsupported-method entry, bad name length, record past the end
//                     record, name not UTF-8, forbidden character, absolute name, outside the application folder,
//                     empty, "." or ".." piece, duplicate name
//   ZIP_SPECIAL_FILE  neither a directory nor a regular file, or set-user-id / set-group-id
//   ZIP_EXTRA         unknown or malformed extra field
//   ZIP_UNICODE_PATH  Unicode path block shorter than 5 bytes, not UTF-8, or naming another path
//   ZIP_LOCAL_HEADER  local header missing or disagreeing on flags or method
//   ZIP_LOCAL_PATH    local name disagreeing, or local header or data reaching into the central directory
//   ZIP_EXPANSION     total uncompressed size above 536,870,912 bytes
//   ZIP_TRAILER       central directory not ending at the end record
//   ZIP_OVERLAP       two entries' data ranges overlap
//   ZIP_PRODUCT       Info.plist, Contents/MacOS/TovekMac or Contents/Helpers/TovekCore missing
//   ZIP_BOUNDS        a read outside the file
//
// Duplicate names are compared after NFC and the root locale's full lower-case mapping (ICU), as a file system that
// composes and ignores case compares them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::UpdateZip {

struct Entry {
    std::string name;    // as stored in the central directory (UTF-8; a directory keeps its trailing "/")
    std::int64_t bytes;  // the uncompressed size the central directory declares

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries in central-directory order, or MacError::invalid with a code above. Reads only; nothing is copied.
std::vector<Entry> inspect(ByteView archive);

// The archive at `path`, opened without following a final symbolic link, refused unless it is a regular file, and
// mapped read-only (so the file must not be truncated meanwhile: inspect the core's own staged copy). A file that
// cannot be opened or mapped throws the std::system_error of the file helper.
std::vector<Entry> inspect(const std::filesystem::path& path);

}  // namespace tovek::UpdateZip
