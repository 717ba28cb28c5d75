#pragma once

// The approval of the launch broker that an administrator withheld: with no system settings page to send the user
// to, the approval is the same administrator prompt as the registration, limited to the broker's own units.
//
//     co_await PrivilegedService::openSystemSettingsLoginItems();  // unmask both units, then ensureRegistered()

#include "MacSupport/Launch/PrivilegedService.hpp"

namespace tovek::PrivilegedService {

// "pkexec systemctl unmask" of the socket and service units (a fixed argument vector, no shell), then
// ensureRegistered(), which enables the socket behind its own prompt when it is not enabled yet. The errors are
// ensureRegistered's: "ADMIN_CANCELLED" for a dismissed prompt, "ADMIN_AUTHORIZATION_FAILED" when refused or without
// pkexec, "HELPER_REGISTRATION_<status>" when systemctl fails, "HELPER_APPROVAL_REQUIRED" when the units are
// still not in effect afterwards. The prompt stays as long as the user takes.
rt::Awaitable<void> openSystemSettingsLoginItems();

}  // namespace tovek::PrivilegedService
