#pragma once

// A private copy of an executable for a root process to start: the bundle belongs to the user and can be replaced at
// any moment, so the broker copies its own executable once, through a descriptor opened once, into a fresh
// root-private directory ("/var/tmp/tv-core-launch-XXXXXX", 0700; the copy "TovekCore", 0700) and starts every core
// from the copy. The copy is accepted only when its code identity satisfies the given requirement; the object exists
// only while its copy is valid, and its destruction removes the directory.
//
//     PrivilegedExecutableSnapshot snapshot("/proc/self/exe", PrivilegedService::executingRequirement());
//     ... start cores from snapshot.executable() ...

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tovek {

class PrivilegedExecutableSnapshot {
public:
    static constexpr std::int64_t sizeLimit = 33'554'432;  // 32 MiB, for the source and for the bytes copied
    static constexpr std::size_t copyChunk = 65'536;

    // Copies `source` and checks the copy. Throws MacError::system "HELPER_STAGE" (directory or copy not created),
    // "HELPER_SOURCE" (the source cannot be opened: missing, a symbolic link, no permission), MacError::invalid
    // "HELPER_SIZE" (not a regular file, empty, over 32 MiB, or more than 32 MiB read), std::system_error for a read,
    // write, flush or close error, and MacError::system "HELPER_SIGNATURE" (fewer or more bytes copied than the
    // source's size, a requirement that does not compile, a copy not validly signed or not satisfying it). On any
    // failure nothing is left behind.
    PrivilegedExecutableSnapshot(const std::filesystem::path& source, std::string_view requirement);
    // Removes the directory with everything in it; a failure is ignored.
    ~PrivilegedExecutableSnapshot();
    PrivilegedExecutableSnapshot(const PrivilegedExecutableSnapshot&) = delete;
    PrivilegedExecutableSnapshot& operator=(const PrivilegedExecutableSnapshot&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::filesystem::path& executable() const noexcept { return executable_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path executable_;
};

}  // namespace tovek
