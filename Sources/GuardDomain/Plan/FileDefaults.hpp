#pragma once

// The settings store of the application: UserDefaults over one JSON file,
// "$XDG_CONFIG_HOME/TovekNativeMac/defaults.json" (without the variable, the
// user-database home + ".config"), folder 0700 and file 0600, at most 1 MiB.
//
//     FileDefaults& defaults = FileDefaults::standard();   // one per process
//     defaults.set("guard-geo", toBytes(receipt));         // saved before set() returns
//     auto stored = defaults.value("guard-geo");
//
// The file is an object of entries, each tagged with its kind:
//     {"guard-geo":{"data":"eyJpZCI6..."},"guard-update-snoozed-until":{"date":788918400.5},
//      "guard-flag":{"bool":true},"guard-count":{"int":3},"guard-ratio":{"double":0.5},
//      "guard-name":{"string":"a"},"guard-hosts":{"strings":["a","b"]}}
// ("data" is standard Base64; "date" seconds since 2001-01-01 UTC, as every Date in JSON.)
//
// Nothing is lost: an entry of a kind this build does not know (or of a known kind in another shape) reads as
// absent and is written back unchanged; a file that cannot be read or does not parse is kept beside it as
// "defaults.json.bad" before the first write replaces it. Each write saves the whole file atomically with the
// shared file helper; a failed write throws and leaves the value as it was. Thread-safe.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "GuardDomain/Plan/UserDefaults.hpp"

namespace tovek {

class FileDefaults final : public UserDefaults {
    // Locked: every member but the file's path under mutex_.
public:
    static constexpr std::size_t fileLimit = 1024 * 1024;

    // A store over `file`, read on first use. With nothing, values live in memory only (no home to save into).
    explicit FileDefaults(std::optional<std::filesystem::path> file);

    // The process's store at defaultLocation().
    static FileDefaults& standard();
    // "$XDG_CONFIG_HOME/TovekNativeMac/defaults.json" when the variable holds an absolute path, else the
    // user-database home + "/.config/TovekNativeMac/defaults.json"; nothing without a home.
    static std::optional<std::filesystem::path> defaultLocation();

    std::optional<DefaultsValue> value(std::string_view key) const override;
    // Both throw std::system_error when the file cannot be written (EFBIG: it would pass 1 MiB).
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

    const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

private:
    using Entries = std::map<std::string, boost::json::value, std::less<>>;

    void loadLocked() const;
    void saveLocked(const Entries& entries);

    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    // The file could not be read or parsed: it is moved aside before the first write.
    mutable bool keepAside_ = false;
    // Entries as stored, so that unknown kinds go back as they came.
    mutable Entries entries_;
};

}  // namespace tovek
