/*
 * Runs the REALITY test server as a child process for one test. A constructor picks the log path
 * and makes the key pair, `start` launches the program and reads the port from the first line it
 * prints, and `stop`, which the destructor calls too, ends the process group. The port is valid
 * only after `start` has returned an empty string.
 */
#include "Harness/RealityServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "Harness/Command.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace tovek::netns {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RealityServer::RealityServer(std::string path, const std::string& logName)
    : program(std::move(path)),
      privateKey(crypto::x25519::generatePrivateKey()),
      publicKey(crypto::x25519::publicKey(privateKey)) {
    // The process id keeps apart the logs of test programs that run at the same time.
    const fs::path dir = fs::temp_directory_path() / ("tovek-" + logName + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log = dir / "stderr.log";
}

RealityServer::RealityServer(std::string path, fs::path logFile, int netns)
    : program(std::move(path)),
      log(std::move(logFile)),
      netnsFd(netns),
      privateKey(crypto::x25519::generatePrivateKey()),
      publicKey(crypto::x25519::publicKey(privateKey)) {}

RealityServer::~RealityServer() { stop(); }

void RealityServer::stop() {
    if (pid > 0) stopProcessGroup(pid, 2s);
    pid = -1;
}

std::string RealityServer::start(const std::vector<std::string>& options) {
    int out[2];
    if (::pipe(out) != 0) return "pipe";
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {program, "--private-key", hexString(privateKey), "--short-id", shortId};
    argv.insert(argv.end(), options.begin(), options.end());
    try {
        pid = startProcess({.argv = argv, .netnsFd = netnsFd, .stdoutFd = out[1], .stderrFd = err});
    } catch (const HarnessError& error) {
        ::close(out[0]);
        ::close(out[1]);
        ::close(err);
        return error.what();
    }
    ::close(out[1]);
    ::close(err);
    // With the parent's write end closed, a server that exits early ends this loop at once instead
    // of after the five-second poll.
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    char c = 0;
    while (::poll(&fd, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) return "server did not start: " + line;
    // "listening " is ten characters, so "listening 40123" gives port 40123.
    port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    return {};
}

std::string RealityServer::logText() const { return readTextFile(log); }

}  // namespace tovek::netns
