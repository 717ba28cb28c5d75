#include "Harness/Netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "Harness/Cleanup.hpp"

#ifndef TOVEK_NETNS_GUARDIAN_PATH
#error "TOVEK_NETNS_GUARDIAN_PATH must name the guardian program"
#endif

namespace tovek::netns {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t maxInterfaceName = IFNAMSIZ - 1;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Prefixes of the runs alive in this process: the start-up sweep must spare them even though
// they carry our pid.
std::mutex liveMutex;
std::set<std::string> livePrefixes;
std::atomic<unsigned> nextSerial{0};
std::atomic<unsigned> nextHostLink{0};

void checkInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > maxInterfaceName || name.find_first_of("/ \t\n:") != std::string::npos) {
        throw HarnessError("bad interface name '" + name + "' (1-15 characters, no '/', ':' or blanks)");
    }
}

// The label of a namespace or scratch folder: 1-16 of [a-z0-9].
void checkLabel(std::string_view label, const char* what) {
    bool valid = !label.empty() && label.size() <= 16 && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!valid) {
        throw HarnessError("bad " + std::string(what) + " label '" + std::string(label) + "' (1-16 of a-z, 0-9)");
    }
}

// Network probe: can this process make a network namespace at all? Done in a throw-away child so
// nothing of ours moves.
std::optional<std::string> probeUnshare() {
    pid_t pid = ::fork();
    if (pid < 0) {
        return errnoText("fork");
    }
    if (pid == 0) {
        ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
    }
    int error = WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
    return std::string("unshare(CLONE_NEWNET) fails: ") + std::strerror(error);
}

std::optional<std::string> checkAvailability() {
    if (::geteuid() != 0) {
        return "needs root: the test creates network namespaces, veths and TUN devices";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return errnoText("/dev/net/tun unusable");
    }
    try {
        ipPath();
    } catch (const HarnessError& error) {
        return std::string(error.what());
    }
    if (::access(TOVEK_NETNS_GUARDIAN_PATH, X_OK) != 0) {
        return errnoText(std::string("guardian program ") + TOVEK_NETNS_GUARDIAN_PATH);
    }
    return probeUnshare();
}

// Local ports in LISTEN (TCP) or bound (UDP) state from /proc/net/{tcp,udp}{,6} of this thread.
bool portInUse(Transport transport, std::uint16_t port) {
    const char* files[2][2] = {{"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"},
                               {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}};
    for (const char* file : files[transport == Transport::Tcp ? 0 : 1]) {
        std::ifstream table(file);
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            auto localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            bool listening = transport == Transport::Udp || state == "0A";
            if (localPort == port && listening) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> netnsUnavailableReason() {
    static const std::optional<std::string> reason = checkAvailability();
    return reason;
}

// ---- BackgroundProcess ----

BackgroundProcess::BackgroundProcess(const ExecSpec& spec, int logFd) : argv_(spec.argv), logFd_(logFd) {
    try {
        pid_ = startProcess(spec);
    } catch (...) {
        ::close(logFd_);
        throw;
    }
}

BackgroundProcess::~BackgroundProcess() {
    stop();
    ::close(logFd_);
}

bool BackgroundProcess::running() {
    if (status_) {
        return false;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        return true;
    }
    // What it forked goes with it; until the leader is reaped its group id cannot be reused.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return false;
}

std::string BackgroundProcess::output() const {
    struct stat info {};
    if (::fstat(logFd_, &info) != 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    ssize_t got = ::pread(logFd_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (!status_) {
        status_ = stopProcessGroup(pid_, grace);
    }
}

// ---- Tun ----

Tun::~Tun() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Tun::Tun(Tun&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

Tun& Tun::operator=(Tun&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

std::optional<Bytes> Tun::readPacket(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw HarnessError(errnoText("poll on " + name_));
        }
        if (ready == 0) {
            return std::nullopt;
        }
        Bytes packet(65536);
        ssize_t got = ::read(fd_, packet.data(), packet.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            throw HarnessError(errnoText("read from " + name_));
        }
        packet.resize(static_cast<std::size_t>(got));
        return packet;
    }
}

void Tun::writePacket(ByteView packet) {
    ssize_t sent = ::write(fd_, packet.data(), packet.size());
    if (sent != static_cast<ssize_t>(packet.size())) {
        throw HarnessError(errnoText("write to " + name_));
    }
}

int Tun::release() { return std::exchange(fd_, -1); }

// ---- NetnsEntry ----

NetnsEntry::NetnsEntry(const Namespace& ns) : NetnsEntry(ns.fd()) {}

NetnsEntry::NetnsEntry(int netnsFd) {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
        throw HarnessError(errnoText("open /proc/thread-self/ns/net"));
    }
    if (::setns(netnsFd, CLONE_NEWNET) != 0) {
        auto message = errnoText("setns into a network namespace");
        ::close(saved_);
        throw HarnessError(message);
    }
}

NetnsEntry::~NetnsEntry() {
    // A thread left in a test namespace would run the rest of the program there: never continue.
    if (::setns(saved_, CLONE_NEWNET) != 0) {
        std::perror("tovek netns harness: cannot return the thread to its network namespace");
        std::abort();
    }
    ::close(saved_);
}

// ---- Namespace ----

Namespace::Namespace(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

Namespace::~Namespace() {
    stopServers();
    ::close(fd_);
}

void Namespace::stopServers() {
    for (auto& server : servers_) {
        server->stop();
    }
}

std::string Namespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ipPath(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runChecked(argv);
}

void Namespace::addAddress(std::string_view device, std::string_view cidr) const {
    std::vector<std::string> args{"address", "add", std::string(cidr), "dev", std::string(device)};
    if (cidr.find(':') != std::string_view::npos) {
        args.push_back("nodad");
    }
    ip(args);
}

void Namespace::setUp(std::string_view device) const { ip({"link", "set", std::string(device), "up"}); }

void Namespace::setDown(std::string_view device) const { ip({"link", "set", std::string(device), "down"}); }

void Namespace::addRoute(std::string_view destination, std::string_view device, std::string_view gateway) const {
    std::vector<std::string> args{"route", "add", std::string(destination)};
    if (!gateway.empty()) {
        args.insert(args.end(), {"via", std::string(gateway)});
    }
    args.insert(args.end(), {"dev", std::string(device)});
    if (destination.find(':') != std::string_view::npos || gateway.find(':') != std::string_view::npos) {
        args.insert(args.begin(), "-6");
    }
    ip(args);
}

void Namespace::sysctl(std::string_view key, std::string_view value) const {
    std::string path = "/proc/sys/" + std::string(key);
    std::replace(path.begin() + 10, path.end(), '.', '/');
    NetnsEntry inside(*this);  // /proc/sys/net shows the namespace of the thread that opens it
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw HarnessError(errnoText("sysctl " + std::string(key) + " in " + name_));
    }
    std::string text(value);
    text += '\n';
    ssize_t written = ::write(fd, text.data(), text.size());
    int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        errno = error;
        throw HarnessError(errnoText("sysctl " + std::string(key) + "=" + text + " in " + name_));
    }
}

Tun Namespace::createTun(std::string_view name, bool offloads) const {
    std::string device(name);
    checkInterfaceName(device);
    NetnsEntry inside(*this);  // a TUN device is created in the namespace of the opening thread
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw HarnessError(errnoText("open /dev/net/tun"));
    }
    ifreq request{};
    std::memcpy(request.ifr_name, device.data(), device.size());
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0));
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        auto message = errnoText("TUNSETIFF " + device + " in " + name_);
        ::close(fd);
        throw HarnessError(message);
    }
    const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (offloads && ::ioctl(fd, TUNSETOFFLOAD, features) != 0) {
        auto message = errnoText("TUNSETOFFLOAD " + device + " in " + name_);
        ::close(fd);
        throw HarnessError(message);
    }
    return Tun(fd, device);
}

