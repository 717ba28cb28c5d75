#pragma once

// The administrator-authorised launch: the core started as root after the system's administrator prompt, through
// pkexec (polkit's dialog), with the core's argument vector and no shell. pkexec becomes the program once the user
// has authorised it, so the launch watches its child: while the child is still pkexec the prompt is open; once
// its command name is the core's, the core runs as root. The core is then this program's child and is reaped when
// it ends.
//
//     co_await NativeAdministratorAuthorization::launch(core, launch.arguments());
//
// Stages, as the trace records a failure:
//     1  authorizationCreate  starting pkexec (missing or not executable)
//     2  authorizationRights  the prompt: pkexec ends instead of becoming the core
//     3  authorizedExec       the core runs
// pkexec's exit status 126 (the dialog dismissed) is the status -60006, "ADMIN_CANCELLED"; any other end of pkexec
// is -60005 and a failure to start it -60008, both "ADMIN_AUTHORIZATION_FAILED". No time-out: the prompt stays
// as long as the user takes, and cancelling the caller does not close it; it only turns the result into the
// cancellation error once it is answered, even when the core was started.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/Install/InstallLayout.hpp"
#include "Platform/Process/ChildProcess.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct NativeAdministratorAuthorization {
    NativeAdministratorAuthorization() = delete;

    static constexpr std::int32_t cancelledStatus = -60006;
    static constexpr std::int32_t deniedStatus = -60005;
    static constexpr std::int32_t internalStatus = -60008;

    struct Attempt {
        std::int32_t status = 0;  // 0 once the core runs
        std::int32_t stage = 1;
        std::shared_ptr<platform::ChildProcess> child;  // the core after success, else reaped
    };

    // The three stages, blocking until pkexec has become the core or ended. `pkexec` is layout::pkexec but for
    // tests that run a stand-in.
    static Attempt authorizedLaunch(const std::filesystem::path& core, const std::vector<std::string>& arguments,
                                    const std::string& pkexec);

    // Starts `core` as root with `arguments`; returns once it runs. Throws MacError::system "ADMIN_CANCELLED" or
    // "ADMIN_AUTHORIZATION_FAILED" (recording the stage's trace step first, when a trace is bound), or the
    // cancellation error.
    static rt::Awaitable<void> launch(std::filesystem::path core, std::vector<std::string> arguments,
                                      std::string pkexec = std::string(layout::pkexec));
};

// Quoting for administrator commands given as one text (the launch above passes an argument vector instead).
struct AuthorizationShell {
    AuthorizationShell() = delete;
    // 'text' for a POSIX shell, each ' inside written '\''.
    static std::string quote(std::string_view text);
    // do shell script "…" with administrator privileges, backslashes doubled first, then double quotes escaped.
    static std::string appleScript(std::string_view text);
};

}  // namespace tovek
