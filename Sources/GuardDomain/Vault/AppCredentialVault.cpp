#include "GuardDomain/Vault/AppCredentialVault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "GuardDomain/Build/MacStorage.hpp"
#include "Platform/Crypto/Aead.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Random.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace tovek {

namespace {

using Code = AppCredentialError::Code;

constexpr std::string_view lockName = "vault.lock";
constexpr std::string_view keyName = "key.bin";
constexpr std::string_view recordSuffix = ".sealed";
constexpr std::string_view temporaryPrefix = ".tmp-";
constexpr std::size_t keyLength = 32;
constexpr std::size_t nonceLength = crypto::aeadNonceLength;
constexpr std::size_t tagLength = crypto::aeadTagLength;
// The largest record file: magic, nonce, 8 MiB of ciphertext and the tag, rounded up to 8 MiB + 64.
constexpr std::size_t recordFileLimit = AppCredentialVault::maximumPlaintext + 64;
// One constant for every record and every release: a record opens only under the name it was sealed for.
constexpr std::string_view aadLabel = "com.tovekvpn.native.credential-vault.v1/";

[[noreturn]] void fail(Code code) { throw AppCredentialError(code); }

// Every vault of the process, whatever its folder, takes this first and releases it last.
std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

// Wipes a buffer that held a key or a plaintext when it goes out of scope.
struct Wiped {
    Bytes bytes;
    ~Wiped() { crypto::secureWipe(bytes); }
};

std::string fileName(std::string_view name) {
    if (!AppCredentialVault::isRecordName(name)) {
        fail(Code::invalidName);
    }
    return std::string(name) + std::string(recordSuffix);
}

Bytes aad(std::string_view name) { return toBytes(std::string(aadLabel) + std::string(name)); }

// The checks of every file the vault opens: ours, regular, one link, within the limit, and mode 0600 again.
struct stat metadata(int fd, std::size_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit || ::fchmod(fd, 0600) != 0) {
        fail(Code::unavailable);
    }
    return info;
}

std::optional<Bytes> readFile(const std::string& name, int dir, std::size_t limit) {
    files::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(Code::unavailable);
    }
    auto info = metadata(fd.get(), limit);
    // Exactly the size seen: bytes appended meanwhile are not read.
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            crypto::secureWipe(bytes);
            fail(Code::damaged);
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

void atomicWrite(ByteView bytes, const std::string& name, int dir) {
    std::string temporary = std::string(temporaryPrefix) + asciiLowercased(Uuid::random().string());
    // The temporary name never outlives the write, whichever way it ends.
    struct Unlink {
        int dir;
        const std::string& name;
        ~Unlink() { ::unlinkat(dir, name.c_str(), 0); }
    };
    files::UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        fail(Code::unavailable);
    }
    Unlink unlink{dir, temporary};
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            fail(Code::unavailable);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd.get()) != 0 || ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        fail(Code::unavailable);
    }
    ::fsync(dir);
}