CommandResult Namespace::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    return runCommand(argv, {.timeout = timeout, .netnsFd = fd_});
}

BackgroundProcess& Namespace::spawn(const std::vector<std::string>& argv) {
    // The log is a memory file: nothing to clean up, readable while the server runs.
    int log = ::memfd_create("tovek-netns-server", MFD_CLOEXEC);
    if (log < 0) {
        throw HarnessError(errnoText("memfd_create"));
    }
    ExecSpec spec{argv, fd_, -1, log, log};
    servers_.push_back(std::make_unique<BackgroundProcess>(spec, log));
    return *servers_.back();
}

void Namespace::waitForListener(Transport transport, std::uint16_t port, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    // A server that ends while we wait will not start listening: say so at once. One that had
    // ended before is old news (a test may have stopped it on purpose).
    std::vector<BackgroundProcess*> watched;
    for (const auto& server : servers_) {
        if (server->running()) {
            watched.push_back(server.get());
        }
    }
    for (;;) {
        {
            NetnsEntry inside(*this);
            if (portInUse(transport, port)) {
                return;
            }
        }
        std::string diagnosis;
        bool serverDied = false;
        for (const auto& server : servers_) {
            bool alive = server->running();
            serverDied = serverDied || (!alive && std::count(watched.begin(), watched.end(), server.get()));
            diagnosis +=
                "\n  " + server->argv().front() + (alive ? " (running)" : " (exited)") + ": " + server->output();
        }
        if (serverDied || Clock::now() >= deadline) {
            throw HarnessError("nothing " + std::string(transport == Transport::Tcp ? "listens on TCP" : "bound UDP") +
                               " port " + std::to_string(port) + " in " + name_ + diagnosis);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Namespace::takeInterfaceName() {
    for (int index = 0;; ++index) {
        auto name = "eth" + std::to_string(index);
        if (usedNames_.insert(name).second) {
            return name;
        }
    }
}

// ---- NetnsRun ----

NetnsRun::NetnsRun() {
    if (auto reason = netnsUnavailableReason()) {
        throw HarnessError("network namespaces unavailable: " + *reason);
    }
    prefix_ = detail::runPrefix({::getpid(), nextSerial++});
    std::set<std::string> live;
    {
        std::lock_guard lock(liveMutex);
        livePrefixes.insert(prefix_);
        live = livePrefixes;
    }
    try {
        detail::sweepStaleRuns(live);

        // The guardian holds the read end only: when this process ends, however it ends, the kernel
        // closes the write end and the guardian removes whatever of this run is left.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw HarnessError(errnoText("pipe2"));
        }
        guardianPipe_ = fds[1];
        try {
            guardian_ =
                startProcess({.argv = {TOVEK_NETNS_GUARDIAN_PATH, prefix_}, .stdinFd = fds[0], .newSession = true});
        } catch (...) {
            ::close(fds[0]);
            throw;
        }
        ::close(fds[0]);
    } catch (...) {
        if (guardianPipe_ >= 0) {
            ::close(guardianPipe_);
        }
        std::lock_guard lock(liveMutex);
        livePrefixes.erase(prefix_);
        throw;
    }
}

NetnsRun::~NetnsRun() {
    for (const auto& failure : removeAll()) {
        std::fprintf(stderr, "tovek netns harness: teardown: %s\n", failure.c_str());
    }
    ::close(guardianPipe_);
    if (!waitFor(guardian_, std::chrono::seconds(10))) {
        ::kill(guardian_, SIGKILL);
        ::waitpid(guardian_, nullptr, 0);
    }
    std::lock_guard lock(liveMutex);
    livePrefixes.erase(prefix_);
}

std::vector<std::string> NetnsRun::removeAll() {
    std::vector<std::string> names;
    for (auto& ns : namespaces_) {
        ns->stopServers();
    }
    for (auto& ns : namespaces_) {
        names.push_back(ns->name());
    }
    namespaces_.clear();
    // Host-side ends go explicitly: a namespace outlives its name while anything still holds it (an
    // open TUN or socket, a thread entered into it), and its veths with it.
    for (const auto& link : hostLinks_) {
        runCommand({ipPath(), "link", "delete", link});
    }
    hostLinks_.clear();
    auto failures = detail::removeNamespaces(names, ::getpid());
    for (auto& failure : detail::removeScratchFolders(prefix_)) {
        failures.push_back(std::move(failure));
    }
    return failures;
}

std::filesystem::path NetnsRun::scratchFolder(std::string_view label) {
    checkLabel(label, "scratch folder");
    const std::string path = detail::scratchPath(prefix_, label);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw HarnessError(errnoText("mkdir " + path));
    }
    return path;
}

void NetnsRun::teardown() {
    auto failures = removeAll();
    if (!failures.empty()) {
        std::string message = "teardown of " + prefix_ + " left:";
        for (const auto& failure : failures) {
            message += "\n  " + failure;
        }
        throw HarnessError(message);
    }
}

Namespace& NetnsRun::addNamespace(std::string_view label) {
    checkLabel(label, "namespace");
    auto name = prefix_ + std::string(label);
    if (std::any_of(namespaces_.begin(), namespaces_.end(), [&](const auto& ns) { return ns->name() == name; })) {
        throw HarnessError("namespace " + name + " exists already");
    }
    runChecked({ipPath(), "netns", "add", name});
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        auto message = errnoText("open /run/netns/" + name);
        detail::removeNamespaces({name}, ::getpid());
        throw HarnessError(message);
    }
    namespaces_.push_back(std::unique_ptr<Namespace>(new Namespace(name, fd)));
    auto& ns = *namespaces_.back();
    ns.setUp("lo");
    return ns;
}

