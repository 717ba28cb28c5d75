#pragma once

// The credential vault: small named records (the session cookie, the gateway floors, the cached account) sealed
// with AES-256-GCM in files of one folder the user alone owns.
//
//     AppCredentialVault vault(folder);
//     vault.write(toBytes(cookie), "customer");         // replaces the record atomically
//     std::optional<Bytes> cookie = vault.read("customer");   // nothing when never written
//     vault.write(std::nullopt, "customer");            // deletes; deleting nothing succeeds
//     vault.reset();                                    // every record and the key
//
// The folder (0700, owned by the real user id) holds:
//     "vault.lock"         empty, 0600: locked (fcntl write lock) for every operation, so processes take turns
//     "key.bin"            the 32 random bytes of the key, 0600
//     "<name>.sealed"      "TVCV1" + 12-byte nonce + ciphertext + 16-byte tag, 0600; the name is authenticated
//     ".tmp-<uuid>"        a file being written, renamed into place or unlinked before the operation ends
// Names match ^[a-z0-9-]{1,64}$, at most 32 records of at most 8 MiB each.
//
// The key lies beside the records on purpose (no keyring): what protects both is the folder's 0700 and the files'
// 0600 modes, which every operation checks and sets again, together with the owner, type and link count of every
// file it opens. The key is written before the first record and never replaced while records exist. Neither the
// key nor a plaintext is kept after an operation, and the vault never logs either.
//
// Files in the folder that are not records are ignored, also stray "*.sealed" files whose base name is not a
// record name: they neither count against the 32 nor stop a write; reset() removes them with the records.
//
// Every operation is synchronous and may be called from any thread; within the process all vaults take one lock.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek {

// The vault's failures; callers map them to their own messages.
class AppCredentialError : public std::exception {
public:
    enum class Code {
        unavailable,  // the folder or a file cannot be had or fails its checks; a write did not complete
        damaged,      // a record or the key is short, altered, of another name, or the key is lost
        invalidName,  // the name is not ^[a-z0-9-]{1,64}$
        capacity,     // a record above 8 MiB, or a new record beside 32 others
    };

    explicit AppCredentialError(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

    friend bool operator==(const AppCredentialError& a, const AppCredentialError& b) noexcept {
        return a.code_ == b.code_;
    }

private:
    Code code_;
};

class AppCredentialVault final {
public:
    static constexpr std::size_t maximumRecords = 32;
    static constexpr std::size_t maximumPlaintext = 8 * 1024 * 1024;
    static constexpr std::string_view magic = "TVCV1";

    // Keeps the folder; touches no file. A folder that is not an absolute path makes every operation unavailable.
    explicit AppCredentialVault(std::filesystem::path directory);

    // The record's plaintext, or nothing when there is no record of that name (also while the key is missing).
    std::optional<Bytes> read(std::string_view name) const;
    // Stores `bytes` under `name`, replacing an earlier record; nothing deletes the record. The first write of
    // bytes creates the folder, the lock file and the key.
    void write(const std::optional<Bytes>& bytes, std::string_view name) const;
    // Deletes every record, every other regular "*.sealed" file and the key; the next write makes a new key.
    void reset() const;

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // True for a record name: ^[a-z0-9-]{1,64}$.
    static bool isRecordName(std::string_view name) noexcept;

private:
    std::filesystem::path directory_;
};

}  // namespace tovek
