#pragma once

// The lease journal: each core session's LeaseRecord on disk, so the host network can be put back even when the
// core that changed it is gone. One JSON file "<id>.json" per session in a root-owned private directory, replaced
// atomically on every save (temporary file, fsync, rename, fsync of the directory, so that after a power loss the
// journal never falls back behind a change already made); an exclusive lock so one core at a time works with the
// host network; and recovery of the journals dead cores left behind.

#include <filesystem>
#include <optional>
#include <string>

#include "MacSupport/Network/LeaseRecord.hpp"

namespace tovek {

class HostNetwork;
class ProxyPreferences;

class LeaseJournal {
public:
    static constexpr std::size_t sizeLimit = 65536;
    static constexpr std::size_t entryLimit = 128;

    // Binds to "<root>/<id>.json", creating the root (0700) when needed. MacError invalid "JOURNAL_OWNER" (not a
    // UUID of 36 characters, or not root), system "JOURNAL_DIRECTORY", invalid "JOURNAL_DIRECTORY_OWNER" (not
    // root's own private directory). Its records are validated against `resolvers`, the host context's public
    // resolvers.
    explicit LeaseJournal(const std::string& id, std::filesystem::path root = defaultRoot(),
                          PublicResolvers resolvers = {});

    const std::filesystem::path& file() const noexcept { return file_; }

    // Saves a validated record atomically, or deletes the file. MacError "JOURNAL_WRITE", "JOURNAL_SIZE",
    // "JOURNAL_COMMIT", "JOURNAL_REMOVE"; the record's validation errors. A failed write leaves the previous file.
    void write(const std::optional<LeaseRecord>& record) const;
    // The saved record, or none without a file. MacError "JOURNAL_READ", "JOURNAL_FILE" (not root's private
    // regular file of 1 to 65,536 bytes); decoding and validation errors.
    std::optional<LeaseRecord> read() const;

    // Takes the host network's lock ("<root>/network.lock") and returns its descriptor, which the caller keeps
    // open while it owns the host network. MacError system "ANOTHER_CORE_ACTIVE".
    static int exclusiveLock(const std::filesystem::path& root = defaultRoot());

    // Under the lock: restores (split routes left to the dead core's tunnel) and deletes the journals of cores no
    // longer running. Temporary files of interrupted writes are removed; a journal that cannot be named, read or
    // validated is moved into `quarantine` (kept, not counted, never retried), so that no single bad file fails
    // every later start. MacError system "RECOVERY_JOURNAL_LIMIT" (over 128 entries once those are gone),
    // "ANOTHER_CORE_ACTIVE" (a journal's owner still runs); a restore left pending passes its error on.
    static void recoverStale(HostNetwork& host, ProxyPreferences& proxies, const PublicResolvers& resolvers,
                             const std::filesystem::path& root = defaultRoot(),
                             const std::filesystem::path& quarantine = defaultQuarantine());

    static std::filesystem::path defaultRoot();
    static std::filesystem::path defaultQuarantine();

private:
    std::filesystem::path root_;
    std::filesystem::path file_;
    PublicResolvers resolvers_;
};

}  // namespace tovek
