/*
 * Sorts the command line into one action and carries out the offline ones, writing to the streams
 * it is handed and returning the exit status. actionFor only classifies; runOffline acts on the
 * result and hands the vault test to credentialProbe.
 */
#include "MacApp/Launcher/Launcher.hpp"

#include <cstdlib>
#include <ostream>
#include <system_error>

#include "GuardDomain/Vault/AppCredentialVault.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek::launcher {

// The order of the tests decides. "--offline-update-location" with a second argument "x" fails the
// size test, is not the probe, and then matches the prefix, so it is refused. The probe is looked
// for in the whole list first, so it wins even after an unknown offline argument.
Action actionFor(std::span<const std::string_view> arguments) noexcept {
    if (arguments.size() == 1 && arguments.front() == updateLocationArgument) {
        return Action::updateLocation;
    }
    for (std::string_view argument : arguments) {
        if (argument == credentialProbeArgument) {
            return Action::credentialProbe;
        }
    }
    for (std::string_view argument : arguments) {
        if (argument.starts_with(offlinePrefix)) {
            return Action::refuse;
        }
    }
    return Action::startApplication;
}

std::filesystem::path userTemporaryDirectory() {
    if (const char* value = std::getenv("TMPDIR"); value != nullptr) {
        std::filesystem::path path(value);
        // An empty or relative TMPDIR fails this test and falls through to /tmp.
        if (path.is_absolute()) {
            return path;
        }
    }
    return "/tmp";
}

int credentialProbe(const std::filesystem::path& temporary, std::ostream& out, std::ostream& err) {
    const std::filesystem::path directory = temporary / (std::string(probeDirectoryPrefix) + Uuid::random().string());
    const Bytes fixtureA = toBytes("tovek-probe-fixture-one");  // 23 bytes
    const Bytes fixtureB = toBytes("two");
    try {
        AppCredentialVault first(directory);
        first.write(fixtureA, "fixture");
        if (first.read("fixture") != fixtureA) {
            return 1;
        }
        first.write(fixtureB, "fixture");
        if (first.read("fixture") != fixtureB) {
            return 1;
        }
        // Writing nullopt deletes the record, after which a read has to give no value.
        first.write(std::nullopt, "fixture");
        if (first.read("fixture").has_value()) {
            return 1;
        }
        // The writing vault is a temporary, gone at the end of this statement, so the next one has
        // to find the record through the directory.
        AppCredentialVault(directory).write(fixtureA, "persisted");
        if (AppCredentialVault(directory).read("persisted") != fixtureA) {
            return 1;
        }
    } catch (...) {
        err << probeFailed << std::flush;
        return 1;
    }
    out << probePassed << '\n' << std::flush;
    // With an error_code a failed removal is not thrown, and the passed probe still returns 0.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return 0;
}

int runOffline(Action action, std::ostream& out, std::ostream& err) {
    switch (action) {
        case Action::updateLocation:
            // Fixed, not looked up: where an installation is, whether or not one is there.
            out << layout::applicationBundle << '\n' << std::flush;
            return 0;
        case Action::credentialProbe:
            return credentialProbe(userTemporaryDirectory(), out, err);
        case Action::refuse:
        case Action::startApplication:
            break;
    }
    err << refusal << std::flush;
    return refusedStatus;
}

}  // namespace tovek::launcher
