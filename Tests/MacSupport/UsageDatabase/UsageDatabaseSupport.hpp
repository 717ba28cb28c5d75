#pragma once

// Fixtures of the usage database's tests and benchmark: snapshots of many rows, and a second SQLite connection
// that looks at the file from outside the store.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "GuardDomain/Usage/ProcessUsage.hpp"

namespace tovek::fixtures {

// An owner key of 64 hexadecimal digits for `n`.
inline std::string ownerKey(std::uint64_t n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
    return text;
}

// `rows` rows of distinct owners from `firstOwner` on, all in `bucket`, counters `count`, names of `nameLength`
// ASCII characters.
inline ProcessUsageSnapshot wideSnapshot(const Uuid& session, std::int64_t bucket, std::size_t rows,
                                         std::uint64_t firstOwner, std::int64_t count, std::size_t nameLength = 24) {
    ProcessUsageSnapshot snapshot{Uuid::random(), session, {}};
    snapshot.totals.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        std::string name = "program-" + std::to_string(firstOwner + i);
        name.resize(nameLength, 'n');
        snapshot.totals.push_back({ownerKey(firstOwner + i), name, count, count, bucket});
    }
    return snapshot;
}

// A plain connection to the database file, for looking at it from outside the store.
class Peek {
public:
    explicit Peek(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(database_);
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(database_, 2000);
    }
    ~Peek() { sqlite3_close_v2(database_); }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;

    sqlite3* get() const noexcept { return database_; }

    // The first column of the first row as text ("" for none or NULL).
    std::string text(const std::string& sql) const {
        std::string result;
        first(sql, [&](sqlite3_stmt* row) {
            if (sqlite3_column_text(row, 0) != nullptr)
                result = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        });
        return result;
    }
    // The first column of the first row as a number (0 for none or NULL).
    std::int64_t number(const std::string& sql) const {
        std::int64_t result = 0;
        first(sql, [&](sqlite3_stmt* row) { result = sqlite3_column_int64(row, 0); });
        return result;
    }
    void run(const std::string& sql) const {
        char* message = nullptr;
        if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string reason = message ? message : "";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + reason);
        }
    }
    // Bytes of the pages in use: (page count − free pages) × page size.
    std::int64_t usedBytes() const {
        return (number("PRAGMA page_count") - number("PRAGMA freelist_count")) * number("PRAGMA page_size");
    }

private:
    template <class Read>
    void first(const std::string& sql, Read read) const {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw std::runtime_error("cannot prepare " + sql + ": " + sqlite3_errmsg(database_));
        }
        if (sqlite3_step(statement) == SQLITE_ROW) read(statement);
        sqlite3_finalize(statement);
    }

    sqlite3* database_ = nullptr;
};

}  // namespace tovek::fixtures
