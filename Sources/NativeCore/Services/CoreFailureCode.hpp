#pragma once

#include <exception>
#include <string>

namespace tovek {

// The one upper-case code under which any error leaves the core: in failure replies, the start failure text
// and the recovery runtime's failure fields. A carried code (MacError invalid and system, GuardError server)
// must match ^[A-Z0-9_]{1,96}$, else "OPERATION_FAILED"; a cancellation is "CANCELLED"; every other error is
// "OSCODE_" and its bridged number (a POSIX error its Darwin errno, a URL error its code, a plain case of
// MacError or GuardError its position), never checked against the pattern. Never fails, never empty.
std::string coreFailureCode(const std::exception_ptr& error) noexcept;
std::string coreFailureCode(const std::exception& error) noexcept;

}  // namespace tovek
