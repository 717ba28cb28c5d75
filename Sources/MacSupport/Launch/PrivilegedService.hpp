#pragma once

// Both ends of the privileged launch: the code identity checks that the application makes of the core it ships and
// that the launch broker and the core make of themselves (over CodeIdentity). Every failure is a MacError with the
// code the callers show.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::PrivilegedService {

inline constexpr std::string_view name = "com.tovekvpn.native.core-launch";

// How long the application waits for the broker's reply.
inline constexpr double launchTimeout = 15;

// The broker's registration with the service manager: its socket and service unit, which the package installs in
// /lib/systemd/system (a copied installation puts the bundle's Contents/Library/systemd in /etc/systemd/system,
// which then overrides the package's). The service starts the installed bundle's core
// with "--launch-broker" when the socket is first used (socket activation); it has no [Install] section of its
// own, so registering enables the socket, and "enabled" means the socket is enabled while the service is present
// and not masked.
enum class State { notRegistered, enabled, requiresApproval, missing };

// How long systemctl may take to answer the state of a unit.
inline constexpr std::chrono::seconds stateQueryLimit{10};

// systemd is asked of each unit ("systemctl show -p FragmentPath,UnitFileState"): `missing` when the core of the
// bundle at the install location, or the file systemd loaded either unit from, is absent or not root-controlled
// (layout::isRootControlled: else the root daemon would start a core a user could have written), or systemctl
// cannot tell; `requiresApproval` when either unit is masked (an administrator refused the background component);
// `enabled` when the socket's unit file state is enabled; `notRegistered` otherwise. Never throws; blocks for
// systemctl's answers.
State registrationState();

// The decision of ensureRegistered as a pure function: requiresApproval throws MacError::system
// "HELPER_APPROVAL_REQUIRED", missing "HELPER_MISSING", notRegistered runs `registerService` (its error
// propagates), enabled does nothing.
void prepare(State state, const std::function<void()>& registerService);

// Registers the broker when it is not: after the administrator prompt, "pkexec systemctl enable --now" of the
// socket unit (no shell). The prompt dismissed is MacError::system "ADMIN_CANCELLED", refused or no pkexec
// "ADMIN_AUTHORIZATION_FAILED", a failing systemctl "HELPER_REGISTRATION_<its exit status>". Then the state is
// read again: anything but enabled throws "HELPER_APPROVAL_REQUIRED". The prompt stays as long as the user takes;
// a cancellation ends the wait only once it is answered.
rt::Awaitable<void> ensureRegistered();

// The team of a validly signed executable (or bundle: its main executable) when it satisfies "anchor apple generic"
// and is ten upper-case letters or digits; else absent.
std::optional<std::string> trustedTeam(const std::filesystem::path& path);

// Whether the core at <bundle>.app/Contents/Helpers/TovekCore and its bundle carry the same trusted team: the
// condition for launching through the broker rather than through the administrator prompt.
bool persistentApprovalAvailable(const std::filesystem::path& core);

// The designated requirement of the signed file at `path`; MacError::system "HELPER_SIGNATURE" when it is not validly
// signed.
std::string requirement(const std::filesystem::path& path);

// The cdhash requirement of the running program. MacError::system "HELPER_SELF_CODE" when /proc/self/exe cannot be
// opened, "HELPER_RUNNING_VALIDITY_<status>" when its signature is not valid (the Status number, e.g.
// "HELPER_RUNNING_VALIDITY_-67062" for an unsigned program).
std::string executingRequirement();

// Checks the running program against a requirement text: MacError::system "HELPER_RUNNING_SIGNATURE" when the text
// does not compile, the program cannot be read or is not validly signed, or it does not satisfy it.
void validateExecuting(std::string_view requirement);

// The session socket path rule. MacError::invalid "HELPER_SOCKET" unless the path is at most 104 bytes, in its
// normal form (no trailing slash, no "." or ".." or doubled slash), "/tmp/tvmac-<UUID>/control.sock";
// "HELPER_SOCKET_OWNER" unless the folder (not followed if a link) is a folder owned by `uid` granting nothing to
// group or others, and the socket (not followed) is a socket owned by `uid`.
void validateSocket(std::string_view path, std::uint32_t uid);

// Asks the broker for one core on `socket` (the registration check is launch's, below): first the designated
// requirement of `core` (MacError::system "HELPER_SIGNATURE": it must be signed before the broker is asked), then
// one exchange over the broker transport with a deadline of 15 s. Returns when the broker answers ""; its other answers
// are MacError::system with the answer as code; "HELPER_UNAVAILABLE" when no root broker answers; MacError::timeout;
// rt::CancellationError at once (within 100 ms) when the calling task is cancelled. `broker` is for tests.
rt::Awaitable<void> requestLaunch(std::filesystem::path core, std::string socket, std::uint64_t birth, bool updater,
                                  std::string broker = std::string(layout::brokerSocket));

// The launch request as the core client makes it: ensureRegistered, then requestLaunch to the broker's socket.
rt::Awaitable<void> launch(std::filesystem::path core, std::string socket, std::uint64_t birth, bool updater);

}  // namespace tovek::PrivilegedService
