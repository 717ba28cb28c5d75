#pragma once

// polkit's own daemon (Debian's polkitd) on a system bus of its own inside a mount sandbox, for the launch broker's
// policy check: the broker's pkcheck inside the sandbox reaches it at the system bus's usual path. It holds our
// action as the bundle ships it, and one rule that says yes to the users given, which stands in for logind's
// "active local session" (there is no logind here, so every other subject is judged by allow_any: auth_admin, which
// pkcheck without a prompt answers as not authorised).
//
//     netns::Sandbox sandbox({.extraFolders = netns::PolicyKit::folders()});
//     netns::PolicyKit policy(sandbox, {sandbox.users()[0].name});   // running once constructed
//     ... the broker, started in the sandbox, asks polkit about its callers ...

#include <string>
#include <vector>

#include "Harness/Sandbox.hpp"

namespace tovek::netns {

class PolicyKit {
public:
    // The folders the sandbox must cover with a tmpfs of its own: the bus's socket folder, polkit's actions and
    // the local rules.
    static std::vector<std::string> folders();
    // Why polkit cannot run here (its daemon, pkcheck or dbus-daemon missing), or empty.
    static std::string unavailableReason();

    // Starts the bus and polkitd in `sandbox` and waits until polkit owns its name on the bus. Throws HarnessError.
    PolicyKit(Sandbox& sandbox, const std::vector<std::string>& activeUsers);
    PolicyKit(const PolicyKit&) = delete;
    PolicyKit& operator=(const PolicyKit&) = delete;

    // The users the rule says yes to, from now on (polkitd reloads its rules when the folder changes).
    void allow(const std::vector<std::string>& activeUsers);

private:
    Sandbox& sandbox_;
};

}  // namespace tovek::netns
