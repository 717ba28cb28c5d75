#include "GuardDomain/Diagnostics/DiagnosticReceipt.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Digest.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Trace/CaseName.hpp"

namespace tovek {

namespace {

bool isLowerHex(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string DiagnosticReceipt::idLine(std::string_view id) { return "diagnosticId=" + std::string(id) + "\n"; }

bool DiagnosticReceipt::isServerIdentifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void DiagnosticReceipt::validated() const {
    // Whole-text checks: a trailing line break is not part of a valid value.
    bool valid = id.size() == 36 && id.compare(0, 4, "TVD-") == 0 && isLowerHex(std::string_view(id).substr(4), 32) &&
                 isLowerHex(owner, 64) && isLowerHex(hash, 64) &&
                 (state != State::received || (serverID && isServerIdentifier(*serverID)));
    if (!valid) throw GuardError::invalidProfile();
}

DiagnosticReceipt DiagnosticReceipt::acknowledged(const std::optional<std::string>& ticketID,
                                                  const std::optional<std::string>& number) const {
    DiagnosticReceipt copy = *this;
    if (ticketID && isServerIdentifier(*ticketID)) {
        copy.state = State::received;
        copy.serverID = ticketID;
    } else {
        copy.state = State::unconfirmed;
        copy.serverID.reset();
    }
    copy.ticketNo = number && isServerIdentifier(*number) ? number : std::nullopt;
    return copy;
}

DiagnosticReceipt DiagnosticReceipt::reconciled(const std::vector<SupportTicket>& tickets) const {
    const std::string prefix = idLine(id);
    for (const auto& ticket : tickets) {
        for (const auto& message : ticket.messages) {
            const auto& content = message.content;
            if (content.compare(0, prefix.size(), prefix) != 0) continue;
            if (UnicodeText::characterCount(content) > DiagnosticReceipt::kMaximumPayloadCharacters) continue;
            if (sha256Hex(content) != hash) continue;
            return acknowledged(ticket.id, ticket.ticketNo);
        }
    }
    DiagnosticReceipt copy = *this;
    copy.state = State::unconfirmed;
    return copy;
}

std::optional<std::string> DiagnosticReceipt::uploadSummary() const {
    if (!uploadResult) return std::nullopt;
    std::string summary =
        "upload " + std::string(caseName(*uploadResult)) + " " + std::to_string(uploadDurationMs.value_or(0)) + "ms";
    if (uploadCause) summary += " " + uploadCause->summary();
    return summary;
}

}  // namespace tovek
