// libFuzzer target for the files of the diagnostics stores, which anything with the user's rights may have
// written: the receipt journal (selector bit 0 clear) and the connection history (set).
//
// Input: one selector byte, then the file. Invariants: decoding either gives a record within the store's caps or
// throws one of the store's errors; what decodes encodes to text that decodes to an equal record, and that text
// encodes again unchanged (so a save of what was read writes what the next read accepts).

#include <cstddef>
#include <cstdint>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "MacSupport/Diagnostics/ConnectionHistory.hpp"
#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Packets/FuzzCheck.hpp"
#include "Platform/Json/Json.hpp"

namespace {

using namespace tovek;

void journal(ByteView file) {
    std::vector<DiagnosticReceipt> receipts;
    try {
        receipts = DiagnosticJournal::decode(file);
    } catch (const json::DecodeError&) {
        return;
    } catch (const GuardError& e) {
        FUZZ_CHECK(e.is(GuardError::Kind::invalidProfile));
        return;
    } catch (const MacError& e) {
        FUZZ_CHECK(e == MacError::invalid(std::string(DiagnosticJournal::sizeCode)));
        return;
    }
    FUZZ_CHECK(receipts.size() <= DiagnosticJournal::maximumReceipts);
    for (const DiagnosticReceipt& receipt : receipts) {
        FUZZ_CHECK(receipt.state != DiagnosticReceipt::State::sending);
    }
    const std::string text = json::encode(receipts);
    FUZZ_CHECK(DiagnosticJournal::decode(asBytes(text)) == receipts);
}

void history(ByteView file) {
    ConnectionRecord record;
    try {
        record = ConnectionHistory::decode(file);
    } catch (const json::DecodeError&) {
        return;
    } catch (const MacError& e) {
        FUZZ_CHECK(e == MacError::invalid(std::string(ConnectionHistory::sizeCode)));
        return;
    }
    FUZZ_CHECK(record.events.size() <= ConnectionHistory::maximumEvents);
    FUZZ_CHECK(record.incident.size() <= ConnectionHistory::maximumIncident);
    const std::string text = json::encode(record);
    const ConnectionRecord again = ConnectionHistory::decode(asBytes(text));
    FUZZ_CHECK(again == record);
    FUZZ_CHECK(json::encode(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView file(data + 1, size - 1);
    if (data[0] & 1) {
        history(file);
    } else {
        journal(file);
    }
    return 0;
}
