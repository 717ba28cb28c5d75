#pragma once

// What the JSON stores of the diagnostics (the receipt journal, the connection history) share: how their files
// are read and written, and the rule that a file has one store object in the process.
//
// Files live in directories of mode 0700, are replaced atomically and end at mode 0600. A read refuses what is
// not a plain regular file within the store's limit with the store's own size code (a symbolic link whatever it
// points to, a FIFO or directory, a file past the limit or one that grows past it while read); a missing file is
// the store's empty case; every other failure passes as the platform's std::system_error.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::storefile {

inline constexpr mode_t directoryMode = 0700;
inline constexpr mode_t fileMode = 0600;

// Creates `directory` and any missing parents with mode 0700; directories that exist are left as they are.
// Throws std::system_error.
void makeDirectories(const std::filesystem::path& directory);

// The content of `file`, or nothing when nothing exists at its path. MacError::invalid(sizeCode) for a symbolic
// link, a file that is not regular, or one above `limit` bytes.
std::optional<Bytes> read(const std::filesystem::path& file, std::size_t limit, std::string_view sizeCode);

// Writes `bytes` atomically to `file` (mode 0600 from the start), then sets the mode 0600 on the path. The
// directory must exist. Throws std::system_error; after a failure of the final chmod the new content is in place.
void replace(const std::filesystem::path& file, ByteView bytes);

// The key under which a store file is known in the process: the absolute, lexically normal path. It touches
// nothing on disk, so two spellings of one path through a symbolic link stay two keys.
std::filesystem::path key(const std::filesystem::path& file);

// One live store object per file: the first caller makes it on its executor, later callers get the same object
// for as long as anyone holds it, so every operation on a file runs on one actor's strand, one at a time.
template <class Store>
class OnePerFile {
    // Locked: every member under lock_; each store it hands out is an actor.
public:
    std::shared_ptr<Store> get(const rt::any_io_executor& executor, const std::filesystem::path& file) {
        std::filesystem::path normal = key(file);
        std::lock_guard guard(lock_);
        for (auto it = live_.begin(); it != live_.end();) {
            it = it->second.expired() ? live_.erase(it) : std::next(it);
        }
        if (auto found = live_.find(normal); found != live_.end()) {
            if (std::shared_ptr<Store> store = found->second.lock()) return store;
        }
        std::shared_ptr<Store> store(new Store(executor, normal));
        live_[normal] = store;
        return store;
    }

private:
    std::mutex lock_;
    std::map<std::filesystem::path, std::weak_ptr<Store>> live_;
};

}  // namespace tovek::storefile
