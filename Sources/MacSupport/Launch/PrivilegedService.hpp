#pragma once

// Both ends of the privileged launch: the code identity checks that the
// application makes of the core it ships and that the launch broker and the
// core make of themselves (over CodeIdentity). Every failure is a MacError with
// the code the callers show.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::PrivilegedService {

inline constexpr std::string_view name = "com.tovekvpn.native.core-launch";

// The team of a validly signed executable (or bundle: its main executable) when
// it satisfies "anchor apple generic" and is ten upper-case letters or digits;
// else absent.
std::optional<std::string> trustedTeam(const std::filesystem::path &path);

// Whether the core at <bundle>.app/Contents/Helpers/TovekCore and its bundle
// carry the same trusted team: the condition for launching through the broker
// rather than through the administrator prompt.
bool persistentApprovalAvailable(const std::filesystem::path &core);

// The designated requirement of the signed file at `path`; MacError::system
// "HELPER_SIGNATURE" when it is not validly signed.
std::string requirement(const std::filesystem::path &path);

// The cdhash requirement of the running program. MacError::system
// "HELPER_SELF_CODE" when /proc/self/exe cannot be opened,
// "HELPER_RUNNING_VALIDITY_<status>" when its signature is not valid (the
// Status number, e.g. "HELPER_RUNNING_VALIDITY_-67062" for an unsigned
// program).
std::string executingRequirement();

// Checks the running program against a requirement text: MacError::system
// "HELPER_RUNNING_SIGNATURE" when the text does not compile, the program cannot
// be read or is not validly signed, or it does not satisfy it.
void validateExecuting(std::string_view requirement);

} // namespace tovek::PrivilegedService
