#include "MacSupport/Diagnostics/StoreFile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek::storefile {

void makeDirectories(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) break;
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "stat " + at.string());
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST: made meanwhile by someone else, which is as good.
        if (::mkdir(it->c_str(), directoryMode) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "mkdir " + it->string());
        }
    }
}

std::optional<Bytes> read(const std::filesystem::path& file, std::size_t limit, std::string_view sizeCode) {
    try {
        return files::readRegularFile(file, limit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        // ELOOP: a symbolic link (O_NOFOLLOW); EINVAL: not a regular file; EFBIG: past the limit.
        if (error.code() == std::errc::too_many_symbolic_link_levels || error.code() == std::errc::invalid_argument ||
            error.code() == std::errc::file_too_large) {
            throw MacError::invalid(std::string(sizeCode));
        }
        throw;
    }
}

void replace(const std::filesystem::path& file, ByteView bytes) {
    files::writeFileAtomically(file, bytes, fileMode);
    if (::chmod(file.c_str(), fileMode) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
    }
}

std::filesystem::path key(const std::filesystem::path& file) {
    return std::filesystem::absolute(file).lexically_normal();
}

}  // namespace tovek::storefile
