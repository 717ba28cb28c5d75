// The owners of local sockets read from the kernel: children of a test uid holding real sockets, checked against
// ss; a descriptor two executables share; a reused pid and the time budget through a /proc of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CNative/CoreSocket.h"
#include "Harness/Command.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Usage/ProcessSocketOwners.hpp"
#include "NativeCore/EngineTestSupport.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "Support/TemporaryDirectory.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;

// Uids no one on the host uses. Each test takes a uid of its own (this base plus 0 to 7), and each test process a block
// of eight: CTest starts the tests of this file in parallel with nearly consecutive pids, so blocks of one would
// overlap, and one test would read the sockets of another's children.
uid_t testUid() { return 70'000 + 8 * static_cast<uid_t>(::getpid() % 10'000); }

std::uint16_t portOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

int boundSocket(int type, std::uint16_t port = 0, bool wildcard = false) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

void connectTo(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// A child that becomes `uid`, opens a TCP connection to `listenPort`, a connected UDP socket and a wildcard UDP
// socket, optionally hands the connected UDP socket to /bin/sleep (a second executable), reports its three
// local ports through the pipe and waits to be killed.
struct Child {
    pid_t pid = -1;
    pid_t helper = -1;
    std::uint16_t tcp = 0, udp = 0, wildcard = 0;

    Child(uid_t uid, std::uint16_t listenPort, bool share) {
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            int tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connectTo(tcpFd, listenPort);
            int udpFd = boundSocket(SOCK_DGRAM);
            connectTo(udpFd, 9);
            int wildcardFd = boundSocket(SOCK_DGRAM, 0, true);
            std::uint16_t ports[3] = {portOf(tcpFd), portOf(udpFd), portOf(wildcardFd)};
            pid_t helperPid = -1;
            if (share) {
                helperPid = ::fork();
                if (helperPid == 0) {
                    ::fcntl(udpFd, F_SETFD, 0);  // inherited across exec
                    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                    ::_exit(3);
                }
            }
            if (::write(report[1], ports, sizeof ports) != sizeof ports) ::_exit(4);
            if (::write(report[1], &helperPid, sizeof helperPid) != sizeof helperPid) ::_exit(4);
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        std::uint16_t ports[3] = {};
        EXPECT_EQ(::read(report[0], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
        EXPECT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
        ::close(report[0]);
        tcp = ports[0];
        udp = ports[1];
        wildcard = ports[2];
        // Let the helper reach exec, so its exe link names /bin/sleep.
        if (share) {
            netns::eventually([&] {
                std::error_code error;
                return fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", error).filename() == "sleep";
            });
        }
    }
    ~Child() {
        for (pid_t p : {helper, pid}) {
            if (p > 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    }
};

using SocketTriple = std::tuple<int, int, int>;  // protocol, local port, remote port

// What ss says the sockets of `uid` are.
std::set<SocketTriple> ssSockets(uid_t uid) {
    auto result = netns::runCommand({"ss", "-tunapeH"});
    std::set<SocketTriple> sockets;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("uid:" + std::to_string(uid) + " ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string netid, state, recv, send, local, peer;
        fields >> netid >> state >> recv >> send >> local >> peer;
        auto port = [](const std::string& endpoint) {
            const std::string tail = endpoint.substr(endpoint.rfind(':') + 1);
            return tail == "*" ? 0 : std::stoi(tail);
        };
        sockets.emplace(netid == "tcp" ? 6 : 17, port(local), port(peer));
    }
    return sockets;
}

TEST(ProcessSocketOwnersKernel, TheSocketsOfATestUsersChildrenAgreeWithSs) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("reading other users' processes needs root");
    int listener = boundSocket(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 8), 0);
    const uid_t uid = testUid();
    Child child(uid, portOf(listener), false);
    ASSERT_GT(child.tcp, 0);

    std::vector<tv_socket_row> rows(64);
    const int count = tv_socket_snapshot(rows.data(), static_cast<std::uint32_t>(rows.size()), uid);
    ASSERT_EQ(count, 3);
    std::set<SocketTriple> ours;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(rows[i].pid, child.pid);
        EXPECT_EQ(rows[i].started, tv_process_start(child.pid));
        EXPECT_EQ(rows[i].address_size, 4);
        EXPECT_EQ(fs::path(rows[i].executable), fs::read_symlink("/proc/self/exe"));
        ours.emplace(rows[i].proto, rows[i].local_port, rows[i].remote_port);
    }
    EXPECT_EQ(ours, ssSockets(uid));
    EXPECT_EQ(ours,
              (std::set<SocketTriple>{{6, child.tcp, portOf(listener)}, {17, child.udp, 9}, {17, child.wildcard, 0}}));

    // Through the table: each socket's packets belong to the test program.
    const auto table = ProcessSocketOwners::snapshot(uid);
    const ProcessOwner self = ProcessSocketOwners::owner(fs::read_symlink("/proc/self/exe").string());
    const std::uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(table.at(ProcessSocketOwners::socketKey(6, loopback, child.tcp, loopback, portOf(listener))), self);
    EXPECT_EQ(table.at(ProcessSocketOwners::socketKey(17, loopback, child.udp, loopback, 9)), self);
    ::close(listener);
}

TEST(ProcessSocketOwnersKernel, ADescriptorTwoExecutablesShareBelongsToNeither) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("reading other users' processes needs root");
    int listener = boundSocket(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 8), 0);
    const uid_t uid = testUid() + 1;
    Child child(uid, portOf(listener), true);
    ASSERT_GT(child.helper, 0);

    std::vector<tv_socket_row> rows(64);
    const int count = tv_socket_snapshot(rows.data(), static_cast<std::uint32_t>(rows.size()), uid);
    ASSERT_EQ(count, 4);  // three of the child, the shared one again under sleep
    const auto table = ProcessSocketOwners::table(std::span<const tv_socket_row>(rows.data(), 4));
    const std::uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_FALSE(table.contains(ProcessSocketOwners::socketKey(17, loopback, child.udp, loopback, 9)));
    EXPECT_TRUE(table.contains(ProcessSocketOwners::socketKey(6, loopback, child.tcp, loopback, portOf(listener))));
    ::close(listener);
}

