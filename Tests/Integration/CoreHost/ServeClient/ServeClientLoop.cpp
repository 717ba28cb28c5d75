/*
 * Plays the application in tests: it listens on a socket in a fresh folder, then runs one
 * single-threaded loop that gathers standard input into lines and hands each to a session. The
 * session holds at most one core connection, which accepting sets and the other commands use, so
 * sending needs an earlier accept. Between commands the same loop may poll the core, so a poll and
 * a command never overlap on the channel.
 */
#include "CoreHost/ServeClient/ServeClientLoop.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek::corehost {

namespace {

// std::endl flushes, so a test reading through a pipe gets the answer at once.
void answer(const std::string& text) { std::cout << text << std::endl; }

// Only a MacError carries its own code; whatever else is thrown, such as by a request that does
// not decode, becomes "DECODE".
std::string codeOf(const std::exception& error) {
    if (const auto* mac = dynamic_cast<const MacError*>(&error)) return mac->traceCode();
    return "DECODE";
}

class Session {
public:
    Session(const ServeClientOptions& options, std::string socket, int listener)
        : options_(options), socket_(std::move(socket)), listener_(listener) {}

    // One command; false once it was "quit".
    bool follow(const std::string& line) {
        // Splits at the first space only, so the JSON after "send" keeps its own spaces; a bare
        // "quit" gives an empty argument.
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "accept") {
            answer(accept(argument));
        } else if (command == "send") {
            answer(send(argument));
        } else if (command == "closed") {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(static_cast<long>(std::stod(argument) * 1000));
            // Without a channel the answer is "closed" at once, as after "close".
            bool closed = !channel_;
            while (!closed && std::chrono::steady_clock::now() < deadline) {
                // Readable alone could mean unread bytes, so the connection must also test as
                // gone. The short waits let the deadline be rechecked.
                closed = tv_poll_read(channel_->descriptor(), 50) == 1 && tv_connected(channel_->descriptor()) == 0;
            }
            answer(closed ? "closed" : "open");
        } else if (command == "close") {
            channel_.reset();
            answer("ok");
        } else if (command == "quit") {
            return false;
        } else {
            answer("error COMMAND");
        }
        return true;
    }

    void keepAlive() {
        if (!channel_) return;
        try {
            // The reply is read and dropped here, or the next "send" would take it for its own.
            channel_->send(CoreRequest(CoreRequest::Command::status));
            (void)channel_->receiveBody(5);
        } catch (const MacError&) {
            channel_.reset();  // the core went
        }
    }

    void end() { channel_.reset(); }

private:
    std::string accept(const std::string& seconds) {
        if (options_.askForCore) {
            // The old connection goes before another core is asked for.
            channel_.reset();
            if (std::string refused = options_.askForCore(socket_); !refused.empty()) return "error " + refused;
        }
        if (tv_poll_read(listener_, static_cast<int>(std::stod(seconds) * 1000)) != 1) return "error NO_CORE";
        channel_ = std::make_unique<CoreChannel>(tv_accept(listener_));
        std::uint32_t uid = 1;
        std::int32_t pid = 0;
        try {
            channel_->validatePeer(0, std::nullopt, std::nullopt);
            tv_peer(channel_->descriptor(), &uid, &pid);
            return "accepted " + std::to_string(pid);
        } catch (const std::exception& error) {
            return "error " + codeOf(error);
        }
    }

    std::string send(const std::string& request) {
        if (!channel_) return "error NO_CHANNEL";
        try {
            channel_->send(json::decode<CoreRequest>(request));
            const CoreReply reply = channel_->receive<CoreReply>(CoreChannel::sendLimit.count());
            return "reply " + json::encode(reply);
        } catch (const std::exception& error) {
            return "error " + codeOf(error);
        }
    }

    // A reference: the options must outlive the session.
    const ServeClientOptions& options_;
    std::string socket_;
    int listener_;
    std::unique_ptr<CoreChannel> channel_;
};

}  // namespace

int runServeClient(const ServeClientOptions& options) {
    const std::filesystem::path folder = "/tmp/tvmac-" + Uuid::random().string();
    // mkdir fails on an existing path, so a folder made by somebody else is never adopted.
    if (::mkdir(folder.c_str(), 0700) != 0) return 2;
    const std::string socket = (folder / "control.sock").string();
    const int listener = tv_listen(socket.c_str());
    if (listener < 0) return 3;
    answer("listening " + socket + " " + std::to_string(::getpid()) + " " +
           std::to_string(tv_process_start(::getpid())));

    Session session(options, socket, listener);
    // Bytes after the last newline wait here, since a read can end in mid-line.
    std::string pending;
    for (bool running = true; running;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // -1 waits without limit; otherwise 2 s without input triggers a keep-alive.
        const int ready = ::poll(&input, 1, options.keepAlive ? 2'000 : -1);
        if (ready == 0) {
            session.keepAlive();
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        char buffer[65536];
        // A failed poll becomes -1 and leaves the loop as end of input does.
        const ssize_t n = ready > 0 ? ::read(STDIN_FILENO, buffer, sizeof buffer) : -1;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // Testing running first drops what follows "quit": "close\nquit\nsend x\n" runs two
        // commands.
        for (std::size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            running = session.follow(line);
        }
    }
    session.end();
    tv_close(listener);
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace tovek::corehost
