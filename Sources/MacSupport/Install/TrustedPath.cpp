#include "MacSupport/Install/TrustedPath.hpp"

#include <sys/stat.h>

#include <algorithm>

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

bool isRootControlledThroughRootLinks(const std::filesystem::path& path) {
    constexpr int linkLimit = 40;
    if (!path.is_absolute() || path.lexically_normal() != path) return false;
    std::filesystem::path current = path;
    for (int links = 0; links <= linkLimit; ++links) {
        std::filesystem::path component = current.root_path();
        if (!rootControlled(component)) return false;
        std::filesystem::path followed;
        const std::filesystem::path relative = current.relative_path();
        for (auto name = relative.begin(); name != relative.end(); ++name) {
            if (name->empty()) continue;
            component /= *name;
            struct stat info {};
            if (::lstat(component.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && info.st_uid == 0) {
                std::error_code error;
                const std::filesystem::path target = std::filesystem::read_symlink(component, error);
                if (error || target.empty() ||
                    std::any_of(target.begin(), target.end(), [](const auto& part) { return part == ".."; })) {
                    return false;
                }
                followed = target.is_absolute() ? target : component.parent_path() / target;
                for (++name; name != relative.end(); ++name)
                    followed /= *name;
                break;
            }
            if (!rootControlled(component)) return false;
        }
        if (followed.empty()) return isRootControlled(current);
        current = followed.lexically_normal();
    }
    return false;
}

}  // namespace tovek::layout
