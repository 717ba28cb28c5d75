#include "GuardDomain/Build/MacBuild.hpp"

#include <system_error>

#if !defined(TOVEK_BUILD_VERSION) || !defined(TOVEK_BUILD_CODE)
#error "the build identity comes from CMake (TOVEK_BUILD_VERSION, TOVEK_BUILD_CODE)"
#endif

namespace tovek {

namespace {

constexpr std::string_view targetABI() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#else
#error "no release archive exists for this processor"
#endif
}

}  // namespace

const std::string_view MacBuild::version = TOVEK_BUILD_VERSION;
const int MacBuild::code = TOVEK_BUILD_CODE;
const std::string_view MacBuild::abi = targetABI();

const std::string& MacBuild::userAgent() {
    static const std::string text = "Tovek-Mac/" + std::string(version) + " Native/" + std::to_string(code);
    return text;
}

std::optional<std::filesystem::path> MacBuild::resourceFolder(const std::filesystem::path& program) {
    auto macos = program.parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    return macos.parent_path() / "Resources";
}

std::optional<std::filesystem::path> MacBuild::resourceFolder() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return resourceFolder(program);
}

}  // namespace tovek
