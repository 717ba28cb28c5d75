#pragma once

// The application's side of a core session, for the tests that drive a core as the application would: run as a
// sandbox's test user, it makes "/tmp/tvmac-<UUID>/" (0700) with "control.sock" listening in it, as the
// application does, and then follows the commands written to its standard input, one a line, answering each with
// one line on standard output:
//
//     (at start)             -> "listening <socket> <pid> <start>"
//     accept <seconds>       -> "accepted <core pid>" once a root core connected, else "error <reason>"
//     send <request JSON>    -> "reply <reply JSON>" within 45 s, else "error <code>"
//     closed <seconds>       -> "closed" once the core ended the connection within that time, else "open"
//     close                  -> "ok": the connection closed, the listener kept
//     quit                   -> exits 0
//
// The socket folder is removed on quit and on the end of standard input.

#include <functional>
#include <string>

namespace tovek::corehost {

struct ServeClientOptions {
    // Run on each accept before the wait for the core, with the session socket's path: "" to go on and wait, or
    // the reason answered as the accept's error (how a core is asked for, when the test does not start it).
    std::function<std::string(const std::string& socket)> askForCore;
    // Asks the connected core for its status every 2 s while no command comes, as the application keeps its core.
    bool keepAlive = false;
};

// The whole run; its exit status.
int runServeClient(const ServeClientOptions& options = {});

}  // namespace tovek::corehost
