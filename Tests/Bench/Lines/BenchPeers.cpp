#include "BenchPeers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Harness/Command.hpp"
#include "Platform/Net/Tls.hpp"

namespace tovek::linesbench {

using namespace std::chrono_literals;

namespace {

// The largest read or write one call of the peers makes.
constexpr std::size_t transferBlock = 256 * 1024;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// One accepted connection of the sink, plain or under TLS.
class Channel {
public:
    virtual ~Channel() = default;
    // Bytes read (0 at the end or on an error).
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
    // Ends our side after everything written.
    virtual void end() = 0;
};

class PlainChannel final : public Channel {
public:
    explicit PlainChannel(int fd) noexcept : fd_(fd) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::recv(fd_, data, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
    bool write(const std::uint8_t* data, std::size_t size) override { return sendAll(fd_, data, size); }
    void end() override { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

class TlsChannel final : public Channel {
public:
    TlsChannel(SSL* ssl, int fd) noexcept : ssl_(ssl), fd_(fd) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        const int got = ::SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const int written = ::SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
    void end() override {
        ::SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    SSL* ssl_;
    int fd_;
};

bool readExactly(Channel& channel, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t got = channel.read(data, size);
        if (got == 0) return false;
        data += got;
        size -= got;
    }
    return true;
}

// Serves the sink's protocol on one connection, then reads and drops until the client goes, so
// that our own close never turns into a reset that cuts bytes still in flight towards it.
void serveSink(Channel& channel) {
    std::uint8_t header[sinkHeaderSize];
    if (!readExactly(channel, header, sizeof header)) return;
    std::uint64_t size = 0;
    for (std::size_t i = 1; i < sinkHeaderSize; ++i)
        size = size << 8 | header[i];
    std::vector<std::uint8_t> buffer(transferBlock);
    if (header[0] == uploadCommand) {
        std::uint64_t left = size;
        while (left > 0) {
            const std::size_t got = channel.read(buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
            if (got == 0) break;
            left -= got;
        }
        if (left == 0) channel.write(&uploadReceived, 1);
    } else if (header[0] == downloadCommand) {
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(i * 131 + 17);
        std::uint64_t left = size;
        while (left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!channel.write(buffer.data(), n)) break;
            left -= n;
        }
    }
    channel.end();
    while (channel.read(buffer.data(), buffer.size()) > 0) {
    }
}

void servePlainSink(int fd) {
    PlainChannel channel(fd);
    serveSink(channel);
    ::close(fd);
}

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { ::SSL_CTX_free(context); }
};

void serveTlsSink(SSL_CTX* context, int fd) {
    platform::net::SslPtr ssl(::SSL_new(context));
    if (ssl && ::SSL_set_fd(ssl.get(), fd) == 1 && ::SSL_accept(ssl.get()) == 1) {
        TlsChannel channel(ssl.get(), fd);
        serveSink(channel);
    } else {
        ::ERR_print_errors_fp(stderr);
    }
    ::close(fd);
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Copies until `from` ends, then ends the write side of `to`.
void copyStream(int from, int to) {
    std::vector<std::uint8_t> buffer(transferBlock);
    for (;;) {
        const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(got))) break;
    }
    ::shutdown(to, SHUT_WR);
}

void serveRelayConnection(int client, std::uint16_t target) {
    const int upstream = connectLoopback(target);
    if (upstream >= 0) {
        std::thread upload(copyStream, client, upstream);
        copyStream(upstream, client);
        upload.join();
        ::close(upstream);
    }
    ::close(client);
}

// Listens on 127.0.0.1 on a port the system picks, announces it, and serves every connection on a
// thread of its own until killed.
template <class Serve>
int serveForever(Serve serve) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serve, fd).detach();
    }
}

pid_t startChild(const std::vector<std::string>& argv, int stdoutFd, const std::filesystem::path& log) {
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) fail("open " + log.string());
    try {
        const pid_t pid =
            netns::startProcess({.argv = argv, .stdoutFd = stdoutFd < 0 ? err : stdoutFd, .stderrFd = err});
        ::close(err);
        return pid;
    } catch (...) {
        ::close(err);
        throw;
    }
}

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& part : argv)
        text += (text.empty() ? "" : " ") + part;
    return text;
}

// The process groups of the children alive now, for the signal thread.
std::mutex childrenMutex;  // guards liveScratch too
std::set<pid_t> liveChildren;
// The scratch directories alive now, removed by the signal thread as well.
std::set<std::filesystem::path> liveScratch;

}  // namespace

void stopChildrenOnSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        {
            std::lock_guard lock(childrenMutex);
            for (pid_t pid : liveChildren)
                ::kill(-pid, SIGKILL);
            std::error_code ignored;
            for (const auto& path : liveScratch)
                std::filesystem::remove_all(path, ignored);
        }
        std::fprintf(stderr, "interrupted: servers stopped\n");
        ::_exit(128 + signal);
    }).detach();
}

Bytes sinkHeader(std::uint8_t command, std::uint64_t size) {
    Bytes header(sinkHeaderSize);
    header[0] = command;
    for (std::size_t i = 0; i < 8; ++i)
        header[sinkHeaderSize - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    return header;
}

int runSink() {
    return serveForever([](int fd) { servePlainSink(fd); });
}

int runTlsSink(const std::string& certificate, const std::string& key) {
    std::unique_ptr<SSL_CTX, SslContextDeleter> context(::SSL_CTX_new(::TLS_server_method()));
    if (!context || ::SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        ::SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ::ERR_print_errors_fp(stderr);
        return 1;
    }
    // Writes of a whole transfer block at a time, without tickets nobody will use.
    ::SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX* shared = context.get();
    return serveForever([shared](int fd) { serveTlsSink(shared, fd); });
}

int runRelay(std::uint16_t target) {
    return serveForever([target](int fd) { serveRelayConnection(fd, target); });
}

Child::Child(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {
    std::lock_guard lock(childrenMutex);
    liveChildren.insert(pid_);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        name_ = std::move(other.name_);
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() { stop(); }

void Child::stop() noexcept {
    if (pid_ <= 0) return;
    {
        std::lock_guard lock(childrenMutex);
        liveChildren.erase(pid_);
    }
    try {
        netns::stopProcessGroup(pid_, 2s);
    } catch (...) {
        ::kill(-pid_, SIGKILL);
    }
    pid_ = -1;
}

void Child::checkRunning() const {
    if (pid_ > 0 && netns::waitFor(pid_, 0ms).has_value()) throw std::runtime_error(name_ + " exited");
}

Server startAnnouncingServer(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    Server server;
    try {
        server.child = Child(startChild(argv, out[1], log), argv.front());
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        throw;
    }
    ::close(out[1]);
    std::string line;
    pollfd entry{out[0], POLLIN, 0};
    char c = 0;
    while (::poll(&entry, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) {
        throw std::runtime_error(describe(argv) + " did not start: " + line + "\n" + readFile(log));
    }
    server.port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    return server;
}

TestCertificates makeTestCertificates(const std::filesystem::path& directory, const std::string& name) {
    TestCertificates files;
    const std::string d = directory.string();
    files.caPem = directory / "ca.pem";
    files.leafPem = directory / "leaf.pem";
    files.leafKey = directory / "leaf.key";
    const std::vector<std::string> p256 = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
    auto genpkey = [&](const std::string& out) {
        std::vector<std::string> argv = {"openssl", "genpkey"};
        argv.insert(argv.end(), p256.begin(), p256.end());
        argv.insert(argv.end(), {"-out", out});
        netns::runChecked(argv);
    };
    genpkey(d + "/ca.key");
    netns::runChecked({"openssl", "req", "-x509", "-new", "-key", d + "/ca.key", "-subj", "/CN=Tovek Bench CA", "-days",
                       "1", "-out", files.caPem.string()});
    genpkey(files.leafKey.string());
    netns::runChecked({"openssl", "req", "-new", "-key", files.leafKey.string(), "-subj", "/CN=" + name, "-addext",
                       "subjectAltName=DNS:" + name, "-out", d + "/leaf.csr"});
    netns::runChecked({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", files.caPem.string(), "-CAkey",
                       d + "/ca.key", "-CAcreateserial", "-days", "1", "-copy_extensions", "copyall", "-out",
                       files.leafPem.string()});
    files.caText = readFile(files.caPem);
    return files;
}

Server startServerOnPort(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log) {
    Server server{Child(startChild(argv, -1, log), argv.front()), port};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return server;
        }
        if (netns::waitFor(server.child.pid(), 0ms).has_value() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(describe(argv) + " did not listen on " + std::to_string(port) + ":\n" +
                                     readFile(log));
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

ScratchDirectory::ScratchDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
    std::lock_guard lock(childrenMutex);
    liveScratch.insert(path_);
}

ScratchDirectory::~ScratchDirectory() {
    {
        std::lock_guard lock(childrenMutex);
        liveScratch.erase(path_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tovek::linesbench