Veth NetnsRun::connect(Namespace& a, Namespace& b, std::string nameInA, std::string nameInB) {
    if (&a == &b) {
        throw HarnessError("a veth needs two different namespaces");
    }
    nameInA = nameInA.empty() ? a.takeInterfaceName() : nameInA;
    nameInB = nameInB.empty() ? b.takeInterfaceName() : nameInB;
    checkInterfaceName(nameInA);
    checkInterfaceName(nameInB);
    a.claimInterfaceName(nameInA);
    b.claimInterfaceName(nameInB);
    // Created straight inside both namespaces, so the same name may be used on each side.
    runChecked({ipPath(), "link", "add", nameInA, "netns", a.name(), "type", "veth", "peer", "name", nameInB, "netns",
                b.name()});
    a.setUp(nameInA);
    b.setUp(nameInB);
    return {&a, nameInA, &b, nameInB};
}

Veth NetnsRun::connectToHost(Namespace& ns, std::string nameInNs) {
    nameInNs = nameInNs.empty() ? ns.takeInterfaceName() : nameInNs;
    checkInterfaceName(nameInNs);
    ns.claimInterfaceName(nameInNs);
    auto hostName = "tvk" + std::to_string(::getpid()) + "h" + std::to_string(nextHostLink++);
    checkInterfaceName(hostName);
    runChecked({ipPath(), "link", "add", hostName, "type", "veth", "peer", "name", nameInNs, "netns", ns.name()});
    hostLinks_.push_back(hostName);
    runChecked({ipPath(), "link", "set", hostName, "up"});
    ns.setUp(nameInNs);
    return {&ns, nameInNs, nullptr, hostName};
}

}  // namespace tovek::netns