// A user whose processes hold no socket: every dump comes back empty, and the snapshot has no rows (the empty
// table is never sorted, which the undefined-behaviour sanitizer would report).
TEST(ProcessSocketOwnersKernel, AUserWhoseProcessesHoldNoSocketHasNoRows) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("reading other users' processes needs root");
    const uid_t uid = testUid() + 4;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Ends with this test even when the test dies first (a sanitizer's abort).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const char done = 1;
        if (::write(ready[1], &done, 1) != 1) ::_exit(1);
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    std::vector<tv_socket_row> rows(8);
    EXPECT_EQ(tv_socket_snapshot(rows.data(), static_cast<std::uint32_t>(rows.size()), uid), 0);
    EXPECT_TRUE(ProcessSocketOwners::snapshot(uid).empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessSocketOwnersKernel, TheMeterAttributesAProxyClientAndAFlowToTheExecutableOfTheirSockets) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("reading other users' processes needs root");
    int listener = boundSocket(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 8), 0);
    const uid_t uid = testUid() + 3;
    Child child(uid, portOf(listener), false);

    rt::Runtime runtime({.ioThreads = 1});
    auto meter = ProcessTrafficMeter::create(uid, runtime.executor(), runtime.sharedTimeSource());
    auto proxyClient = meter->openProxyClient(child.tcp, portOf(listener));
    auto flow = meter->open(enginetest::ipv4(IPPacket::udp, {127, 0, 0, 1}, child.udp, {127, 0, 0, 1}, 9, 8));
    auto stranger = meter->open(enginetest::ipv4(IPPacket::udp, {127, 0, 0, 1}, 1, {127, 0, 0, 1}, 9, 8));
    meter->flush();
    const ProcessOwner self = ProcessSocketOwners::owner(fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(proxyClient->owner(), self);
    EXPECT_EQ(flow->owner(), self);
    EXPECT_EQ(stranger->owner(), ProcessOwner::unknown);
    ::close(listener);
}

