#pragma once

// Fixtures of the diagnostics stores' tests: what a store operation threw, and the state of files on disk.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::fixtures {

// "invalid:CODE" or "system:CODE" for a MacError, the case name of a GuardError, "decode" for a JSON decoding
// error, "errno:N" for a platform error, "none" when the call returns.
inline std::string storeError(const std::function<void()>& call) {
    try {
        call();
    } catch (const MacError& error) {
        return std::string(error.kind() == MacError::Kind::invalid ? "invalid:" : "system:") + error.code();
    } catch (const GuardError& error) {
        return std::string(GuardError::caseName(error.kind()));
    } catch (const json::DecodeError&) {
        return "decode";
    } catch (const std::system_error& error) {
        return "errno:" + std::to_string(error.code().value());
    }
    return "none";
}

template <class T>
std::string storeError(rt::Runtime& runtime, rt::Awaitable<T> work) {
    return storeError([&] { rt::blockOn(runtime, std::move(work)); });
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The inode at a path: an atomic replacement gives a new one, so an unchanged inode means nothing was written.
inline ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_ino;
}

inline std::string contentOf(const std::filesystem::path& path) {
    return toString(files::readRegularFile(path, 1 << 24));
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    files::writeFileAtomically(path, asBytes(text), 0600);
}

}  // namespace tovek::fixtures
