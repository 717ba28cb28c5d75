#include "Harness/PolicyKit.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "Harness/Command.hpp"

namespace tovek::netns {

namespace {

constexpr const char* busConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

const char* const daemon = "/usr/lib/polkit-1/polkitd";

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string rule(const std::vector<std::string>& users) {
    std::string list;
    for (const std::string& user : users)
        list += (list.empty() ? "\"" : ", \"") + user + "\"";
    return "polkit.addRule(function(action, subject) {\n"
           "    if (action.id == \"com.tovekvpn.native.core-launch\" && [" +
           list + "].indexOf(subject.user) >= 0) return polkit.Result.YES;\n});\n";
}

}  // namespace

std::vector<std::string> PolicyKit::folders() {
    return {"/run/dbus", "/usr/share/polkit-1/actions", "/etc/polkit-1/rules.d"};
}

std::string PolicyKit::unavailableReason() {
    for (const char* program : {daemon, "/usr/bin/pkcheck", "/usr/bin/dbus-daemon", "/usr/bin/gdbus"})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    return {};
}

PolicyKit::PolicyKit(Sandbox& sandbox, const std::vector<std::string>& activeUsers) : sandbox_(sandbox) {
    if (const std::string reason = unavailableReason(); !reason.empty()) throw HarnessError(reason);
    sandbox_.writeFile("/usr/share/polkit-1/actions/com.tovekvpn.native.core-launch.policy",
                       readAll(TOVEK_POLKIT_POLICY));
    allow(activeUsers);
    sandbox_.writeFile("/run/dbus/test-bus.conf", busConfiguration);
    sandbox_.spawn(
        {.argv = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=/run/dbus/test-bus.conf"}});
    sandbox_.spawn({.argv = {daemon, "--no-debug"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const CommandResult owner = sandbox_.run(
            {"/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.PolicyKit1"});
        if (owner.ok() && owner.out.find("true") != std::string::npos) return;
        if (std::chrono::steady_clock::now() > deadline)
            throw HarnessError("polkitd did not take its name on the sandbox's bus: " + owner.describe());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PolicyKit::allow(const std::vector<std::string>& activeUsers) {
    sandbox_.writeFile("/etc/polkit-1/rules.d/10-tovek-test-session.rules", rule(activeUsers));
}

}  // namespace tovek::netns
