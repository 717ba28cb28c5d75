#pragma once

// The road's output: one line per step and per check, "ok" or what differs (with the diff of a comparison
// indented below it), then a summary naming each failed check. Colours only on a terminal and never with --ci.
//
//     Report report(std::cout, colours);
//     report.step("3 VLESS over TLS");
//     report.check("connected", failure);      // failure empty: "ok"
//     return report.summary() ? 0 : 1;

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "Road/Snapshot.hpp"

namespace tovek::road {

class Report {
public:
    Report(std::ostream& out, bool colours);

    void step(const std::string& name);
    // A passed check when `failure` is empty; else a failed one, with `failure` (which may span lines) below.
    bool check(const std::string& name, const std::string& failure);
    // A comparison: "ok", or each differing kind with its diff.
    bool compared(const std::string& name, const std::vector<Difference>& differences);
    void note(const std::string& text);

    bool passed() const { return failed_.empty(); }
    // The summary line and the failed checks; whether every check passed.
    bool summary();

private:
    std::string paint(const char* colour, const std::string& text) const;

    std::ostream& out_;
    bool colours_;
    std::string step_;
    int passedCount_ = 0;
    std::vector<std::string> failed_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace tovek::road
