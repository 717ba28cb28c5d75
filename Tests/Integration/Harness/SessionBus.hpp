#pragma once

// A test user's desktop session as logind gives one, inside a sandbox: the sandbox's session bus of the user on
// "/run/user/<uid>/bus" (Sandbox::startSessionBus; dconf-service starts on it at the first write) and gsettings
// run as the user on it, which reads the user's settings independently of the code under test.
//
//     SessionBus session(sandbox, sandbox.users()[0]);       // the bus is up when this returns
//     session.set("org.gnome.system.proxy", "mode", "'auto'");
//     const auto before = session.proxyValues();             // "mode", "http.host", … as gsettings prints them
//     session.logout();                                      // the bus stopped, /run/user/<uid> removed
//     session.login();                                       // a fresh folder and bus, the settings in dconf kept

#include <map>
#include <string>
#include <vector>

#include "Harness/Sandbox.hpp"

namespace tovek::netns {

class SessionBus {
public:
    // Starts the user's bus; HarnessError when it does not come up.
    SessionBus(Sandbox& sandbox, TestUser user);
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The bus stopped and its socket removed, the runtime folder kept.
    void stopBus();
    // As logind at logout: the bus stopped and the whole runtime folder removed.
    void logout();
    // The runtime folder (0700, the user's) and the bus, when missing.
    void login();

    // gsettings as the user on its bus, with exactly the session's environment.
    CommandResult gsettings(std::vector<std::string> arguments) const;
    // `gsettings set`; HarnessError when it fails.
    void set(const std::string& schema, const std::string& key, const std::string& value) const;
    // The six proxy values a desktop mirror sets, by "mode", "http.host", "http.port", "https.host",
    // "https.port", "ignore-hosts"; HarnessError when one cannot be read.
    std::map<std::string, std::string> proxyValues() const;
    // The same as "key value" lines, for a snapshot.
    std::vector<std::string> proxyLines() const;

    const std::string& runtime() const { return runtime_; }
    std::vector<std::string> environment() const;

private:
    Sandbox& sandbox_;
    TestUser user_;
    std::string runtime_;
};

}  // namespace tovek::netns
