#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"

#include <algorithm>

#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

storefile::OnePerFile<DiagnosticJournal>& journals() {
    static storefile::OnePerFile<DiagnosticJournal> live;
    return live;
}

// Newest first; equal creation times keep their order.
void sortNewestFirst(std::vector<DiagnosticReceipt>& receipts) {
    std::stable_sort(receipts.begin(), receipts.end(),
                     [](const DiagnosticReceipt& a, const DiagnosticReceipt& b) { return a.created > b.created; });
}

}  // namespace

std::shared_ptr<DiagnosticJournal> DiagnosticJournal::at(const rt::any_io_executor& executor,
                                                         const std::filesystem::path& file) {
    return journals().get(executor, file);
}

std::vector<DiagnosticReceipt> DiagnosticJournal::decode(ByteView content) {
    auto receipts = json::decode<std::vector<DiagnosticReceipt>>(toString(content));
    if (receipts.size() > maximumReceipts) throw MacError::invalid(std::string(sizeCode));
    for (DiagnosticReceipt& receipt : receipts) {
        receipt.validated();
        // A report that was being sent when the application stopped may or may not have reached the service.
        if (receipt.state == DiagnosticReceipt::State::sending) receipt.state = DiagnosticReceipt::State::unconfirmed;
    }
    return receipts;
}

std::vector<DiagnosticReceipt> DiagnosticJournal::all() const {
    std::optional<Bytes> content = storefile::read(file_, maximumBytes, sizeCode);
    if (!content) return {};
    return decode(*content);
}

rt::Awaitable<std::vector<DiagnosticReceipt>> DiagnosticJournal::history(std::string owner) {
    auto self = shared_from_this();
    auto body = [self, owner = std::move(owner)]() -> rt::Awaitable<std::vector<DiagnosticReceipt>> {
        std::vector<DiagnosticReceipt> mine;
        for (DiagnosticReceipt& receipt : self->all()) {
            if (receipt.owner == owner) mine.push_back(std::move(receipt));
        }
        sortNewestFirst(mine);
        co_return mine;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> DiagnosticJournal::save(DiagnosticReceipt receipt) {
    auto self = shared_from_this();
    auto body = [self, receipt = std::move(receipt)]() -> rt::Awaitable<void> {
        self->store(receipt);
        co_return;
    };
    co_await onActor(std::move(body));
}

void DiagnosticJournal::store(const DiagnosticReceipt& receipt) const {
    receipt.validated();
    std::vector<DiagnosticReceipt> receipts = all();
    std::erase_if(receipts, [&](const DiagnosticReceipt& stored) { return stored.id == receipt.id; });
    receipts.push_back(receipt);
    sortNewestFirst(receipts);
    if (receipts.size() > maximumReceipts) receipts.resize(maximumReceipts);

    // Nothing bounds a receipt's ticket number or cause, so sixteen long ones could outgrow the limit the read
    // enforces, and every later read and save would fail for good. The oldest others make room instead.
    std::string text = json::encode(receipts);
    while (text.size() > maximumBytes) {
        auto oldest = std::find_if(receipts.rbegin(), receipts.rend(),
                                   [&](const DiagnosticReceipt& stored) { return stored.id != receipt.id; });
        if (oldest == receipts.rend()) throw MacError::invalid(std::string(sizeCode));
        receipts.erase(std::next(oldest).base());
        text = json::encode(receipts);
    }

    storefile::makeDirectories(file_.parent_path());
    storefile::replace(file_, asBytes(text));
}

}  // namespace tovek
