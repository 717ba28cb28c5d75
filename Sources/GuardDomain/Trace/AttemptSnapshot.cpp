#include "GuardDomain/Trace/AttemptSnapshot.hpp"

#include "GuardDomain/Trace/CaseName.hpp"

namespace tovek {

namespace {

void appendEvent(std::string& text, const AttemptEvent& event, std::int64_t beganMs, std::string_view prefix) {
    const std::int64_t offset = event.atMs - beganMs;
    text.append("\n").append(prefix).append(offset < 0 ? "" : "+").append(std::to_string(offset)).append("ms ");
    text.append(caseName(event.layer)).append(" ").append(caseName(event.step)).append(" ");
    text.append(caseName(event.outcome)).append(" ").append(std::to_string(event.durationMs)).append("ms");
    if (event.cause) text.append(" ").append(event.cause->summary());
}

}  // namespace

std::string AttemptSnapshot::report() const {
    std::string text = "attempt " + id.string() + " mode=" + (mode ? std::string(caseName(*mode)) : "none");
    if (first) appendEvent(text, *first, beganMs, "");
    for (const auto& event : recent)
        appendEvent(text, event, beganMs, "");
    for (const auto& event : followup)
        appendEvent(text, event, beganMs, "followup ");
    return text;
}

}  // namespace tovek
