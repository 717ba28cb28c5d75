#pragma once

// Our test peers run as programs, and small socket clients to drive them on loopback: the program with its
// stdout and stderr in files, its bound listeners read from its "listening KIND ADDR:PORT" lines and its "ready";
// blocking TCP and UDP clients with time-limited reads.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness/Command.hpp"
#include "PeerSockets.hpp"

namespace tovek::testpeers {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A peer program, stopped (SIGTERM to its group) when this goes.
class PeerProgram {
public:
    PeerProgram(const std::filesystem::path& dir, const std::vector<std::string>& argv) : dir_(dir) {
        netns::ExecSpec spec;
        spec.argv = argv;
        spec.stdoutFd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        spec.stderrFd = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = netns::startProcess(spec);
        ::close(spec.stdoutFd);
        ::close(spec.stderrFd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readText(dir / "out.txt").find("ready\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || netns::waitFor(pid_, std::chrono::milliseconds(20))) {
                throw netns::HarnessError(argv[0] + " did not get ready: " + readText(dir / "err.txt"));
            }
        }
        // "listening KIND ADDR:PORT", or "listening ADDR:PORT" for a program with one kind (kept under "").
        std::istringstream lines(readText(dir / "err.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string word; words >> word;)
                parts.push_back(word);
            if (parts.size() < 2 || parts.size() > 3 || parts[0] != "listening") continue;
            if (auto parsed = parsePeerEndpoint(parts.back()))
                listeners_[parts.size() == 3 ? parts[1] : ""].push_back(*parsed);
        }
    }
    ~PeerProgram() {
        if (pid_ > 0) netns::stopProcessGroup(pid_, std::chrono::seconds(2));
    }
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The i-th bound listener of `kind`, in command-line order ("" for a program that names no kinds).
    PeerEndpoint listener(const std::string& kind, std::size_t i = 0) const { return listeners_.at(kind).at(i); }
    std::string stderrText() const { return readText(dir_ / "err.txt"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::map<std::string, std::vector<PeerEndpoint>> listeners_;
};

// A connected blocking socket of `type` to `endpoint`, or -errno.
inline int connectTo(const PeerEndpoint& endpoint, int type = SOCK_STREAM) {
    SocketAddress address = socketAddress(endpoint);
    int fd = ::socket(address.storage.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::connect(fd, address.get(), address.length) != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// What a time-limited read brought: the bytes, and how the stream ended if it did.
struct Received {
    std::string bytes;
    bool closed = false;  // an orderly end (FIN)
    int error = 0;        // the errno of a failed read (ECONNRESET for a reset)
};

// Reads until `want` bytes came (0: no limit), the peer ended, or `limit` passed.
inline Received receiveFor(int fd, std::chrono::milliseconds limit, std::size_t want = 0) {
    Received result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (want == 0 || result.bytes.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        std::size_t room = want == 0 ? sizeof buffer : std::min(sizeof buffer, want - result.bytes.size());
        ssize_t count = ::recv(fd, buffer, room, 0);
        if (count < 0) {
            result.error = errno;
            break;
        }
        if (count == 0) {
            result.closed = true;
            break;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return result;
}

// One datagram, or nullopt when none came within `limit` (or the port answered unreachable: `error`).
inline std::optional<std::string> receiveDatagram(int fd, std::chrono::milliseconds limit, int* error = nullptr) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(count));
}

}  // namespace tovek::testpeers
