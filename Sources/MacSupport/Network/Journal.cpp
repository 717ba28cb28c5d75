/*
 * Keeps a session's lease on disk as one JSON file and brings the host back from files whose owner
 * has died. A save goes through validation, a temporary file and a rename, so a reader finds
 * either the old record or the new one. Loading refuses a file that is not root's own private
 * regular file before its text is decoded. Recovery sorts the directory's names first, then loads
 * each journal, checks that its owner is gone and lets a lease restore the host, saving its
 * progress through the same journal. The lock has to be held by the caller before recovery starts.
 */
#include "MacSupport/Network/Journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <vector>

#include "CNative/CoreSocket.h"
#include "CNative/NetworkLock.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace tovek {

namespace {

// The id becomes part of a file name, so the pattern allows just hex digits and dashes, 36 in all,
// which rules out slashes and dots. Parsing then refuses strings of that length whose dashes are
// misplaced.
bool validID(const std::string& id) {
    static const std::regex shape("^[0-9a-fA-F-]{36}$");
    return std::regex_match(id, shape) && Uuid::parse(id).has_value();
}

// Makes a rename or unlink in `directory` survive a power loss.
bool syncDirectory(const std::filesystem::path& directory) {
    files::UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return dir.valid() && ::fsync(dir.get()) == 0;
}

// Root's own directory, not a link, closed to group and others; made with `mode` when missing.
void privateDirectory(const std::filesystem::path& path, mode_t mode) {
    // An existing entry is no error yet, because the check below decides whether it can be used.
    // lstat does not follow a link, so a link to a proper directory is refused as well.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw MacError::system(code::JOURNAL_DIRECTORY);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid != 0 || !S_ISDIR(status.st_mode) ||
        (status.st_mode & 077) != 0) {
        throw MacError::invalid(code::JOURNAL_DIRECTORY_OWNER);
    }
}

// "<id>.json.<UUID>": what an interrupted write leaves.
bool temporaryName(const std::string& name) {
    // The marker ".json." has 6 characters, so the second id starts at `at + 6`. Both halves must
    // be valid ids, which keeps a file that merely contains the marker from being deleted as a
    // leftover.
    const auto at = name.find(".json.");
    return at != std::string::npos && validID(name.substr(0, at)) && validID(name.substr(at + 6));
}

// Moves a bad journal out of the root under its own name, so later recoveries no longer meet it.
void quarantine(const std::filesystem::path& root, const std::string& name, const std::filesystem::path& aside) {
    privateDirectory(aside, layout::networkQuarantineMode);
    auto target = aside / name;
    // rename would silently replace an older file of the same name, so a taken name gets a random
    // suffix. symlink_status counts a dangling link as taken too.
    if (std::filesystem::exists(std::filesystem::symlink_status(target))) {
        target = aside / (name + "." + Uuid::random().string());
    }
    if (::rename((root / name).c_str(), target.c_str()) != 0) throw MacError::system(code::JOURNAL_QUARANTINE);
    syncDirectory(aside);
    syncDirectory(root);
}

}  // namespace

std::filesystem::path LeaseJournal::defaultRoot() { return std::string(layout::networkJournal); }

std::filesystem::path LeaseJournal::defaultQuarantine() { return std::string(layout::networkQuarantine); }

LeaseJournal::LeaseJournal(const std::string& id, std::filesystem::path root, PublicResolvers resolvers)
    : root_(std::move(root)), resolvers_(std::move(resolvers)) {
    // Checked before the directory is touched, so a bad id or a caller other than root creates
    // nothing.
    if (!validID(id) || ::geteuid() != 0) throw MacError::invalid(code::JOURNAL_OWNER);
    privateDirectory(root_, layout::networkJournalMode);
    file_ = root_ / (id + ".json");
}

