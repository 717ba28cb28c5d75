#include "GuardDomain/Plan/FileDefaults.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <boost/json/object.hpp>

#include "GuardDomain/Build/MacStorage.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

boost::json::value tagged(std::string_view tag, boost::json::value payload) {
    boost::json::object entry;
    entry.emplace(tag, std::move(payload));
    return entry;
}

boost::json::value encodeEntry(const DefaultsValue& value) {
    struct Encode {
        boost::json::value operator()(const Bytes& bytes) const {
            return tagged("data", json::toValue(encoding::base64Encode(bytes)));
        }
        boost::json::value operator()(const std::string& text) const { return tagged("string", json::toValue(text)); }
        boost::json::value operator()(bool flag) const { return tagged("bool", flag); }
        boost::json::value operator()(std::int64_t number) const { return tagged("int", number); }
        boost::json::value operator()(double number) const {
            if (!std::isfinite(number)) {
                throw std::system_error(EINVAL, std::generic_category(), "a setting that is not a finite number");
            }
            return tagged("double", number);
        }
        boost::json::value operator()(const std::vector<std::string>& list) const {
            return tagged("strings", json::toValue(list));
        }
        boost::json::value operator()(Date date) const { return tagged("date", date.secondsSinceReferenceDate()); }
    };
    return std::visit(Encode{}, value);
}

// The payload of a known kind, built in place (GCC 12 under the sanitizers sees a variant moved into the optional
// as read uninitialised).
template <class T>
std::optional<DefaultsValue> kind(const boost::json::value& payload) {
    return std::optional<DefaultsValue>(std::in_place, std::in_place_type<T>, json::fromValue<T>(payload));
}

// The value of an entry of a kind this build reads; nothing for any other entry.
std::optional<DefaultsValue> decodeEntry(const boost::json::value& entry) {
    const auto* object = entry.if_object();
    if (object == nullptr || object->size() != 1) {
        return std::nullopt;
    }
    const auto& [tag, payload] = *object->begin();
    try {
        if (tag == "data") {
            if (!payload.is_string()) return std::nullopt;
            auto bytes = encoding::base64Decode(std::string_view(payload.get_string()));
            if (!bytes) return std::nullopt;
            return std::optional<DefaultsValue>(std::in_place, std::in_place_type<Bytes>, std::move(*bytes));
        }
        if (tag == "string") return kind<std::string>(payload);
        if (tag == "bool") return kind<bool>(payload);
        if (tag == "int") return kind<std::int64_t>(payload);
        if (tag == "double") return kind<double>(payload);
        if (tag == "strings") return kind<std::vector<std::string>>(payload);
        if (tag == "date") return kind<Date>(payload);
    } catch (const json::DecodeError&) {
    }
    return std::nullopt;
}

}  // namespace

FileDefaults::FileDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::optional<std::filesystem::path> FileDefaults::defaultLocation() {
    std::filesystem::path base;
    const char* configured = std::getenv("XDG_CONFIG_HOME");
    if (configured != nullptr && configured[0] == '/') {
        base = configured;
    } else if (auto home = MacStorage::userHome()) {
        base = *home / ".config";
    } else {
        return std::nullopt;
    }
    return base / "TovekNativeMac" / "defaults.json";
}

FileDefaults& FileDefaults::standard() {
    static FileDefaults store(defaultLocation());
    return store;
}

void FileDefaults::loadLocked() const {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    if (!file_) {
        return;
    }
    try {
        auto bytes = files::readRegularFile(*file_, fileLimit);
        auto parsed = json::parse(toString(bytes));
        const auto* object = parsed.if_object();
        if (object == nullptr) {
            keepAside_ = true;
            return;
        }
        for (const auto& [key, entry] : *object) {
            entries_.emplace(std::string(key), entry);
        }
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            keepAside_ = true;
        }
    } catch (const json::DecodeError&) {
        keepAside_ = true;
    }
}

void FileDefaults::saveLocked(const Entries& entries) {
    if (!file_) {
        return;
    }
    boost::json::object object;
    for (const auto& [key, entry] : entries) {
        object.emplace(key, entry);
    }
    auto text = json::serialize(object);
    if (text.size() > fileLimit) {
        throw std::system_error(EFBIG, std::generic_category(), "the settings would pass 1 MiB");
    }
    MacStorage::createFolders(file_->parent_path());
    if (keepAside_) {
        auto aside = *file_;
        aside += ".bad";
        std::error_code ignored;
        std::filesystem::rename(*file_, aside, ignored);
        keepAside_ = false;
    }
    files::writeFileAtomically(*file_, asBytes(text), 0600);
}

std::optional<DefaultsValue> FileDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return decodeEntry(found->second);
}

void FileDefaults::set(std::string_view key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto next = entries_;
    next.insert_or_assign(std::string(key), encodeEntry(value));
    saveLocked(next);
    entries_ = std::move(next);
}

void FileDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (entries_.find(key) == entries_.end()) {
        return;
    }
    auto next = entries_;
    next.erase(next.find(key));
    saveLocked(next);
    entries_ = std::move(next);
}

}  // namespace tovek
