#pragma once

// File access of the rule bundle: bounded reads that refuse symbolic links and anything but regular files, and
// atomic owner-only writes.

#include <cstddef>
#include <filesystem>

#include "GuardDomain/ChinaRules/RuleFiles.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::geofiles {

// The whole content of a regular file of at most `limit` bytes. A symbolic link as the last path component is
// refused (ELOOP), as are other non-regular files (EINVAL) and larger files (EFBIG); every failure is a
// std::system_error. `checkpoint` is called between chunks of a long read.
Bytes readRegularFile(const std::filesystem::path& path, std::size_t limit,
                      const rulefile::Checkpoint& checkpoint = {});

// Writes `bytes` to `path` atomically: a temporary file (mode 0600) in the same directory, flushed to disk, then
// renamed over `path`, and the directory flushed. Readers see either the old file or the whole new one. Throws
// std::system_error; the temporary file does not outlive a failure.
void writeFileAtomically(const std::filesystem::path& path, ByteView bytes);

}  // namespace tovek::geofiles
