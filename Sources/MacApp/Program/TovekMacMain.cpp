// TovekMac: the GUI application. The screens are not built yet; the offline
// options that are not known end with status 64 as they always will.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include <QtCore/QtGlobal>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Settings/InstallationSettings.hpp"

int main(int argc, char** argv) {
    // A write to a peer that has gone fails with EPIPE instead of ending the application.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything else too: no other process of the user may attach to the application (ptrace) or read its memory,
    // since the launch broker gives a root core to this program as the user's own.
    ::prctl(PR_SET_DUMPABLE, 0);
    if (argc > 1 && std::string_view(argv[1]).starts_with("--offline-")) {
        return 64;
    }
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    try {
        tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekMac: %s\n", e.traceCode().c_str());
        return 78;
    }
    std::fprintf(stderr, "TovekMac %s: the application screens are not built yet\n", QT_VERSION_STR);
    return 1;
}
