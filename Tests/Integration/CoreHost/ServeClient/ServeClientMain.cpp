// The application's side of a core session, for the core host's tests: run as a sandbox's test user, it makes
// "/tmp/tvmac-<UUID>/" (0700) with "control.sock" listening in it, as the application does, and then follows the
// commands the test writes to its standard input, one a line, answering each with one line on standard output:
//
//     (at start)             -> "listening <socket> <pid> <start>"
//     accept <seconds>       -> "accepted <core pid>" once a root core connected, else "error <reason>"
//     send <request JSON>    -> "reply <reply JSON>" within 45 s, else "error <code>"
//     closed <seconds>       -> "closed" once the core ended the connection within that time, else "open"
//     close                  -> "ok": the connection closed, the listener kept
//     quit                   -> exits 0
//
// The socket folder is removed on quit and on the end of standard input.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

namespace {

void answer(const std::string& text) { std::cout << text << std::endl; }

std::string codeOf(const std::exception& error) {
    if (const auto* mac = dynamic_cast<const MacError*>(&error)) return mac->traceCode();
    return "DECODE";
}

}  // namespace

int main() {
    const std::filesystem::path folder = "/tmp/tvmac-" + Uuid::random().string();
    if (::mkdir(folder.c_str(), 0700) != 0) return 2;
    const std::string socket = (folder / "control.sock").string();
    const int listener = tv_listen(socket.c_str());
    if (listener < 0) return 3;
    answer("listening " + socket + " " + std::to_string(::getpid()) + " " +
           std::to_string(tv_process_start(::getpid())));

    std::unique_ptr<CoreChannel> channel;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "accept") {
            if (tv_poll_read(listener, static_cast<int>(std::stod(argument) * 1000)) != 1) {
                answer("error NO_CORE");
                continue;
            }
            channel = std::make_unique<CoreChannel>(tv_accept(listener));
            std::uint32_t uid = 1;
            std::int32_t pid = 0;
            try {
                channel->validatePeer(0, std::nullopt, std::nullopt);
                tv_peer(channel->descriptor(), &uid, &pid);
                answer("accepted " + std::to_string(pid));
            } catch (const std::exception& error) {
                answer("error " + codeOf(error));
            }
        } else if (command == "send") {
            if (!channel) {
                answer("error NO_CHANNEL");
                continue;
            }
            try {
                channel->send(json::decode<CoreRequest>(argument));
                const CoreReply reply = channel->receive<CoreReply>(CoreChannel::sendLimit.count());
                answer("reply " + json::encode(reply));
            } catch (const std::exception& error) {
                answer("error " + codeOf(error));
            }
        } else if (command == "closed") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                                         static_cast<long>(std::stod(argument) * 1000));
            bool closed = !channel;
            while (!closed && std::chrono::steady_clock::now() < deadline) {
                closed = tv_poll_read(channel->descriptor(), 50) == 1 && tv_connected(channel->descriptor()) == 0;
            }
            answer(closed ? "closed" : "open");
        } else if (command == "close") {
            channel.reset();
            answer("ok");
        } else if (command == "quit") {
            break;
        } else {
            answer("error COMMAND");
        }
    }
    channel.reset();
    tv_close(listener);
    std::filesystem::remove_all(folder);
    return 0;
}
