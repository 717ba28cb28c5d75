#include "MacSupport/Update/MacUpdateInstaller.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "CNative/CoreSocket.h"
#include "CNative/PathSwap.h"
#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Launch/CodeIdentity.hpp"
#include "MacSupport/Update/ArchiveChunks.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/PropertyList.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longestArchivePath = 4'096;
constexpr std::size_t longestInfo = 1 << 20;
constexpr std::string_view lockName = "install.lock";
constexpr std::string_view stagedArchive = "archive.zip";
constexpr std::string_view extraction = "extract";

[[noreturn]] void failErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor closed when it goes out of scope unless released.

void checkCancel(const rt::CancelFlag* cancel) {
    if (cancel) {
        cancel->throwIfCancelled();
    }
}

// The dictionary of a bundle's Info.plist; read and property-list errors unchanged, another kind of value is
// `notOurs`.
plist::Value::Dictionary bundleInfo(const fs::path& bundle, const MacError& notOurs) {
    Bytes bytes = files::readRegularFile(bundle / layout::bundleInfo, longestInfo);
    plist::Value value = plist::read(bytes, longestInfo);
    const auto* dictionary = value.get<plist::Value::Dictionary>();
    if (!dictionary) {
        throw notOurs;
    }
    return *dictionary;
}

std::optional<std::string> text(const plist::Value::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) {
        return std::nullopt;
    }
    const auto* value = found->second.get<std::string>();
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// A decimal build number: digits only, no sign, no space.
std::optional<std::int64_t> decimal(std::string_view digits) {
    std::int64_t number = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

// The user's archive below the updates folder: the folder and the archive's path inside it. The check is of the
// text only; the open (stageArchive) is what refuses a link anywhere on the way. Errors: see prepare's steps 4
// and 5.
struct ArchiveLocation {
    fs::path folder;
    fs::path relative;
};

ArchiveLocation archiveLocation(const std::string& archive, const fs::path& home) {
    const MacError refused = MacError::invalid(code::UPDATE_ARCHIVE_LOCATION);
    if (archive.size() > longestArchivePath || archive.empty() || archive.find('\0') != std::string::npos) {
        throw refused;
    }
    const fs::path path = fs::path(archive).lexically_normal();
    if (!path.is_absolute()) {
        throw refused;
    }
    const fs::path folder = MacStorage::updatesFolder(home).lexically_normal();
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        throw refused;
    }
    return {folder, relative};
}

// The user's archive opened as the user would open it (their file-system ids), below their updates folder with no
// link on the way: root reads nothing the user could not, and nothing outside that folder.
int openArchive(const ArchiveLocation& location, std::uint32_t uid, std::uint32_t gid) {
    const files::UserFileAccess asUser(uid, gid);
    files::UniqueFd folder(::open(location.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        failErrno("updates folder " + location.folder.string());
    }
    try {
        return files::openBeneath(folder.get(), location.relative);
    } catch (const std::system_error& error) {
        // A link, or a path that leaves the folder, is a location refused; anything else the archive's own failure.
        if (error.code().value() == ELOOP || error.code().value() == EXDEV) {
            throw MacError::invalid(code::UPDATE_ARCHIVE_LOCATION);
        }
        if (error.code().value() == ENOENT) {
            throw;
        }
        throw MacError::system(code::UPDATE_ARCHIVE_OPEN);
    }
}

// The staging root, made when missing, and exactly what it must be.
void checkStagingRoot(const fs::path& root) {
    if (::access(root.c_str(), F_OK) != 0) {
        MacStorage::createFolders(root);
    }
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != layout::updateStagingMode) {
        throw MacError::invalid(code::UPDATE_STAGE_OWNER);
    }
}

int takeInstallLock(const fs::path& root) {
    const fs::path path = root / lockName;
    files::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        throw MacError::system(code::UPDATE_LOCK);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        throw MacError::system(code::UPDATE_BUSY);
    }
    return lock.release();
}

