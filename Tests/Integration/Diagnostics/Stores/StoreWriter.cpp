// A process that writes one diagnostics store in rounds until it is killed, for the tests that kill it in the
// middle of a write. Usage: tovek-store-writer journal|history|usage <file> <first round>
// After each round has returned it writes the round's number and a line feed to its standard output.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "MacSupport/Diagnostics/ConnectionHistory.hpp"
#include "MacSupport/Diagnostics/DiagnosticJournal.hpp"
#include "MacSupport/Diagnostics/ProcessUsageStore.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "StoreRounds.hpp"

using namespace tovek;

namespace {

void report(std::int64_t round) {
    std::string line = std::to_string(round) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s journal|history|usage <file> <first round>\n", argv[0]);
        return 2;
    }
    const std::string_view kind = argv[1];
    const std::filesystem::path file = argv[2];
    std::int64_t round = std::stoll(argv[3]);
    rt::Runtime runtime;
    if (kind == "journal") {
        auto journal = DiagnosticJournal::at(runtime.executor(), file);
        for (;; ++round) {
            rt::blockOn(runtime, journal->save(storerounds::receipt(round)));
            report(round);
        }
    }
    if (kind == "history") {
        auto history = ConnectionHistory::at(runtime.executor(), file);
        for (;; ++round) {
            const DiagnosticEvent event = storerounds::historyEvent(round);
            rt::blockOn(runtime, history->add({event}, event.time));
            report(round);
        }
    }
    if (kind == "usage") {
        ProcessUsageStore store(runtime.executor(), file, [] { return Date(storerounds::historyBase); });
        for (;; ++round) {
            rt::blockOn(runtime, store.merge(storerounds::usageSnapshot(round)));
            report(round);
        }
    }
    std::fprintf(stderr, "unknown store %s\n", argv[1]);
    return 2;
}