// The names of the folder's entries that end in ".sealed", records or not. A listing failure is thrown as the
// system's error.
std::vector<std::string> sealedEntries(int dir) {
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "list the vault folder");
    }
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        int error = errno;
        ::close(copy);
        throw std::system_error(error, std::generic_category(), "list the vault folder");
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            int error = errno;
            ::closedir(stream);
            if (error != 0) {
                throw std::system_error(error, std::generic_category(), "list the vault folder");
            }
            break;
        }
        std::string_view name = entry->d_name;
        if (name.size() > recordSuffix.size() && name.ends_with(recordSuffix)) {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isRecordFile(std::string_view file) {
    return file.ends_with(recordSuffix) &&
           AppCredentialVault::isRecordName(file.substr(0, file.size() - recordSuffix.size()));
}

// The record files. Another "*.sealed" entry is skipped: a stray file must not block the vault for good.
std::vector<std::string> recordNames(int dir) {
    auto names = sealedEntries(dir);
    std::erase_if(names, [](const std::string& file) { return !isRecordFile(file); });
    return names;
}

Wiped key(int dir, bool create) {
    if (auto stored = readFile(std::string(keyName), dir, keyLength)) {
        Wiped bytes{std::move(*stored)};
        if (bytes.bytes.size() != keyLength) {
            fail(Code::damaged);
        }
        return bytes;
    }
    // A new key only for a vault without records: theirs would be lost otherwise.
    if (!create || !recordNames(dir).empty()) {
        fail(Code::damaged);
    }
    Wiped bytes{crypto::randomBytes(keyLength)};
    atomicWrite(bytes.bytes, std::string(keyName), dir);
    return bytes;
}

// Runs body(dir) with the process lock and the lock file's write lock held, on the open and checked folder.
template <class Body>
auto withLock(const std::filesystem::path& directory, Body&& body) {
    std::lock_guard process(processLock());
    if (!directory.is_absolute()) {
        fail(Code::unavailable);
    }
    MacStorage::createFolders(directory);
    files::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        fail(Code::unavailable);
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0 || info.st_uid != ::getuid() || ::fchmod(dir.get(), 0700) != 0) {
        fail(Code::unavailable);
    }
    files::UniqueFd lock(
        ::openat(dir.get(), std::string(lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        fail(Code::unavailable);
    }
    metadata(lock.get(), 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    while (::fcntl(lock.get(), F_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            fail(Code::unavailable);
        }
    }
    struct Unlock {
        int fd;
        ~Unlock() {
            struct flock whole {};
            whole.l_type = F_UNLCK;
            whole.l_whence = SEEK_SET;
            ::fcntl(fd, F_SETLK, &whole);
        }
    } unlock{lock.get()};
    return body(dir.get());
}

}  // namespace

const char* AppCredentialError::what() const noexcept {
    switch (code_) {
        case Code::unavailable:
            return "credential vault unavailable";
        case Code::damaged:
            return "credential vault damaged";
        case Code::invalidName:
            return "invalid credential record name";
        case Code::capacity:
            return "credential vault capacity";
    }
    return "credential vault";
}

AppCredentialVault::AppCredentialVault(std::filesystem::path directory) : directory_(std::move(directory)) {}

bool AppCredentialVault::isRecordName(std::string_view name) noexcept {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<Bytes> AppCredentialVault::read(std::string_view name) const {
    auto file = fileName(name);
    return withLock(directory_, [&](int dir) -> std::optional<Bytes> {
        auto stored = readFile(file, dir, recordFileLimit);
        if (!stored) {
            return std::nullopt;
        }
        Wiped sealed{std::move(*stored)};
        ByteView bytes = sealed.bytes;
        if (bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin())) {
            fail(Code::damaged);
        }
        auto secret = key(dir, false);
        auto box = bytes.subspan(magic.size());
        if (box.size() < nonceLength + tagLength) {
            fail(Code::damaged);
        }
        try {
            return crypto::aeadOpen(crypto::AeadAlgorithm::aes256Gcm, secret.bytes, box.first(nonceLength), aad(name),
                                    box.subspan(nonceLength));
        } catch (const std::exception&) {
            fail(Code::damaged);
        }
    });
}

void AppCredentialVault::write(const std::optional<Bytes>& bytes, std::string_view name) const {
    auto file = fileName(name);
    withLock(directory_, [&](int dir) {
        if (!bytes) {
            // The same open and checks as a read, so a linked or foreign file is refused rather than unlinked.
            if (auto stored = readFile(file, dir, recordFileLimit)) {
                crypto::secureWipe(*stored);
                if (::unlinkat(dir, file.c_str(), 0) != 0) {
                    fail(Code::unavailable);
                }
            }
            ::fsync(dir);
            return;
        }
        if (bytes->size() > maximumPlaintext) {
            fail(Code::capacity);
        }
        auto records = recordNames(dir);
        if (std::find(records.begin(), records.end(), file) == records.end() && records.size() >= maximumRecords) {
            fail(Code::capacity);
        }
        auto secret = key(dir, true);
        Bytes nonce = crypto::randomBytes(nonceLength);
        Bytes sealed;
        try {
            sealed = crypto::aeadSeal(crypto::AeadAlgorithm::aes256Gcm, secret.bytes, nonce, aad(name), *bytes);
        } catch (const std::exception&) {
            fail(Code::unavailable);
        }
        Bytes out;
        out.reserve(magic.size() + nonce.size() + sealed.size());
        out.insert(out.end(), magic.begin(), magic.end());
        out.insert(out.end(), nonce.begin(), nonce.end());
        out.insert(out.end(), sealed.begin(), sealed.end());
        atomicWrite(out, file, dir);
    });
}

void AppCredentialVault::reset() const {
    withLock(directory_, [&](int dir) {
        auto unlink = [dir](const std::string& file) {
            if (::unlinkat(dir, file.c_str(), 0) != 0 && errno != ENOENT) {
                fail(Code::unavailable);
            }
        };
        auto entries = sealedEntries(dir);
        for (const auto& file : entries) {
            if (isRecordFile(file)) {
                unlink(file);
            }
        }
        // Stray "*.sealed" files go too, but only regular ones: a folder or a link of that name is not ours.
        for (const auto& file : entries) {
            struct stat info {};
            if (!isRecordFile(file) && ::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode)) {
                unlink(file);
            }
        }
        unlink(std::string(keyName));
        ::fsync(dir);
    });
}

}  // namespace tovek
