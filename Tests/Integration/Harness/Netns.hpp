#pragma once

// Network namespaces for integration tests: real kernels, real peers, nothing left behind.
//
//     TOVEK_REQUIRE_NETNS();                      // from Harness/GTest.hpp: skip, or fail when CI=true
//     tovek::netns::NetnsRun run;                 // prefix "tvk<pid>x<n>-", guardian started
//     auto& client = run.addNamespace("client");  // named "tvk<pid>x<n>-client", lo up
//     auto& server = run.addNamespace("server");
//     auto link = run.connect(client, server);    // veth: eth0 in client <-> eth0 in server, both up
//     client.addAddress(link.nameInA, "192.0.2.1/24");
//     server.addAddress(link.nameInB, "fd00:7e57::2/64");   // IPv6 without duplicate detection
//     auto& echo = server.spawn({"socat", "TCP6-LISTEN:7000,fork,reuseaddr", "PIPE"});
//     server.waitForListener(tovek::netns::Transport::Tcp, 7000);
//     auto ping = client.run({"ping", "-c1", "192.0.2.2"});           // CommandResult
//     {
//         tovek::netns::NetnsEntry inside(client);  // this thread only; sockets made now stay in client
//         int fd = ::socket(AF_INET, SOCK_STREAM, 0);
//     }
//     auto tun = client.createTun("utun7");         // fd of a TUN (IFF_TUN | IFF_NO_PI) inside client
//     client.setUp("utun7");
//     client.addRoute("198.51.100.0/24", "utun7");
//
// Teardown: destroying the run stops the spawned servers and deletes its namespaces (with them go
// their veths, including host-side ends, and TUN devices). A guardian process forked at start does
// the same when the owner dies in any way, SIGKILL included; and each new run first removes the
// namespaces of runs whose owner is gone. Parallel test programs never collide: names carry the
// owner's pid. Interface names stay within Linux's 15 characters.
//
// Use a run from threads in the host namespace (not inside a NetnsEntry): its ip commands inherit
// the caller's namespace. A run is not meant for concurrent use from several threads. A child
// forked without exec keeps the guardian's pipe open, so the guardian then waits for it too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Harness/Command.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::netns {

class NetnsRun;

// Why namespaces cannot be used here (not root, no /dev/net/tun, no iproute2, unshare refused …),
// or nullopt when they can. Checked once per process.
std::optional<std::string> netnsUnavailableReason();

enum class Transport { Tcp, Udp };

// A program started in the background inside a namespace; stopped (SIGTERM to its process group,
// SIGKILL after a grace period) and reaped at the latest when its namespace goes.
class BackgroundProcess {
public:
    BackgroundProcess(const ExecSpec& spec, int logFd);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& argv() const { return argv_; }
    // Still running (reaps it, and remembers how it ended, once it has exited).
    bool running();
    // The wait status once it ended.
    std::optional<int> exitStatus() const { return status_; }
    // Its stdout and stderr so far, interleaved as written.
    std::string output() const;
    // Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int logFd_ = -1;
    std::optional<int> status_;
};

// A TUN device: the descriptor that carries its packets (one IP packet per read or write, no
// packet-information header). Closing it removes the device.
class Tun {
public:
    Tun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ~Tun();
    Tun(Tun&& other) noexcept;
    Tun& operator=(Tun&& other) noexcept;
    Tun(const Tun&) = delete;
    Tun& operator=(const Tun&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Next packet, or nullopt when none arrives within the timeout.
    std::optional<Bytes> readPacket(std::chrono::milliseconds timeout);
    void writePacket(ByteView packet);
    // Hands the descriptor over; the device then lives as long as the new owner keeps it open.
    int release();

private:
    int fd_ = -1;
    std::string name_;
};

// One network namespace of a run. Made by NetnsRun::addNamespace, which owns it.
class Namespace {
public:
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    const std::string& name() const { return name_; }
    // An open descriptor of the namespace, for setns().
    int fd() const { return fd_; }

