#include "MacSupport/Launch/PrivilegedExecutableSnapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace tovek {
namespace {

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

// A descriptor closed on every path.

void writeAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno();
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

PrivilegedExecutableSnapshot::PrivilegedExecutableSnapshot(const std::filesystem::path& source,
                                                           std::string_view requirement) {
    std::string name(layout::privateCoreTemplate);
    if (::mkdtemp(name.data()) == nullptr) throw MacError::system(code::HELPER_STAGE);
    directory_ = name;
    executable_ = directory_ / "TovekCore";
    try {
        files::UniqueFd input{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (!input.valid()) throw MacError::system(code::HELPER_SOURCE);
        struct stat status {};
        if (::fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
            status.st_size > sizeLimit) {
            throw MacError::invalid(code::HELPER_SIZE);
        }
        files::UniqueFd output{::open(executable_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
        if (!output.valid()) throw MacError::system(code::HELPER_STAGE);
        std::vector<std::uint8_t> buffer(copyChunk);
        std::int64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throwErrno();
            if (n == 0) break;
            if (copied + n > sizeLimit) throw MacError::invalid(code::HELPER_SIZE);
            writeAll(output.get(), buffer.data(), static_cast<std::size_t>(n));
            copied += n;
        }
        if (::fsync(output.get()) != 0) throwErrno();
        if (output.close() != 0) throwErrno();
        if (copied != status.st_size) throw MacError::system(code::HELPER_SIGNATURE);
        const auto compiled = codeid::Requirement::compile(requirement);
        const auto check = codeid::checkFile(executable_);
        if (!compiled || !check.valid() || !compiled->satisfiedBy(check.signature))
            throw MacError::system(code::HELPER_SIGNATURE);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

PrivilegedExecutableSnapshot::~PrivilegedExecutableSnapshot() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace tovek
