#include "GuardDomain/Build/MacStorage.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tovek {

std::optional<MacStorage::Account> MacStorage::account(std::uint32_t uid) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "",
                       static_cast<std::uint32_t>(found->pw_gid)};
    }
}

std::optional<std::filesystem::path> MacStorage::userHome() {
    auto entry = account(::getuid());
    if (!entry || !entry->home.is_absolute()) {
        return std::nullopt;
    }
    return entry->home;
}

void MacStorage::createFolders(const std::filesystem::path& folder) {
    auto fail = [](int error, const std::filesystem::path& path) {
        throw std::system_error(error, std::generic_category(), "create folder " + path.string());
    };
    if (!folder.is_absolute()) {
        fail(EINVAL, folder);
    }
    std::filesystem::path prefix;
    for (const auto& part : folder.lexically_normal()) {
        if (part.empty()) {
            continue;  // the empty last element of a path that ends in "/"
        }
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The mode asked for, whatever the umask.
            if (::chmod(prefix.c_str(), 0700) != 0) {
                fail(errno, prefix);
            }
            continue;
        }
        if (errno != EEXIST) {
            fail(errno, prefix);
        }
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) {
            fail(errno, prefix);
        }
        if (!S_ISDIR(info.st_mode)) {
            fail(ENOTDIR, prefix);
        }
    }
}

std::optional<std::filesystem::path> MacStorage::directory() {
    auto home = userHome();
    if (!home) {
        return std::nullopt;
    }
    auto folder = *home / ".local" / "share" / "TovekNativeMac";
    try {
        createFolders(folder);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace tovek
