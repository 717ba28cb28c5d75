#pragma once

// The core program's entry, shared by the shipped TovekCore and the test core: the argument list selects one
// role, matched on the whole list in this order:
//
//     --offline-update-location                      the bundle's install path             anyone
//     --offline-info                                 the version line (Linux TUN, the ABI) anyone
//     --offline-check-update-archive PATH            the archive's structural check        anyone
//     --offline-helper-self-check                    the program's own code identity       anyone
//     (anything else needs the effective user id 0: "Explicit administrator authorization required.\n")
//     --launch-broker                                the launch broker, until idle         root
//     --serve|--update SOCKET UID PID START          one application session               root
//     --watchdog JOURNAL PID START                   guards one serve session's journal    root
//
// Results go to standard output as one line; the few failures write one fixed line to standard error, then one
// saying why where the reason lies on this machine (what was refused and the failure's code; "the core at <path> is
// not signed by the installation's key" in words). A list that matches no role writes one usage line naming the
// modes. Exit statuses: 0 for a clean end, 1 for every failure (a refused administrator check, a failed archive or
// identity check, a broker that cannot start, session checks that fail, a watchdog that leaves the journal
// behind), 64 for a list that matches no role.
//
//     CoreProgram program{.factories = realFactories(), .prepareUpdate = installerPreparer()};
//     return CoreMain::main(std::vector<std::string>(argv + 1, argv + argc), program);
//
// The serve session connects back to the application's socket, checks that the peer is the application process
// the arguments name, starts its watchdog (this very program image, in a session of its own) and answers the
// application's requests through one CoreHost until the session ends; every end stops the host, which gives the
// host network back. The update session takes one install and one commit, then applies the staged update once
// the application has exited. The watchdog restores the session's journal when the serve process is gone
// without having removed it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/IPC/CoreRecords.hpp"
#include "NativeCore/Host/CoreHost.hpp"
#include "NativeCore/Services/CoreServices.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// An update staged and checked for one application user, applied once the application is gone.
class PreparedUpdate {
public:
    virtual ~PreparedUpdate() = default;
    // Waits until the application process (pid and start time) has exited, swaps the installed bundle with the
    // staged one and relaunches the application for its user. Throws on failure.
    virtual rt::Awaitable<void> applyAfterExit(std::int32_t pid, std::uint64_t birth) = 0;
};

// Stages, inspects and checks the archive of an install request for the application user; throws when the
// update cannot be installed.
using UpdatePreparer =
    std::function<std::unique_ptr<PreparedUpdate>(const MacInstallRequest& request, std::uint32_t uid)>;

// What a program puts into the core: the parts of a connection the host builds through, and the update installer.
struct CoreProgram {
    CoreFactories factories;
    UpdatePreparer prepareUpdate;
    // The environment of a serve session's host, made on the session's runtime: the machine's with `factories`
    // when empty. The test core sets it to put its scripted parts on that runtime; the shipped program never does.
    std::function<CoreHostEnvironment(rt::Runtime& runtime)> environment;
};

namespace CoreMain {

inline constexpr int cleanEnd = 0;
inline constexpr int failed = 1;
inline constexpr int noMode = 64;

// The request wait of a session, and the idle poll between requests.
inline constexpr double requestWait = 15;
inline constexpr int idlePollMilliseconds = 1000;
// The open-file limit a serve session raises its soft limit to (never past the hard limit).
inline constexpr unsigned long long openFileTarget = 4096;

// Runs the role the argument list (without argument 0) selects and returns the process's exit status.
int main(const std::vector<std::string>& arguments, const CoreProgram& program);

// Decimal text of the given width, digits only and nothing else (no sign, no space, no overflow).
std::optional<std::uint32_t> parseUInt32(std::string_view text);
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<std::uint64_t> parseUInt64(std::string_view text);

// Starts the watchdog of a serve session: this program's running image (/proc/self/exe, never a path the caller
// gave) with "--watchdog", the journal id, this process's id and start time; in a new session, so signals to the
// serve process's group never reach it; standard streams on /dev/null and no other descriptor inherited. Returns
// the child's pid; throws std::system_error when it cannot be started. Nobody waits for it: it ends by itself.
int startWatchdog(const std::string& journalID);

}  // namespace CoreMain

}  // namespace tovek
