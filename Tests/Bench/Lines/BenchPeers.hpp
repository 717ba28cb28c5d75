#pragma once

// The loopback peers of the lines bench: the sink every road ends at, the plain TCP relay that is
// the baseline for a relaying server, and the child processes that run them (and v2ray, and the
// REALITY test server). Every server is a child of the bench on 127.0.0.1, stopped by its pid when
// its owner goes away, on errors too.
//
// The sink's protocol, per connection (in the clear, or inside TLS 1.3 for the TLS sink): the client sends one byte
// ('U' upload or 'D' download) and an 8-byte big-endian size. Upload: the sink reads that many bytes and answers one
// 'K'. Download: the sink sends that many bytes and then ends its side. Either way it then waits for the client to go.
// Nothing depends on a half-close making it through a proxy.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"

namespace tovek::linesbench {

inline constexpr std::uint8_t uploadCommand = 'U';
inline constexpr std::uint8_t downloadCommand = 'D';
inline constexpr std::uint8_t uploadReceived = 'K';
inline constexpr std::size_t sinkHeaderSize = 9;

Bytes sinkHeader(std::uint8_t command, std::uint64_t size);

// The peer modes of the bench program itself (started as children through /proc/self/exe). Each
// prints "listening <port>" on stdout once it accepts on 127.0.0.1 and runs until killed.
int runSink();
int runRelay(std::uint16_t target);
// The sink under TLS 1.3 with this certificate chain and key (PEM files).
int runTlsSink(const std::string& certificate, const std::string& key);

// Makes SIGINT, SIGTERM and SIGHUP kill every live Child's process group and remove every live
// ScratchDirectory before the bench exits, so that an interrupted run leaves nothing behind. Call first in main, before
// any thread starts.
void stopChildrenOnSignals();

// A child process, stopped (its whole process group) when this goes.
class Child {
public:
    Child() = default;
    Child(pid_t pid, std::string name);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    // Throws when the child has exited (it cannot serve any more).
    void checkRunning() const;

private:
    void stop() noexcept;
    pid_t pid_ = -1;
    std::string name_;
};

// A server child and the loopback port it listens on.
struct Server {
    Child child;
    std::uint16_t port = 0;
};

// Starts argv with stderr into `log` and waits (10 s) for its "listening <port>" line.
Server startAnnouncingServer(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Starts argv with stdout and stderr into `log` and waits (10 s) until `port` accepts.
Server startServerOnPort(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log);

// A CA made for the run and a leaf for `name` it signed (P-256, with the name as a DNS SAN), made
// with the openssl command-line tool.
struct TestCertificates {
    std::filesystem::path caPem, leafPem, leafKey;
    std::string caText;  // the CA certificate in PEM, for our TLS clients' extra trust anchor
};

TestCertificates makeTestCertificates(const std::filesystem::path& directory, const std::string& name);

// A port on 127.0.0.1 nobody listens on right now.
std::uint16_t freeLoopbackPort();

// A private scratch directory, removed with everything in it when this goes.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace tovek::linesbench
