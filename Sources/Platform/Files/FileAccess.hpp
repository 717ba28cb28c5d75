#pragma once

// The one way files that matter are read and written: bounded reads that refuse symbolic links and anything but
// regular files, and atomic writes that leave either the old file or the whole new one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "Platform/Bytes.hpp"

namespace tovek::files {

// Called between chunks of a long read; it may throw to stop the read (a cancellation).
using Checkpoint = std::function<void()>;

// The whole content of a regular file of at most `limit` bytes, opened with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC. A
// symbolic link as the last path component is refused (ELOOP), as are other non-regular files such as a FIFO or a
// directory (EINVAL) and files larger than the limit, also ones that grow past it while they are read (EFBIG).
// Every failure is a std::system_error with a generic-category errno.
Bytes readRegularFile(const std::filesystem::path& path, std::size_t limit, const Checkpoint& checkpoint = {});

// Writes `bytes` to `path` atomically: a temporary file of `mode` in the same directory, flushed to disk, renamed
// over `path`, and the directory flushed. Throws std::system_error; the temporary file does not outlive a failure.
void writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode = 0600);

}  // namespace tovek::files
