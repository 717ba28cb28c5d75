#pragma once

// Real QUIC peers on loopback for the QUIC layer's tests: a throw-away CA and server certificate
// (for "quic.test" and 127.0.0.1), our test server, and ngtcp2's example server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuardDomain/Stream/AppleStream.hpp"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::quictest {

inline constexpr const char* serverName = "quic.test";

// A CA, and a leaf it signed for serverName and 127.0.0.1, in a fresh directory.
struct Certificates {
    std::filesystem::path directory;
    std::filesystem::path caCert, cert, key;

    Bytes caPem() const {
        std::ifstream in(caCert, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return toBytes(text.str());
    }

    static Certificates make() {
        Certificates c;
        char pattern[] = "/tmp/tovek-quic-XXXXXX";
        c.directory = mkdtemp(pattern);
        c.caCert = c.directory / "ca.pem";
        c.cert = c.directory / "cert.pem";
        c.key = c.directory / "key.pem";
        auto caKey = (c.directory / "ca.key").string();
        auto csr = (c.directory / "leaf.csr").string();
        auto ext = (c.directory / "leaf.ext").string();
        std::ofstream(ext) << "subjectAltName=DNS:" << serverName << ",IP:127.0.0.1\n"
                           << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        using netns::runChecked;
        runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", caKey, "-out", c.caCert.string(), "-days", "2", "-subj", "/CN=Tovek QUIC test CA"});
        runChecked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    c.key.string(), "-out", csr, "-subj", std::string("/CN=") + serverName});
        runChecked({"openssl", "x509", "-req", "-in", csr, "-CA", c.caCert.string(), "-CAkey", caKey, "-CAcreateserial",
                    "-out", c.cert.string(), "-days", "2", "-extfile", ext});
        return c;
    }

    void remove() const {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

// A UDP port on loopback that was free a moment ago.
inline std::uint16_t freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A server process, stopped by its pid when the object goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    // Starts argv (inside the network namespace of netnsFd when given); when announcesPort, reads "PORT n"
    // from its stdout.
    void start(const std::vector<std::string>& argv, bool announcesPort, int netnsFd = -1) {
        netns::ExecSpec spec;
        spec.argv = argv;
        spec.netnsFd = netnsFd;
        if (!announcesPort) {  // output goes nowhere, so a chatty server never blocks on a full pipe
            pid_ = netns::startProcess(spec);
            return;
        }
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            throw netns::HarnessError("pipe");
        }
        spec.stdoutFd = pipeFds[1];
        pid_ = netns::startProcess(spec);
        close(pipeFds[1]);
        output_ = fdopen(pipeFds[0], "r");
        unsigned port = 0;
        if (std::fscanf(output_, "PORT %u", &port) != 1) {
            throw netns::HarnessError("the test server announced no port");
        }
        port_ = static_cast<std::uint16_t>(port);
    }
    void setPort(std::uint16_t port) { port_ = port; }
    std::uint16_t port() const { return port_; }

    void stop() {
        if (pid_ > 0) {
            netns::stopProcessGroup(pid_, std::chrono::milliseconds(2000));
            pid_ = -1;
        }
        if (output_ != nullptr) {
            std::fclose(output_);
            output_ = nullptr;
        }
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::uint16_t port_ = 0;
};

inline std::optional<std::string> testServerPath() {
    std::string path = TOVEK_QUIC_TEST_SERVER;
    if (access(path.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return path;
}

inline bool haveProgram(const std::string& name) {
    try {
        netns::findExecutable(name);
        return true;
    } catch (const netns::HarnessError&) {
        return false;
    }
}

// Everything up to the end of a stream.
inline rt::Awaitable<std::string> readAll(AppleStreamPtr stream) {
    std::string text;
    for (;;) {
        auto chunk = co_await stream->receive(65'536, std::chrono::milliseconds(10000));
        text += toString(chunk.bytes);
        if (chunk.ended) {
            co_return text;
        }
    }
}

// Sends text with the FIN and returns what the echo server sends back, up to its FIN.
inline rt::Awaitable<std::string> echo(AppleStreamPtr stream, std::string text) {
    co_await stream->send(toBytes(text), true);
    co_return co_await readAll(stream);
}

}  // namespace tovek::quictest
