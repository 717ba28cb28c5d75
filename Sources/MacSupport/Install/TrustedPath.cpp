#include "MacSupport/Install/TrustedPath.hpp"

#include <sys/stat.h>

namespace tovek::layout {

namespace {

bool rootControlled(const std::filesystem::path& component) {
    struct stat info {};
    if (::lstat(component.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != 0) return false;
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersMayWrite || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
}

}  // namespace

bool isRootControlled(const std::filesystem::path& path) {
    if (!path.is_absolute() || path.lexically_normal() != path) return false;
    std::filesystem::path component = path.root_path();
    if (!rootControlled(component)) return false;
    for (const auto& name : path.relative_path()) {
        if (name.empty()) continue;  // a trailing slash
        component /= name;
        if (!rootControlled(component)) return false;
    }
    // The path itself is a file or folder of root's: a sticky exception is for folders above it only.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tovek::layout
