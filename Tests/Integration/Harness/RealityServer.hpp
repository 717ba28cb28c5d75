#pragma once

// Our REALITY test server (tovek_reality_server) as a child process of one test, on a loopback port of its own
// choosing, with a fresh X25519 key pair and one short id:
//
//     tovek::netns::RealityServer server(TOVEK_REALITY_SERVER_PATH, "reality-server");
//     const std::string failure = server.start({"--target", std::to_string(echo.port())});
//     ASSERT_TRUE(failure.empty()) << failure;
//     ... connect to 127.0.0.1:server.port with server.publicKey and RealityServer::shortId ...
//
// The server's stderr goes to a log file of a scratch directory; the server (its whole process group) is stopped
// by pid when the object goes out of scope. Nothing here reaches beyond loopback, unless the server is started in
// a test namespace with --listen, --allow and --hosts of its own (as the road rig runs it).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::netns {

struct RealityServer {
    static constexpr const char* shortId = "0123abcd";

    // `program` is the server's path; `logName` names the scratch directory of its log.
    RealityServer(std::string program, const std::string& logName);
    // Logging to `logFile` (its folder exists), run inside the network namespace `netnsFd` (-1: this one's).
    RealityServer(std::string program, std::filesystem::path logFile, int netnsFd);
    ~RealityServer();
    RealityServer(const RealityServer&) = delete;
    RealityServer& operator=(const RealityServer&) = delete;

    // Starts the server with its key, the short id and `options` (its mode: --target PORT or --vless UUID, and
    // any more), and waits until it says where it listens. Empty on success, else why it did not start.
    std::string start(const std::vector<std::string>& options);

    // Stops the server (its whole process group) when it runs.
    void stop();

    std::string logText() const;

    std::string program;
    std::filesystem::path log;
    int netnsFd = -1;
    pid_t pid = -1;
    std::uint16_t port = 0;
    Bytes privateKey;
    Bytes publicKey;
};

}  // namespace tovek::netns