    // `ip -n <name> args…`; returns stdout, throws HarnessError with the command and stderr.
    std::string ip(const std::vector<std::string>& args) const;
    // "192.0.2.1/24" or "fd00::1/64"; IPv6 addresses are added with nodad so they work at once.
    void addAddress(std::string_view device, std::string_view cidr) const;
    void setUp(std::string_view device) const;
    void setDown(std::string_view device) const;
    // A route to `destination` ("198.51.100.0/24", "0.0.0.0/1", "default", "::/0", "8000::/1")
    // through `device`, and `gateway` when given. "default" is IPv4's; IPv6 is told by a colon.
    void addRoute(std::string_view destination, std::string_view device, std::string_view gateway = {}) const;
    // Writes /proc/sys/<key with dots as slashes> as seen from inside, e.g. "net.ipv4.ip_forward".
    void sysctl(std::string_view key, std::string_view value) const;

    // Creates a TUN device (down, no address) inside this namespace. `name` such as "utun7". With `offloads`
    // its packets cross behind a virtio-net header with checksum and TSO offloads on, as the core's own device.
    Tun createTun(std::string_view name, bool offloads = false) const;

    // Runs a program inside this namespace to completion (argument list, no shell).
    CommandResult run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Starts a server inside this namespace; it is stopped when the namespace is torn down.
    BackgroundProcess& spawn(const std::vector<std::string>& argv);
    // Waits until something in this namespace listens on `port` (TCP) or has bound it (UDP), IPv4
    // or IPv6. Throws HarnessError on timeout, or as soon as a server of this namespace exits, with
    // the output of this namespace's servers.
    void waitForListener(Transport transport, std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The next unused "eth<N>" in this namespace.
    std::string takeInterfaceName();

private:
    friend class NetnsRun;
    Namespace(std::string name, int fd);
    void stopServers();
    void claimInterfaceName(const std::string& name) { usedNames_.insert(name); }

    std::string name_;
    int fd_ = -1;
    std::set<std::string> usedNames_;
    std::vector<std::unique_ptr<BackgroundProcess>> servers_;
};

// The two ends of a veth pair. For a link to the host, b is null and nameInB is the host-side
// name (unique on the machine, "tvk<pid>h<n>").
struct Veth {
    Namespace* a = nullptr;
    std::string nameInA;
    Namespace* b = nullptr;
    std::string nameInB;
};

// Puts the calling thread into a namespace for its lifetime and back where it was afterwards.
// Only this thread moves; sockets and TUN devices it creates meanwhile belong to the namespace and
// stay there.
class [[nodiscard]] NetnsEntry {
public:
    explicit NetnsEntry(const Namespace& ns);
    explicit NetnsEntry(int netnsFd);
    ~NetnsEntry();
    NetnsEntry(const NetnsEntry&) = delete;
    NetnsEntry& operator=(const NetnsEntry&) = delete;

private:
    int saved_ = -1;
};

// The namespaces of one test run.
class NetnsRun {
public:
    // Throws HarnessError when namespaces are unavailable (see netnsUnavailableReason).
    NetnsRun();
    ~NetnsRun();
    NetnsRun(const NetnsRun&) = delete;
    NetnsRun& operator=(const NetnsRun&) = delete;

    // "tvk<pid>x<n>-": every namespace of this run starts with it.
    const std::string& prefix() const { return prefix_; }
    pid_t guardianPid() const { return guardian_; }

    // A new namespace "<prefix><label>" with lo up. Labels: 1-16 of [a-z0-9].
    Namespace& addNamespace(std::string_view label);
    // A veth pair between two namespaces, named by each side's next eth<N> (or as given), both up.
    Veth connect(Namespace& a, Namespace& b, std::string nameInA = {}, std::string nameInB = {});
    // A veth pair between a namespace and the host namespace, both up.
    Veth connectToHost(Namespace& ns, std::string nameInNs = {});

    // A folder of this run for its files (configurations, logs, certificates), "/tmp/<prefix><label>", mode
    // 0700, made when missing; removed with the run's namespaces, and by the guardian or a later run's sweep
    // when the owner dies. Labels as for addNamespace.
    std::filesystem::path scratchFolder(std::string_view label);

    // Stops servers and deletes every namespace now (the destructor does it otherwise); throws
    // HarnessError listing whatever could not be removed. The run stays usable.
    void teardown();

private:
    std::vector<std::string> removeAll();

    std::string prefix_;
    pid_t guardian_ = -1;
    int guardianPipe_ = -1;
    std::vector<std::unique_ptr<Namespace>> namespaces_;
    std::vector<std::string> hostLinks_;
};

}  // namespace tovek::netns
