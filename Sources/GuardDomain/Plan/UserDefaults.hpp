#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Date.hpp"

namespace tovek {

// One stored setting. Settings written by earlier releases may hold any of
// these kinds under a key, so readers check the kind before they use a value.
using DefaultsValue = std::variant<Bytes, std::string, bool, std::int64_t, double, std::vector<std::string>, Date>;

// The per-user settings the application keeps under "guard-" keys. The
// persistent store is FileDefaults (FileDefaults.hpp); records here only read
// and write single values through this interface. A write may throw when the
// store cannot save it; the value is then not changed.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
};

// Settings held in memory only: for tests and for a session that saves nothing.
class MemoryDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> value(std::string_view key) const override {
        auto found = values_.find(key);
        if (found == values_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    void set(std::string_view key, DefaultsValue value) override {
        ++writes_;
        values_[std::string(key)] = std::move(value);
    }
    void remove(std::string_view key) override {
        ++writes_;
        auto found = values_.find(key);
        if (found != values_.end()) {
            values_.erase(found);
        }
    }
    // How many writes and removals were made, so a caller can tell that nothing was written.
    std::size_t writes() const noexcept { return writes_; }

private:
    std::map<std::string, DefaultsValue, std::less<>> values_;
    std::size_t writes_ = 0;
};

}  // namespace tovek
