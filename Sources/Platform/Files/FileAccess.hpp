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

// A read-only private mapping of a whole regular file: large files are read in place instead of copied. The view
// stays valid while the object lives. A writer that truncates the file meanwhile makes a later access fault, so map
// only files no one else writes (a staged copy owned by this process's user).
class MappedFile {
public:
    MappedFile() noexcept = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    ByteView bytes() const noexcept { return {static_cast<const std::uint8_t*>(address_), size_}; }

private:
    friend MappedFile mapRegularFile(const std::filesystem::path& path, std::size_t limit);
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// The file opened and refused as readRegularFile() opens and refuses it (symbolic link ELOOP, not a regular file
// EINVAL, larger than `limit` EFBIG), then mapped whole; an empty file gives an empty view.
MappedFile mapRegularFile(const std::filesystem::path& path, std::size_t limit);

// Writes `bytes` to `path` atomically: a temporary file of `mode` in the same directory, flushed to disk, renamed
// over `path`, and the directory flushed. Throws std::system_error; the temporary file does not outlive a failure.
void writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode = 0600);

// While it lives, the calling thread looks paths up and opens files with a user's file-system ids instead of
// root's (setfsuid/setfsgid, which act on one thread): a root process following a path a user made (their session
// socket, their download) then reaches only what that user could, whatever links they put along it, and leaves
// every other thread of the process alone. Dropping the uid from 0 also drops the capabilities that bypass file
// permissions until the scope ends. Throws std::system_error(EPERM) when the ids cannot be taken.
class UserFileAccess {
public:
    UserFileAccess(uid_t uid, gid_t gid);
    ~UserFileAccess();
    UserFileAccess(const UserFileAccess&) = delete;
    UserFileAccess& operator=(const UserFileAccess&) = delete;

private:
    uid_t previousUID_;
    gid_t previousGID_;
};

// A regular file below `folder` opened read-only (non-blocking, so a FIFO cannot hold the caller, and close-on-exec)
// through openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS: `relative` may not climb out of the folder, and no
// component of it may be a link, which a path check made before the open cannot promise. The descriptor, or a
// std::system_error with errno (ELOOP for a link, EXDEV for a path that leaves the folder).
int openBeneath(int folder, const std::filesystem::path& relative);

}  // namespace tovek::files