// A /proc of the test's own: each process a folder with status, stat, an exe link and fd links to real sockets
// of the test's uid. One process's stat is a FIFO that answers a different start time the second time it is
// read: its pid was reused while its descriptors were read.
struct FakeProc {
    testsupport::TemporaryDirectory root;
    uid_t uid = testUid() + 2;
    std::vector<int> sockets;

    static std::string stat(int pid, unsigned long long start) {
        std::string text = std::to_string(pid) + " (fake) S";
        for (int i = 0; i < 18; ++i)
            text += " 0";
        return text + " " + std::to_string(start) + " 0 0\n";
    }

    // A process with one UDP socket of the test uid; returns the socket's port.
    std::uint16_t addProcess(int pid, bool reused) {
        const fs::path dir = root.path() / std::to_string(pid);
        fs::create_directories(dir / "fd");
        std::ofstream(dir / "status") << "Name:\tfake\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid
                                      << "\n";
        if (reused) {
            ::mkfifo((dir / "stat").c_str(), 0600);
        } else {
            std::ofstream(dir / "stat") << stat(pid, 12345);
        }
        fs::create_symlink("/usr/bin/fake-" + std::to_string(pid), dir / "exe");
        ::setfsuid(uid);  // the socket belongs to whoever made it: the fake process's user
        int fd = boundSocket(SOCK_DGRAM);
        ::setfsuid(0);
        sockets.push_back(fd);
        struct stat info {};
        ::fstat(fd, &info);
        fs::create_symlink("socket:[" + std::to_string(info.st_ino) + "]", dir / "fd" / "3");
        return portOf(fd);
    }
    ~FakeProc() {
        for (int fd : sockets)
            ::close(fd);
    }
};

// Answers each of `answers` to one open of the FIFO, giving up after a few seconds without a reader.
void serveFifo(const fs::path& fifo, std::vector<std::string> answers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::string& answer : answers) {
        int fd = -1;
        while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::close(fd);
        // Let the reader see the end before the next open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(ProcessSocketOwnersKernel, AReusedPidGivesNoRowsAndTheTimeBudgetEndsTheSnapshot) {
    if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("sockets of another uid need root");
    FakeProc proc;
    const std::uint16_t reusedPort = proc.addProcess(100, true);
    const std::uint16_t steadyPort = proc.addProcess(101, false);
    std::thread fifo(serveFifo, proc.root.path() / "100" / "stat",
                     std::vector<std::string>{FakeProc::stat(100, 1000), FakeProc::stat(100, 2000)});

    const std::string rootText = proc.root.path().string();
    const tv_socket_source source{rootText.c_str(), nullptr, nullptr};
    std::vector<tv_socket_row> rows(8);
    const int count = tv_socket_snapshot_from(rows.data(), 8, proc.uid, &source);
    fifo.join();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rows[0].pid, 101);
    EXPECT_EQ(rows[0].local_port, steadyPort);
    EXPECT_STREQ(rows[0].executable, "/usr/bin/fake-101");
    EXPECT_NE(rows[0].local_port, reusedPort);

    // A clock that has passed 150 ms by the first process: nothing is read.
    fs::remove(proc.root.path() / "100" / "stat");
    std::ofstream(proc.root.path() / "100" / "stat") << FakeProc::stat(100, 1000);
    struct Clock {
        std::uint64_t now = 0;
        static std::uint64_t read(void* context) {
            auto* clock = static_cast<Clock*>(context);
            const std::uint64_t value = clock->now;
            clock->now += 151'000'000;
            return value;
        }
    } late;
    const tv_socket_source slow{rootText.c_str(), &Clock::read, &late};
    EXPECT_EQ(tv_socket_snapshot_from(rows.data(), 8, proc.uid, &slow), 0);
    EXPECT_EQ(tv_socket_snapshot_from(rows.data(), 8, proc.uid, &source), 2);
}

}  // namespace
}  // namespace tovek