void LeaseJournal::write(const std::optional<LeaseRecord>& record) const {
    if (!record) {
        // A file that is already missing counts as deleted, so removing the record twice succeeds.
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) throw MacError::system(code::JOURNAL_REMOVE);
        if (!syncDirectory(root_)) throw MacError::system(code::JOURNAL_REMOVE);
        return;
    }
    record->validate(resolvers_);
    // The temporary file sits beside the journal because rename is atomic only within one file
    // system. Its name has the form temporaryName() recognises, so recovery can remove it after a
    // crash.
    const std::string temporary = file_.string() + "." + Uuid::random().string();
    files::UniqueFd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!out.valid()) throw MacError::system(code::JOURNAL_WRITE);
    // Removes the temporary file when a later step throws. After a successful rename the name no
    // longer exists and the unlink does nothing.
    struct Cleanup {
        const std::string& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};
    const std::string text = json::encode(*record);
    if (text.size() > sizeLimit) throw MacError::invalid(code::JOURNAL_SIZE);
    // One write call may take just part of the text, so the loop goes on from the count reached.
    // An interrupted call is repeated.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw MacError::system(code::JOURNAL_WRITE);
        written += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename; otherwise a power loss could leave the
    // journal's name on an empty or partial file.
    if (::fsync(out.get()) != 0) throw MacError::system(code::JOURNAL_COMMIT);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) throw MacError::system(code::JOURNAL_COMMIT);
    if (!syncDirectory(root_)) throw MacError::system(code::JOURNAL_COMMIT);
}

std::optional<LeaseRecord> LeaseJournal::read() const {
    files::UniqueFd in{::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!in.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throw MacError::system(code::JOURNAL_READ);
    }
    // fstat examines the file already opened, so replacing the name afterwards cannot change what
    // was checked. The size limit also bounds the buffer allocated below.
    struct stat status {};
    if (::fstat(in.get(), &status) != 0 || status.st_uid != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 077) != 0 || status.st_size < 1 || static_cast<std::size_t>(status.st_size) > sizeLimit) {
        throw MacError::invalid(code::JOURNAL_FILE);
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // If the file ended before the size fstat gave, the unread zero bytes are cut off before
    // decoding.
    text.resize(got);
    auto record = json::decode<LeaseRecord>(text);
    record.validate(resolvers_);
    return record;
}

int LeaseJournal::exclusiveLock(const std::filesystem::path& root) {
    const int fd = tv_network_lock((root / "network.lock").c_str());
    if (fd < 0) throw MacError::system(code::ANOTHER_CORE_ACTIVE);
    return fd;
}

void LeaseJournal::recoverStale(HostNetwork& host, ProxyPreferences& proxies, const PublicResolvers& resolvers,
                                const std::filesystem::path& root, const std::filesystem::path& aside) {
    // Names are collected before anything is moved or deleted, because changing a directory during
    // its iteration leaves it unspecified which entries are still seen.
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    // A root that cannot be listed, such as one not made yet, ends recovery here without an error.
    if (error) return;

    // Interrupted writes of dead cores, and journals no core could ever read, leave the way first.
    std::vector<std::string> remaining;
    for (const auto& name : names) {
        if (temporaryName(name)) {
            ::unlink((root / name).c_str());
        } else if (name.ends_with(".json") && !validID(name.substr(0, name.size() - 5))) {
            quarantine(root, name, aside);
        } else {
            remaining.push_back(name);
        }
    }
    syncDirectory(root);
    // Counted after the cleanup, so leftovers and misnamed journals do not use up the limit: 128
    // entries pass, 129 throw.
    if (remaining.size() > entryLimit) throw MacError::system(code::RECOVERY_JOURNAL_LIMIT);

    for (const auto& name : remaining) {
        if (!name.ends_with(".json")) continue;
        LeaseJournal journal(name.substr(0, name.size() - 5), root, resolvers);
        std::optional<LeaseRecord> record;
        try {
            record = journal.read();
        } catch (const MacError& failure) {
            // A journal that could not be opened may still hold a good record, so the error is
            // passed on and the file stays. Other failures concern the file itself or its
            // contents, and it is moved aside.
            if (failure.code() == "JOURNAL_READ") throw;
            quarantine(root, name, aside);
            continue;
        } catch (const std::exception&) {
            quarantine(root, name, aside);
            continue;
        }
        if (!record) continue;
        // The start time is compared along with the process id, since the system gives the id of a
        // dead process to a new one.
        if (tv_process_matches(record->ownerPID, record->ownerStart) == 1) {
            throw MacError::system(code::ANOTHER_CORE_ACTIVE);
        }
        // The callback refers to this pass's `journal`, which is declared earlier and so outlives
        // the lease. Whatever the lease saves while restoring goes to the dead core's file.
        NetworkLease lease(
            host, proxies, [&journal](const std::optional<LeaseRecord>& saved) { journal.write(saved); }, resolvers);
        lease.restore(record, false);
    }
}

}  // namespace tovek
