#pragma once

// Real peers for the stream tests: plain sockets on loopback, and openssl s_server with a test CA
// made on the spot.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GuardDomain/Errors/GuardError.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

extern char** environ;

namespace tovek::streamtest {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

inline sockaddr_storage loopback(bool six, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A socket bound to a loopback port chosen by the kernel.
inline Fd boundSocket(int type, bool six = false) {
    Fd fd(::socket(six ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    socklen_t length;
    auto address = loopback(six, 0, length);
    if (six) {
        int only = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("bind failed");
    }
    return fd;
}

// A TCP listener on loopback; the test thread accepts and talks to it with blocking calls.
class Listener {
public:
    explicit Listener(bool six = false) : fd_(boundSocket(SOCK_STREAM, six)) {
        ::listen(fd_.get(), 16);
        port_ = localPort(fd_.get());
    }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    Fd accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
            throw std::runtime_error("nothing connected");
        }
        return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// A port nothing listens on (bound and closed again, so the kernel refuses it).
inline std::uint16_t refusedPort() {
    Fd probe = boundSocket(SOCK_STREAM);
    return localPort(probe.get());
}

inline void writeAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("peer write failed");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Everything until EOF (or `limit` bytes).
inline Bytes readToEnd(int fd, std::size_t limit = SIZE_MAX) {
    Bytes all;
    std::uint8_t buffer[65536];
    while (all.size() < limit) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - all.size()), 0);
        if (n <= 0) {
            break;
        }
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

// The code of the GuardError `work` throws; "no error" or "other: ..." otherwise.
template <class Work>
std::string errorCodeOf(rt::Runtime& runtime, Work&& work) {
    try {
        rt::blockOn(runtime, std::forward<Work>(work));
        return "no error";
    } catch (const GuardError& error) {
        return error.failureCode();
    } catch (const rt::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// A program run in the background, stopped by its pid when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) {
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A CA, a server certificate for `stream.test` (and 127.0.0.1) signed by it, and a self-signed
// certificate for the same name that nobody trusts. Made once per process with the openssl tool.
struct TestPki {
    std::filesystem::path dir;
    std::string caPem;

    static const TestPki& shared() {
        static TestPki pki = make();
        static struct Cleanup {
            ~Cleanup() {
                std::error_code ignored;
                std::filesystem::remove_all(pki.dir, ignored);
            }
        } cleanup;
        return pki;
    }
    std::string serverCert() const { return (dir / "server.pem").string(); }
    std::string serverKey() const { return (dir / "server.key").string(); }
    std::string selfSignedCert() const { return (dir / "self.pem").string(); }
    std::string selfSignedKey() const { return (dir / "self.key").string(); }

private:
    static TestPki make() {
        TestPki pki;
        char pattern[] = "/tmp/tovek-stream-pki-XXXXXX";
        pki.dir = ::mkdtemp(pattern);
        std::string d = pki.dir.string();
        std::string quiet = " >/dev/null 2>&1";
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        int failures = 0;
        failures += shell("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                          "/ca.pem -days 2 -subj /CN=Tovek-Test-CA" + quiet);
        failures += shell("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
                          "/server.csr -subj /CN=stream.test" + quiet);
        shell("printf 'subjectAltName=DNS:stream.test,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + d +
              "/ext.cnf");
        failures +=
            shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem" + quiet);
        failures += shell("openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d +
                          "/self.pem -days 2 -subj /CN=stream.test -addext subjectAltName=DNS:stream.test" + quiet);
        if (failures != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
        pki.caPem = readFile(pki.dir / "ca.pem");
        return pki;
    }
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
inline bool waitForTcp(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t length;
        auto address = loopback(false, port, length);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// openssl s_server on 127.0.0.1, answering each line with the line reversed (-rev).
class TlsServer {
public:
    TlsServer(const std::string& version, const std::string& cert, const std::string& key) {
        port_ = refusedPort();
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                     cert, "-key", key, "-" + version, "-rev", "-quiet", "-naccept", "100"});
        if (!waitForTcp(port_)) {
            throw std::runtime_error("s_server did not start");
        }
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace tovek::streamtest
