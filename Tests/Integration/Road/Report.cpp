#include "Road/Report.hpp"

#include <sstream>

namespace tovek::road {

namespace {

constexpr const char* green = "\033[32m";
constexpr const char* red = "\033[31m";
constexpr const char* bold = "\033[1m";

std::string indented(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += "      " + line + "\n";
    return out;
}

}  // namespace

Report::Report(std::ostream& out, bool colours) : out_(out), colours_(colours) {}

std::string Report::paint(const char* colour, const std::string& text) const {
    return colours_ ? std::string(colour) + text + "\033[0m" : text;
}

void Report::step(const std::string& name) {
    step_ = name;
    out_ << paint(bold, "step " + name) << std::endl;
}

bool Report::check(const std::string& name, const std::string& failure) {
    if (failure.empty()) {
        ++passedCount_;
        out_ << "  " << name << ": " << paint(green, "ok") << std::endl;
        return true;
    }
    failed_.push_back(step_ + ": " + name);
    const auto firstEnd = failure.find('\n');
    out_ << "  " << name << ": " << paint(red, failure.substr(0, firstEnd)) << "\n";
    if (firstEnd != std::string::npos) out_ << indented(failure.substr(firstEnd + 1));
    out_.flush();
    return false;
}

bool Report::compared(const std::string& name, const std::vector<Difference>& differences) {
    if (differences.empty()) return check(name, "");
    std::string failure = "differs";
    for (const auto& difference : differences)
        failure += "\n" + difference.what + " (- before, + now):\n" + difference.diff;
    return check(name, failure);
}

void Report::note(const std::string& text) { out_ << "  " << text << std::endl; }

bool Report::summary() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    std::ostringstream line;
    line << passedCount_ << " checks passed, " << failed_.size() << " failed";
    line << " (" << seconds << " s)";
    out_ << paint(bold, "summary: ") << paint(failed_.empty() ? green : red, line.str()) << "\n";
    for (const auto& name : failed_)
        out_ << "  failed: " << name << "\n";
    out_.flush();
    return failed_.empty();
}

}  // namespace tovek::road
