#include "GuardDomain/Orders/TemporaryOrderJournal.hpp"

#include <map>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Digest.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

using Entries = std::map<std::string, std::string>;

Entries load(const TemporaryOrderJournal::Read& read) {
    auto bytes = read();
    if (!bytes) return {};
    return json::decode<Entries>(toString(*bytes));
}

void store(const TemporaryOrderJournal::Write& write, const Entries& entries) {
    if (entries.empty()) {
        write(std::nullopt);
    } else {
        write(toBytes(json::encode(entries)));
    }
}

std::string accountKey(std::string_view account) {
    // Addresses are compared without letter case; the service writes them in ASCII.
    std::string normal = asciiLowercased(UnicodeText::trimmed(account));
    if (normal.empty()) throw GuardError::sessionExpired();
    return sha256Hex(normal);
}

}  // namespace

TemporaryOrderJournal::TemporaryOrderJournal(Read read, Write write)
    : read_(std::move(read)), write_(std::move(write)) {}

TemporaryOrderJournal::Token TemporaryOrderJournal::reserve(std::string_view account, std::string_view intent) {
    std::string key = accountKey(account) + "." + std::string(intent);
    std::lock_guard lock(mutex_);
    Entries entries = load(read_);
    if (auto it = entries.find(key); it != entries.end()) return {key, it->second};
    std::string token = Uuid::random().string();
    entries.emplace(key, token);
    store(write_, entries);
    return {std::move(key), std::move(token)};
}

void TemporaryOrderJournal::acknowledge(const Token& token) {
    std::lock_guard lock(mutex_);
    Entries entries = load(read_);
    auto it = entries.find(token.intent);
    if (it == entries.end() || it->second != token.value) return;
    entries.erase(it);
    store(write_, entries);
}

}  // namespace tovek
