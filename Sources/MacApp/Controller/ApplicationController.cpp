/*
 * Builds the controller's dependencies from the running machine. One io executor serves the
 * client, the path monitors and the release work, and the bundle is worked out once, here.
 */
#include "MacApp/Controller/ApplicationController.hpp"

#include <system_error>

#include "GuardDomain/Build/MacStorage.hpp"
#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "MacSupport/Launch/PrivilegedCoreLauncher.hpp"

namespace tovek {

std::filesystem::path bundleOfProgram(const std::filesystem::path& program) {
    // Normalizing first keeps a "." from counting as a level: "/a/X.app/Contents/./MacOS/P" gives
    // "/a/X.app", not "/a/X.app/Contents".
    return program.lexically_normal().parent_path().parent_path().parent_path();
}

TunnelControllerDependencies applicationControllerDependencies(rt::any_io_executor io) {
    TunnelControllerDependencies dependencies;
    dependencies.makeClient = coreTunnelClients(io, std::make_shared<PrivilegedCoreLauncher>());
    std::error_code error;
    // With the error code a failed read does not throw; the bundle is then empty.
    dependencies.bundle = bundleOfProgram(std::filesystem::read_symlink("/proc/self/exe", error));
    dependencies.storageDirectory = [] { return MacStorage::directory(); };
    dependencies.makePathMonitor = [io]() -> std::shared_ptr<PathMonitor> {
        return std::make_shared<PhysicalPathMonitor>(io);
    };
    dependencies.releaseExecutor = io;
    return dependencies;
}

}  // namespace tovek
