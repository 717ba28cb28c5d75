#pragma once

// The local receipts of the diagnostic reports the user sent (DiagnosticReceipt), kept so that the diagnostics
// screen can show recent reports and their fate even when an upload failed or the application stopped half-way.
// One small JSON file ("diagnostic-receipts.json" in the storage directory) holds at most 16 receipts of any
// owners, newest first, in at most 65,536 bytes; there is no cache, every operation reads the file anew.
//
//     auto journal = DiagnosticJournal::at(runtime.executor(), storage / DiagnosticJournal::fileName);
//     co_await journal->save(receipt);
//     std::vector<DiagnosticReceipt> mine = co_await journal->history(accountKey);
//
// A file has one journal in the process (at() hands out the live one), so two saves of one file never overlap;
// the atomic replacement means a reader never sees half a file.
//
// Errors: MacError::invalid("DIAGNOSTIC_HISTORY_SIZE") for a symbolic link, a file that is not regular, one above
// 65,536 bytes or one with more than 16 receipts, and for a receipt too large to be stored at all; the receipt's
// own validation error (GuardError::invalidProfile), json::DecodeError and std::system_error pass unchanged. A
// damaged file blocks every operation; nothing repairs it automatically.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/Diagnostics/DiagnosticReceipt.hpp"
#include "MacSupport/Diagnostics/StoreFile.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class DiagnosticJournal : public rt::Actor, public std::enable_shared_from_this<DiagnosticJournal> {
    // Actor: its state is touched only on its strand.
public:
    static constexpr std::string_view fileName = "diagnostic-receipts.json";
    static constexpr std::size_t maximumReceipts = 16;
    static constexpr std::size_t maximumBytes = 65'536;
    static constexpr std::string_view sizeCode = "DIAGNOSTIC_HISTORY_SIZE";

    // The journal of `file` in this process: the live one when there is one (on the executor it was made on),
    // else a new one on `executor`. Touches nothing on disk.
    static std::shared_ptr<DiagnosticJournal> at(const rt::any_io_executor& executor,
                                                 const std::filesystem::path& file);

    const std::filesystem::path& file() const noexcept { return file_; }

    // The receipts of `owner` (exact text), newest first; receipts with equal creation times keep their file
    // order. A receipt stored as `sending` reads as `unconfirmed`.
    rt::Awaitable<std::vector<DiagnosticReceipt>> history(std::string owner);

    // Stores `receipt` (validated first), replacing any stored receipt with its id; stored `sending` receipts are
    // written back as `unconfirmed`, the new one keeps its state. Keeps the 16 newest by creation time, and then
    // drops the oldest others until the file fits its 65,536 bytes, so a save never writes a file the next read
    // refuses; a receipt that alone does not fit throws "DIAGNOSTIC_HISTORY_SIZE" and nothing is written.
    rt::Awaitable<void> save(DiagnosticReceipt receipt);

    // The receipts of a journal file's content, in file order, each validated, `sending` read as `unconfirmed`.
    // Throws json::DecodeError, "DIAGNOSTIC_HISTORY_SIZE" for more than 16 receipts, the first validation error.
    static std::vector<DiagnosticReceipt> decode(ByteView content);

private:
    friend class storefile::OnePerFile<DiagnosticJournal>;
    DiagnosticJournal(const rt::any_io_executor& executor, std::filesystem::path file)
        : rt::Actor(executor), file_(std::move(file)) {}

    std::vector<DiagnosticReceipt> all() const;
    void store(const DiagnosticReceipt& receipt) const;

    const std::filesystem::path file_;
};

}  // namespace tovek
