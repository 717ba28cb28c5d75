// TovekCore: the root core daemon. Today it knows its version mode only; the
// broker, serve, update and watchdog modes arrive with the core host.
#include <cstdio>
#include <string_view>
#include <vector>

#include "GuardDomain/Build/MacBuild.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallationSettings.hpp"

namespace {

void printUsage() {
    std::fputs(
        "usage: TovekCore --offline-info\n"
        "  --offline-info   print the version line and exit\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    try {
        tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        return 78;
    }
    if (args.size() == 1 && args[0] == "--offline-info") {
        std::printf("TovekCore %.*s; standalone Darwin utun; offline-info performs no network mutation\n",
                    static_cast<int>(tovek::MacBuild::version.size()), tovek::MacBuild::version.data());
        return 0;
    }
    printUsage();
    return 2;
}