// Copies the user's archive into the stage, hashing each piece before it is written, and checks the copy.
void stageArchive(const ArchiveLocation& source, const fs::path& copy, const MacUpdateRelease& release,
                  const MacStorage::Account& account, std::uint32_t uid, const rt::CancelFlag* cancel) {
    // Non-blocking, so a FIFO planted there cannot hold the root core (and the install lock) in open().
    files::UniqueFd in(openArchive(source, uid, account.gid));
    struct stat status {};
    if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != uid ||
        status.st_size != release.expectedBytes) {
        throw MacError::invalid(code::UPDATE_ARCHIVE_FILE);
    }
    files::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        failErrno("staged archive " + copy.string());
    }
    crypto::Hasher hasher(crypto::HashAlgorithm::sha256);
    std::int64_t total = 0;
    updatechunks::readAll(in.get(), "archive " + (source.folder / source.relative).string(), cancel,
                          [&](ByteView piece) {
                              total += static_cast<std::int64_t>(piece.size());
                              if (total > status.st_size) {
                                  throw MacError::invalid(code::UPDATE_ARCHIVE_SIZE);
                              }
                              hasher.update(piece);
                              updatechunks::writeAll(out.get(), piece, "staged archive " + copy.string());
                          });
    if (::fsync(out.get()) != 0) {
        failErrno("staged archive " + copy.string());
    }
    if (::close(out.release()) != 0) {
        failErrno("staged archive " + copy.string());
    }
    if (total != release.expectedBytes || hexString(hasher.finish()) != release.sha256) {
        throw MacError::invalid(code::UPDATE_ARCHIVE_HASH);
    }
}

void checkStagedBundle(const fs::path& bundle, const MacUpdateRelease& release) {
    const MacError refused = MacError::invalid(code::UPDATE_APP_IDENTITY);
    const auto info = bundleInfo(bundle, refused);
    if (text(info, "CFBundleIdentifier") != MacBuild::bundleID || text(info, "CFBundleExecutable") != "TovekMac" ||
        text(info, "CFBundleShortVersionString") != release.version ||
        text(info, "CFBundleVersion") != std::to_string(release.versionCode)) {
        throw refused;
    }
    if (!codeid::deepCheck(bundle)) {
        throw refused;
    }
}

void checkDeadline(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
        throw MacError::timeout();
    }
}

// One libarchive reader over the staged copy and one disk writer, both freed on every way out.
struct ArchivePair {
    archive* reader = archive_read_new();
    archive* writer = archive_write_disk_new();
    ~ArchivePair() {
        archive_read_free(reader);
        archive_write_free(writer);
    }
};

// The extraction itself, on the calling thread, whose working folder is `into`.
void extractHere(const fs::path& archivePath, const std::vector<UpdateZip::Entry>& entries,
                 std::chrono::steady_clock::time_point deadline, const rt::CancelFlag* cancel) {
    const MacError failed = MacError::system(code::UPDATE_EXTRACT);
    ArchivePair pair;
    if (!pair.reader || !pair.writer || archive_read_support_format_zip_seekable(pair.reader) != ARCHIVE_OK ||
        archive_read_open_filename(pair.reader, archivePath.c_str(), updatechunks::chunk) != ARCHIVE_OK) {
        throw failed;
    }
    // No owner is restored: what 5.121 let through has no set-id bits and no links, and root owns every file.
    archive_write_disk_set_options(pair.writer, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM);
    std::int64_t written = 0;
    std::size_t index = 0;
    for (;;) {
        checkCancel(cancel);
        checkDeadline(deadline);
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(pair.reader, &entry);
        if (next == ARCHIVE_EOF) {
            break;
        }
        if (next != ARCHIVE_OK) {
            throw failed;
        }
        const char* name = archive_entry_pathname(entry);
        if (index >= entries.size() || name == nullptr || entries[index].name != name) {
            throw failed;
        }
        if (archive_write_header(pair.writer, entry) != ARCHIVE_OK) {
            throw failed;
        }
        std::int64_t ofEntry = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(pair.reader, &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                throw failed;
            }
            ofEntry += static_cast<std::int64_t>(size);
            written += static_cast<std::int64_t>(size);
            if (ofEntry > entries[index].bytes || written > MacUpdateInstaller::extractionLimit) {
                throw failed;
            }
            if (archive_write_data_block(pair.writer, block, size, offset) != ARCHIVE_OK) {
                throw failed;
            }
            checkCancel(cancel);
            checkDeadline(deadline);
        }
        if (archive_write_finish_entry(pair.writer) != ARCHIVE_OK) {
            throw failed;
        }
        ++index;
    }
    if (index != entries.size() || archive_write_close(pair.writer) != ARCHIVE_OK) {
        throw failed;
    }
}

}  // namespace

// ---- AppSwap ----

