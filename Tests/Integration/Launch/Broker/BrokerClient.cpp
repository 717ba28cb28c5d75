// The application's side of the broker tests: run as a test user (from the installed application's path, or from
// elsewhere), it makes session sockets, asks the broker for cores over the broker transport and keeps the cores
// that connect back. Commands come one a line on standard input, answers one a line on standard output:
//
//   launch NAME serve|update [birth:+N] [folder:MODE]
//       a session folder "/tmp/tvmac-<UUID>" (mode 0700, or MODE in octal) with its control.sock listening, then
//       one request (the birth this process's start time plus N). Answers "NAME ok PID UID" with the connected
//       core's pid and uid, "NAME closed" when the broker closed the connection unanswered, "NAME nocore" when it
//       answered "" but no core connected within 10 s, or "NAME <reply code>".
//   end NAME
//       stops that session's core and closes the session: "NAME ended".
//
// While waiting for a command it asks each core for its status every 2 s, so no core leaves for want of a
// request. It ends at the end of its input.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "Platform/Encoding/Uuid.hpp"

using namespace tovek;

namespace {

struct Session {
    std::string folder;
    int listener = -1;
    std::unique_ptr<CoreChannel> core;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string launch(Session& session, bool updater, std::int64_t birthOffset, mode_t folderMode) {
    session.folder = std::string(layout::sessionSocketPrefix) + Uuid::random().string();
    if (::mkdir(session.folder.c_str(), 0700) != 0 || ::chmod(session.folder.c_str(), folderMode) != 0)
        return "nofolder";
    const std::string socket = session.folder + "/control.sock";
    session.listener = tv_listen(socket.c_str());
    if (session.listener < 0) return "nolistener";
    const BrokerRequest request{socket, tv_process_start(::getpid()) + static_cast<std::uint64_t>(birthOffset),
                                updater};
    std::string reply;
    try {
        rt::CancelFlag flag;
        reply = BrokerTransport::exchange(layout::brokerSocket, request, 15, flag);
    } catch (const MacError& error) {
        return error.code() == "HELPER_UNAVAILABLE" ? "closed" : error.traceCode();
    }
    if (!reply.empty()) return reply;
    if (tv_poll_read(session.listener, 10'000) != 1) return "nocore";
    const int connection = tv_accept(session.listener);
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    if (connection < 0 || tv_peer(connection, &uid, &pid) != 0) return "nocore";
    session.core = std::make_unique<CoreChannel>(connection);
    return "ok " + std::to_string(pid) + " " + std::to_string(uid);
}

void end(Session& session) {
    if (session.core) {
        try {
            session.core->send(CoreRequest(CoreRequest::Command::stop));
            (void)session.core->receiveBody(5);
        } catch (const MacError&) {
        }
        session.core->close();
    }
    if (session.listener >= 0) ::close(session.listener);
    ::unlink((session.folder + "/control.sock").c_str());
    ::rmdir(session.folder.c_str());
}

void ping(std::map<std::string, Session>& sessions) {
    for (auto& [name, session] : sessions) {
        if (!session.core) continue;
        try {
            session.core->send(CoreRequest(CoreRequest::Command::status));
            (void)session.core->receiveBody(5);
        } catch (const MacError&) {
            session.core.reset();  // the core went: nothing more to keep
        }
    }
}

}  // namespace

int main() {
    std::map<std::string, Session> sessions;
    std::string pending;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 2'000);
        if (ready == 0) {
            ping(sessions);
            continue;
        }
        char buffer[512];
        const ssize_t n = ready > 0 ? ::read(STDIN_FILENO, buffer, sizeof buffer) : -1;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            std::istringstream line(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            std::string command, name;
            line >> command >> name;
            if (command == "launch") {
                std::string kind, option;
                line >> kind;
                std::int64_t birthOffset = 0;
                mode_t folderMode = 0700;
                while (line >> option) {
                    if (option.starts_with("birth:")) birthOffset = std::stoll(option.substr(6));
                    if (option.starts_with("folder:"))
                        folderMode = static_cast<mode_t>(std::stoul(option.substr(7), nullptr, 8));
                }
                Session& session = sessions[name];
                say(name + " " + launch(session, kind == "update", birthOffset, folderMode));
            } else if (command == "end" && sessions.contains(name)) {
                end(sessions[name]);
                sessions.erase(name);
                say(name + " ended");
            } else {
                say(name + " unknown");
            }
        }
    }
    for (auto& [name, session] : sessions)
        end(session);
    return 0;
}
