#include "GuardDomain/Diagnostics/DiagnosticDraft.hpp"

#include <cctype>
#include <stdexcept>

#include "GuardDomain/Diagnostics/SecretScan.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/Digest.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/InternetDate.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {

namespace {

std::string newReportID() {
    std::string id = "TVD-";
    for (char c : Uuid::random().string()) {
        if (c != '-') id.push_back(asciiLower(c));
    }
    return id;
}

}  // namespace

DiagnosticDraft DiagnosticDraft::capture(std::string_view owner, std::string_view body, Date now) {
    std::size_t characters = UnicodeText::characterCount(body);
    if (characters < kMinimumBodyCharacters || characters > kMaximumBodyCharacters || revealsSecret(body)) {
        throw GuardError::invalidProfile();
    }
    std::string capturedAt;
    try {
        capturedAt = encoding::formatInternetDate(now, true);
    } catch (const std::out_of_range&) {
        throw GuardError::invalidProfile();
    }
    DiagnosticDraft draft;
    draft.receipt.id = newReportID();
    draft.receipt.owner = std::string(owner);
    draft.receipt.created = now;
    draft.receipt.state = DiagnosticReceipt::State::local;
    draft.payload = DiagnosticReceipt::idLine(draft.receipt.id) + "capturedAt=" + capturedAt + "\n" +
                    std::string(UnicodeText::trimmed(body));
    draft.receipt.hash = sha256Hex(draft.payload);
    draft.receipt.validated();
    return draft;
}

std::map<std::string, std::string> DiagnosticDraft::ticketBody() const {
    return {
        {"subject", "Mac 连接诊断"},
        {"content", payload},
        {"category", "CONNECTION"},
        {"priority", "NORMAL"},
    };
}

void DiagnosticDraft::validate() const {
    receipt.validated();
    bool valid = receipt.state == DiagnosticReceipt::State::local &&
                 payload.starts_with(DiagnosticReceipt::idLine(receipt.id)) &&
                 UnicodeText::characterCount(payload) <= DiagnosticReceipt::kMaximumPayloadCharacters &&
                 sha256Hex(payload) == receipt.hash && !revealsSecret(payload);
    if (!valid) throw GuardError::invalidProfile();
}

}  // namespace tovek