void AppSwap::exchange(const fs::path& a, const fs::path& b) {
    if (tv_swap_paths(a.c_str(), b.c_str()) != 0) {
        throw MacError::system(code::UPDATE_ATOMIC_SWAP);
    }
}

void AppSwap::move(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void AppSwap::replace(const fs::path& installed, const fs::path& staged, const fs::path& backup,
                      const Operation& exchangeOperation, const Operation& moveOperation) {
    auto isFilePath = [](const fs::path& path) { return !path.empty() && path.has_filename(); };
    struct stat status {};
    if (!isFilePath(installed) || !isFilePath(staged) || !isFilePath(backup) ||
        installed.lexically_normal() == staged.lexically_normal() || ::lstat(backup.c_str(), &status) == 0) {
        throw MacError::invalid(code::UPDATE_SWAP_PATH);
    }
    exchangeOperation(installed, staged);
    try {
        moveOperation(staged, backup);
    } catch (...) {
        // Put the old bundle back; if even that fails, its error is the one that says where things are.
        exchangeOperation(installed, staged);
        throw;
    }
}

// ---- PreparedMacUpdate ----

PreparedMacUpdate::PreparedMacUpdate(fs::path stage, fs::path installed, fs::path application, fs::path backup,
                                     std::uint32_t uid, int exclusive)
    : stage_(std::move(stage)),
      installed_(std::move(installed)),
      application_(std::move(application)),
      backup_(std::move(backup)),
      uid_(uid),
      exclusive_(exclusive),
      runner_(std::make_shared<SystemCommands>()) {}

PreparedMacUpdate::~PreparedMacUpdate() {
    if (!retainStage_) {
        std::error_code ignored;
        fs::remove_all(stage_, ignored);
    }
    if (exclusive_ >= 0) {
        ::close(exclusive_);
    }
}

std::vector<std::string> PreparedMacUpdate::relaunchArguments(const std::string& user, const fs::path& installed) {
    return {"--user", "--machine=" + user + "@.host", "--collect", (installed / layout::bundleApplication).string(),
            "--updated"};
}

rt::Awaitable<void> PreparedMacUpdate::applyAfterExit(std::int32_t pid, std::uint64_t birth) {
    const rt::Instant entry = rt::now();
    while (tv_process_matches(static_cast<pid_t>(pid), birth) == 1) {
        if (rt::now() - entry >= exitLimit) {
            throw MacError::system(code::UPDATE_APP_DID_NOT_EXIT);
        }
        co_await rt::sleepFor(exitPoll);
    }
    retainStage_ = true;
    AppSwap::replace(installed_, application_, backup_);
    retainStage_ = false;
    {
        files::UniqueFd parent(::open(installed_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() >= 0) {
            ::fsync(parent.get());
        }
    }
    auto user = MacStorage::account(uid_);
    if (!user || user->name.empty()) {
        throw MacError::invalid(code::UPDATE_USER);
    }
    const std::vector<std::string> arguments = relaunchArguments(user->name, installed_);
    // Named first: a lambda with captures beside co_await is destroyed twice by GCC 12.
    auto relaunch = [runner = runner_, arguments](const rt::CancelFlag&) {
        return runner->run(std::string(relauncher), arguments);
    };
    const CommandResult launched = co_await rt::runBlocking(std::move(relaunch));
    if (launched.code != 0) {
        throw MacError::system(code::UPDATE_RELAUNCH);
    }
    removeEarlierBackups();
}

void PreparedMacUpdate::removeEarlierBackups() const {
    const fs::path root = backup_.parent_path();
    std::error_code error;
    fs::directory_iterator listing(root, error);
    if (error) {
        return;
    }
    for (const auto& item : listing) {
        const fs::path path = item.path();
        const std::string name = path.filename().string();
        if (path == backup_ || name.rfind("previous-", 0) != 0 || path.extension() != ".app" ||
            item.is_symlink(error)) {
            continue;
        }
        try {
            const auto info = bundleInfo(path, MacError::invalid(code::UPDATE_PRODUCT));
            if (text(info, "CFBundleIdentifier") == MacBuild::bundleID) {
                fs::remove_all(path, error);
            }
        } catch (const std::exception&) {
            // Not a bundle of ours (or unreadable): left alone.
        }
    }
}

// ---- MacUpdateInstaller ----

void MacUpdateInstaller::extract(const fs::path& archive, const fs::path& into,
                                 const std::vector<UpdateZip::Entry>& entries,
                                 std::chrono::steady_clock::time_point deadline, const rt::CancelFlag* cancel) {
    const fs::path archivePath = fs::absolute(archive);
    std::exception_ptr outcome;
    // A thread of its own: its working folder (unshared from the process) is the extraction folder, so the names
    // stay relative and libarchive's checks of absolute and ".." names hold; its character type is C.UTF-8, in
    // which libarchive converts the UTF-8 names that the C locale of the root core refuses. Both end with it.
    std::thread worker([&] {
        locale_t utf8 = static_cast<locale_t>(0);
        try {
            if (::unshare(CLONE_FS) != 0 || ::chdir(into.c_str()) != 0) {
                failErrno("extraction folder " + into.string());
            }
            utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
            if (utf8 == static_cast<locale_t>(0)) {
                throw MacError::system(code::UPDATE_EXTRACT);
            }
            ::uselocale(utf8);
            extractHere(archivePath, entries, deadline, cancel);
        } catch (...) {
            outcome = std::current_exception();
        }
        if (utf8 != static_cast<locale_t>(0)) {
            ::uselocale(LC_GLOBAL_LOCALE);
            ::freelocale(utf8);
        }
    });
    worker.join();
    if (outcome) {
        std::rethrow_exception(outcome);
    }
}

std::unique_ptr<PreparedMacUpdate> MacUpdateInstaller::prepare(const MacInstallRequest& request, std::uint32_t uid,
                                                               const Options& options) {
    // 1. Root, installing for a user.
    if (::geteuid() != 0 || uid == 0) {
        throw MacError::invalid(code::UPDATE_INSTALL_LOCATION);
    }
    // 2. The manifest, again.
    const auto release = json::fromValue<MacUpdateRelease>(boost::json::value(request.release));
    release.verify(Date::now(), MacBuild::abi, options.releaseKey);
    // 3. The install location: a folder, not a link.
    const fs::path installed(applicationURL);
    struct stat status {};
    if (::lstat(installed.c_str(), &status) != 0) {
        failErrno("install location " + installed.string());
    }
    if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode)) {
        throw MacError::invalid(code::UPDATE_PRODUCT_PATH);
    }
    // 4. The user, from the user database.
    auto account = MacStorage::account(uid);
    if (!account || !account->home.is_absolute()) {
        throw MacError::invalid(code::UPDATE_USER);
    }
    // 5. The archive below the user's updates folder.
    const ArchiveLocation archive = archiveLocation(request.archive, account->home);
    // 6. The installed bundle is ours and older.
    {
        const MacError notOurs = MacError::invalid(code::UPDATE_PRODUCT);
        const auto info = bundleInfo(installed, notOurs);
        auto version = text(info, "CFBundleVersion");
        auto code = version ? decimal(*version) : std::nullopt;
        if (text(info, "CFBundleIdentifier") != MacBuild::bundleID || !code || *code >= release.versionCode) {
            throw notOurs;
        }
    }
    // 7.–9. The staging root, the lock, the staging folder.
    const fs::path root(layout::updateStaging);
    checkStagingRoot(root);
    files::UniqueFd lock(takeInstallLock(root));
    const fs::path stage = root / ("stage-" + Uuid::random().string());
    if (::mkdir(stage.c_str(), 0700) != 0) {
        failErrno("staging folder " + stage.string());
    }
    try {
        // 10.–11. The root-owned copy, checked against the manifest.
        const fs::path copy = stage / stagedArchive;
        stageArchive(archive, copy, release, *account, uid, options.cancel);
        // 12. The structure.
        const auto entries = UpdateZip::inspect(copy);
        // 13.–15. Extraction and the staged bundle's identity, under their own limit.
        const auto deadline = std::chrono::steady_clock::now() + unpackLimit;
        const fs::path into = stage / extraction;
        if (::mkdir(into.c_str(), 0700) != 0) {
            failErrno("extraction folder " + into.string());
        }
        extract(copy, into, entries, deadline, options.cancel);
        const fs::path application = into / installed.filename();
        checkStagedBundle(application, release);
        checkDeadline(deadline);
        // 16. The answer holds the lock.
        const fs::path backup = root / ("previous-" + Uuid::random().string() + ".app");
        return std::make_unique<PreparedMacUpdate>(stage, installed, application, backup, uid, lock.release());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
        throw;
    }
}

}  // namespace tovek
