// TovekCore: the root core daemon and its offline modes (CoreMain), with the parts of a connection this build
// has. The recovery runtime, the packet engine, the local proxy and the temporary relay are not in this build
// yet: with no runtime factory a start fails with "CORE_START_FAILED_RUNTIME_UNAVAILABLE". Nor is the update
// installer: an update session answers its install with "UPDATE_PREPARATION_FAILED".
#include <cstdio>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallationSettings.hpp"
#include "NativeCore/CoreMain.hpp"

int main(int argc, char** argv) {
    // Both programs read the installation settings before anything else, and refuse to run on a broken file.
    try {
        tovek::InstallationSettings::loadAtStart();
    } catch (const tovek::MacError& e) {
        std::fprintf(stderr, "TovekCore: %s\n", e.traceCode().c_str());
        return tovek::CoreMain::failed;
    }
    tovek::CoreProgram program;
    return tovek::CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
}
