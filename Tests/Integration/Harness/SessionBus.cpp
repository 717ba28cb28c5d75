/*
 * Keeps one test user's session bus going through the sandbox and runs gsettings as that user on
 * it. The constructor logs in, so the bus is up before the first call, and logout and login may
 * then alternate on one object. Reading and writing settings share one path: set and proxyValues
 * both go through gsettings, which supplies the user's credentials and the session's environment,
 * and both turn a failed command into HarnessError.
 */
#include "Harness/SessionBus.hpp"

#include <filesystem>

namespace tovek::netns {

SessionBus::SessionBus(Sandbox& sandbox, TestUser user)
    : sandbox_(sandbox), user_(std::move(user)), runtime_("/run/user/" + std::to_string(user_.uid)) {
    login();
}

std::vector<std::string> SessionBus::environment() const {
    return {"HOME=" + user_.home, "XDG_RUNTIME_DIR=" + runtime_,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus", "GSETTINGS_BACKEND=dconf", "PATH=/usr/bin:/bin"};
}

void SessionBus::stopBus() { sandbox_.stopSessionBus(user_); }

void SessionBus::logout() {
    stopBus();
    // The bus goes first because its socket lies in this folder. hostPath is needed as this
    // process sees the host's /run/user, not the sandbox's.
    std::filesystem::remove_all(sandbox_.hostPath(runtime_));
}

void SessionBus::login() { sandbox_.startSessionBus(user_); }

CommandResult SessionBus::gsettings(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "/usr/bin/gsettings");
    return sandbox_.run(arguments, {.credentials = user_.credentials(), .environment = environment()});
}

void SessionBus::set(const std::string& schema, const std::string& key, const std::string& value) const {
    const auto result = gsettings({"set", schema, key, value});
    if (!result.ok()) throw HarnessError(result.describe());
}

std::map<std::string, std::string> SessionBus::proxyValues() const {
    static const std::vector<std::pair<std::string, std::string>> keys{
        {"mode", "org.gnome.system.proxy mode"},
        {"http.host", "org.gnome.system.proxy.http host"},
        {"http.port", "org.gnome.system.proxy.http port"},
        {"https.host", "org.gnome.system.proxy.https host"},
        {"https.port", "org.gnome.system.proxy.https port"},
        {"ignore-hosts", "org.gnome.system.proxy ignore-hosts"}};
    std::map<std::string, std::string> values;
    for (const auto& [name, where] : keys) {
        // Schema and key are split at the space: "org.gnome.system.proxy mode" splits at index 22
        // into "org.gnome.system.proxy" and "mode".
        const auto space = where.find(' ');
        auto result = gsettings({"get", where.substr(0, space), where.substr(space + 1)});
        if (!result.ok()) throw HarnessError(result.describe());
        // Only the line end goes; the quotes that gsettings prints around strings stay in the
        // value.
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        values[name] = result.out;
    }
    return values;
}

std::vector<std::string> SessionBus::proxyLines() const {
    std::vector<std::string> lines;
    // The map is sorted by key, so two snapshots list their lines in the same order and compare
    // directly.
    for (const auto& [key, value] : proxyValues())
        lines.push_back(key + " " + value);
    return lines;
}

}  // namespace tovek::netns
