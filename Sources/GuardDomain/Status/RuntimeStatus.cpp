#include "GuardDomain/Status/RuntimeStatus.hpp"

#include <cmath>

#include "GuardDomain/Build/MacBuild.hpp"
#include "GuardDomain/Trace/CaseName.hpp"
#include "Platform/Encoding/InternetDate.hpp"

namespace tovek {

namespace {

void keepNewest(std::vector<DiagnosticEvent>& events) {
    if (events.size() > RuntimeStatus::eventLimit) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(RuntimeStatus::eventLimit));
    }
}

std::string dateText(const std::optional<Date>& date) {
    if (!date) return "none";
    try {
        return encoding::formatInternetDate(*date, false);
    } catch (const std::exception&) {
        return "invalid";  // a date outside the years 0000–9999 or not finite
    }
}

// A text value as one token: the report is line- and key=value-structured and passes a filter that refuses
// things like "token=" or "://", so separators, blanks and control characters in a value (a line id comes
// from the catalogue) become "_".
std::string token(const std::optional<std::string>& text) {
    if (!text) return "none";
    if (text->empty()) return "\"\"";
    std::string out;
    for (char c : *text) {
        const auto u = static_cast<unsigned char>(c);
        const bool separator = u <= 0x20 || u == 0x7f || c == '=' || c == ':' || c == '/' || c == '\\';
        out += separator ? '_' : c;
    }
    return out;
}

template <class T>
std::string number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "none";
}

std::string flag(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "none"; }

std::string milliseconds(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value) || std::fabs(*value) > 9.0e15) return "none";
    return std::to_string(std::llround(*value));
}

}  // namespace

RuntimeStatus::RuntimeStatus(RuntimePhase phase, std::optional<std::string> activeID, std::optional<double> latencyMs,
                             std::vector<DiagnosticEvent> events)
    : phase(phase), activeID(std::move(activeID)), latencyMs(latencyMs), events(std::move(events)) {
    keepNewest(this->events);
}

void RuntimeStatus::record(GuardEvent code) { record(code, Date::now()); }

void RuntimeStatus::record(GuardEvent code, Date time) {
    events.push_back({time, code});
    keepNewest(events);
}

std::string RuntimeStatus::report() const {
    std::string text;
    auto line = [&](std::string_view key, const std::string& value) {
        text.append(key).append("=").append(value).append("\n");
    };
    line("build", std::string(MacBuild::version) + "(" + std::to_string(MacBuild::code) + ")");
    line("phase", std::string(caseName(phase)));
    line("activeID", token(activeID));
    line("latencyMs", milliseconds(latencyMs));
    line("lastHealthCheck", dateText(lastHealthCheck));
    line("recoveryAttempts", number(recoveryAttempts));
    line("lastRecoveryAttempt", dateText(lastRecoveryAttempt));
    line("requiresManualResume", flag(requiresManualResume));
    line("tunEnabled", flag(tunEnabled));
    line("systemProxyPort", number(systemProxyPort));
    line("routeMode", token(routeMode));
    line("startupFailure", token(startupFailure));
    line("lastFailure", token(lastFailure));
    for (const auto& event : events) {
        text.append("event=").append(dateText(event.time)).append(" ").append(caseName(event.code)).append("\n");
    }
    text.pop_back();  // no line feed after the last line
    return text;
}

}  // namespace tovek
