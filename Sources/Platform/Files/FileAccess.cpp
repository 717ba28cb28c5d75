#include "Platform/Files/FileAccess.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "Platform/Files/UniqueFd.hpp"

namespace tovek::files {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

constexpr std::size_t chunk = 4 * 1024 * 1024;

// Opens a file for reading; regularFileSize() then refuses anything but a regular file of at most a limit.
int openForReading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO planted under the expected name must not hang; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(errno, "open " + path.string());
    }
    return fd;
}

std::size_t regularFileSize(const UniqueFd& fd, const std::filesystem::path& path, std::size_t limit) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail(errno, "stat " + path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        fail(EINVAL, "not a regular file: " + path.string());
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) {
        fail(EFBIG, "file too large: " + path.string());
    }
    return static_cast<std::size_t>(info.st_size);
}

}  // namespace

Bytes readRegularFile(const std::filesystem::path& path, std::size_t limit, const Checkpoint& checkpoint) {
    UniqueFd fd(openForReading(path));
    const std::size_t size = regularFileSize(fd, path, limit);
    Bytes bytes;
    bytes.reserve(size);
    // The file may grow while it is read: read at most one byte beyond the limit to notice.
    while (true) {
        std::size_t want = std::min(chunk, limit + 1 - bytes.size());
        std::size_t old = bytes.size();
        bytes.resize(old + want);
        ssize_t got = ::read(fd.get(), bytes.data() + old, want);
        if (got < 0) {
            int error = errno;
            bytes.resize(old);
            if (error == EINTR) continue;
            fail(error, "read " + path.string());
        }
        bytes.resize(old + static_cast<std::size_t>(got));
        if (got == 0) break;
        if (bytes.size() > limit) {
            fail(EFBIG, "file too large: " + path.string());
        }
        if (checkpoint) checkpoint();
    }
    return bytes;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (address_ != nullptr) ::munmap(address_, size_);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

MappedFile mapRegularFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(openForReading(path));
    const std::size_t size = regularFileSize(fd, path, limit);
    MappedFile mapped;
    if (size == 0) return mapped;  // a mapping cannot be empty
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) {
        fail(errno, "map " + path.string());
    }
    mapped.address_ = address;
    mapped.size_ = size;
    return mapped;  // the mapping outlives the descriptor
}

void writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0) {
        fail(errno, "create " + temporary);
    }
    UniqueFd fd(raw);
    auto abandon = [&](int error, const std::string& what) {
        ::unlink(temporary.c_str());
        fail(error, what);
    };
    if (::fchmod(fd.get(), mode) != 0) abandon(errno, "chmod " + temporary);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno, "write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) abandon(errno, "sync " + temporary);
    if (fd.close() != 0) abandon(errno, "close " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) abandon(errno, "rename to " + path.string());
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());  // the rename is durable once the directory is; a failure here loses nothing visible
    }
}

UserFileAccess::UserFileAccess(uid_t uid, gid_t gid) {
    // Both calls return the previous id whatever happens: the id asked for is read back to know it was taken.
    // The group goes first, while this thread still may change it.
    previousGID_ = static_cast<gid_t>(::setfsgid(gid));
    if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid) {
        ::setfsgid(previousGID_);
        throw std::system_error(EPERM, std::generic_category(), "setfsgid");
    }
    previousUID_ = static_cast<uid_t>(::setfsuid(uid));
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
        ::setfsuid(previousUID_);
        ::setfsgid(previousGID_);
        throw std::system_error(EPERM, std::generic_category(), "setfsuid");
    }
}

UserFileAccess::~UserFileAccess() {
    ::setfsuid(previousUID_);
    ::setfsgid(previousGID_);
}

int openBeneath(int folder, const std::filesystem::path& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup. Someone renaming without end gets the error, not a spinning caller.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
        throw std::system_error(errno, std::generic_category(), "open " + relative.string());
    }
}

}  // namespace tovek::files
