#include "GuardDomain/Diagnostics/MacDiagnosticBody.hpp"

#include <utility>

#include "GuardDomain/Format/UnicodeText.hpp"

namespace tovek {

std::string MacDiagnosticBody::compose(std::string_view attempt, std::string_view previous, std::string_view checklist,
                                       std::string_view runtime, std::string_view history,
                                       std::string_view previousUpload) {
    const std::pair<std::string_view, std::size_t> sections[] = {
        {attempt, kAttemptBudget},     {previous, kPreviousBudget}, {previousUpload, kPreviousUploadBudget},
        {checklist, kChecklistBudget}, {runtime, kRuntimeBudget},   {history, kHistoryBudget},
    };
    std::string body;
    std::size_t bodySize = 0;
    for (const auto& [text, budget] : sections) {
        std::size_t sectionSize = 0;
        for (auto line : UnicodeText::nonEmptyLines(text)) {
            std::size_t size = line.size() + 1;
            if (sectionSize + size > budget || bodySize + size > kBodyBudget) break;
            sectionSize += size;
            bodySize += size;
            if (!body.empty()) body.push_back('\n');
            body.append(line);
        }
    }
    return body;
}

}  // namespace tovek
