// Two namespaces joined by a veth: real TCP across it, commands and servers inside, per-namespace
// settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Harness/GTest.hpp"
#include "Smoke/Sockets.hpp"

using namespace std::chrono_literals;
using namespace tovek::netns;
using namespace tovek::netns::test;
using ::testing::HasSubstr;

namespace {

class VethPair : public NetnsTest {
protected:
    void buildNamespaces() override {
        client = &run->addNamespace("client");
        server = &run->addNamespace("server");
        link = run->connect(*client, *server);
        client->addAddress(link.nameInA, "192.0.2.1/24");
        client->addAddress(link.nameInA, "fd00:7e57::1/64");
        server->addAddress(link.nameInB, "192.0.2.2/24");
        server->addAddress(link.nameInB, "fd00:7e57::2/64");
    }

    Namespace* client = nullptr;
    Namespace* server = nullptr;
    Veth link;
};

// Connects from inside `ns`, sends `payload`, half-closes and returns everything read back.
std::string echoRoundTrip(const Namespace& ns, const std::string& ip, std::uint16_t port, const std::string& payload) {
    NetnsEntry inside(ns);
    auto target = endpoint(ip, port);
    auto socket = openSocket(target.family(), SOCK_STREAM);
    check(::connect(socket.fd(), target.address(), target.length), "connect");
    check(static_cast<int>(::send(socket.fd(), payload.data(), payload.size(), MSG_NOSIGNAL)), "send");
    ::shutdown(socket.fd(), SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(socket.fd(), buffer, sizeof buffer, 0)) != 0;) {
        check(static_cast<int>(got), "recv");
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

TEST_F(VethPair, InterfacesAreEthNamedAndUpInsideEachNamespace) {
    EXPECT_EQ(link.nameInA, "eth0");
    EXPECT_EQ(link.nameInB, "eth0");
    for (const Namespace* ns : {client, server}) {
        EXPECT_THAT(ns->ip({"-o", "link", "show", "eth0"}), HasSubstr("state UP")) << ns->name();
        EXPECT_THAT(ns->ip({"-o", "link", "show", "lo"}), HasSubstr(",UP")) << ns->name();
    }
    // A second link takes the next free name on each side.
    auto& third = run->addNamespace("third");
    auto second = run->connect(*client, third);
    EXPECT_EQ(second.nameInA, "eth1");
    EXPECT_EQ(second.nameInB, "eth0");
}

TEST_F(VethPair, TcpEchoCrossesTheVethOverIPv4AndIPv6) {
    struct Case {
        const char* what;
        const char* serverIp;
        std::uint16_t port;
        bool socat;  // a spawned socat instead of a listener made by a thread entered into the namespace
    };
    const Case cases[] = {
        {"IPv4, in-process listener", "192.0.2.2", 7001, false},
        {"IPv6, in-process listener", "fd00:7e57::2", 7002, false},
        {"IPv4, socat", "192.0.2.2", 7003, true},
        {"IPv6, socat", "fd00:7e57::2", 7004, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload = std::string("echo across namespaces: ") + c.what + std::string(3000, '*');
        std::thread echo;
        if (c.socat) {
            bool six = std::string(c.serverIp).find(':') != std::string::npos;
            server->spawn({"socat",
                           (six ? "TCP6-LISTEN:" : "TCP4-LISTEN:") + std::to_string(c.port) + ",reuseaddr,fork",
                           "PIPE"});
            server->waitForListener(Transport::Tcp, c.port);
        } else {
            // The listener is made while entered; the thread that then serves it is not in the namespace.
            Socket listener;
            {
                NetnsEntry inside(*server);
                auto local = endpoint(c.serverIp, c.port);
                listener = openSocket(local.family(), SOCK_STREAM);
                check(::bind(listener.fd(), local.address(), local.length), "bind");
                check(::listen(listener.fd(), 1), "listen");
            }
            echo = std::thread([listener = std::move(listener)] {
                Socket peer(::accept(listener.fd(), nullptr, nullptr));
                char buffer[4096];
                for (ssize_t got; (got = ::recv(peer.fd(), buffer, sizeof buffer, 0)) > 0;) {
                    ::send(peer.fd(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                }
            });
        }
        std::string reply;
        EXPECT_NO_THROW(reply = echoRoundTrip(*client, c.serverIp, c.port, payload));
        EXPECT_EQ(reply, payload);
        if (echo.joinable()) {
            echo.join();
        }
    }
    // Nothing of this listens in the client's namespace or the host's: each namespace has its own ports.
    EXPECT_THROW(client->waitForListener(Transport::Tcp, 7003, 50ms), HarnessError);
}

TEST_F(VethPair, CommandsRunInsideWithStatusOutputAndTimeout) {
    auto ping = client->run({"ping", "-c", "1", "-W", "2", "192.0.2.2"});
    EXPECT_TRUE(ping.ok()) << ping.describe();

    auto failing = server->run({"ls", "/nonexistent-tovek"});
    EXPECT_EQ(failing.exitCode, 2);
    EXPECT_FALSE(failing.ok());
    EXPECT_THAT(failing.err, HasSubstr("nonexistent-tovek"));
    EXPECT_THAT(failing.describe(), HasSubstr("`ls /nonexistent-tovek` exited with 2"));

    // Arguments go to the program as they are: no shell splits or expands them.
    auto literal = client->run({"printf", "%s|", "a b", "$HOME", "*"});
    EXPECT_EQ(literal.out, "a b|$HOME|*|");

    auto input = runCommand({"cat"}, {.input = "fed through stdin", .netnsFd = client->fd()});
    EXPECT_EQ(input.out, "fed through stdin");

    auto started = std::chrono::steady_clock::now();
    auto slow = client->run({"sleep", "30"}, 200ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    EXPECT_THROW(client->run({"tovek-no-such-program"}), HarnessError);
    try {
        client->ip({"link", "set", "nosuchdev", "up"});
        ADD_FAILURE() << "ip accepted a missing device";
    } catch (const HarnessError& error) {
        EXPECT_THAT(error.what(), HasSubstr("ip -n " + client->name() + " link set nosuchdev up"));
        EXPECT_THAT(error.what(), HasSubstr("nosuchdev"));
    }
}

TEST_F(VethPair, ServersAreWatchedAndStopped) {
    auto& sleeper = server->spawn({"sleep", "30"});
    EXPECT_TRUE(sleeper.running());

    // A server that dies before listening is reported with its own output, not as a bare timeout.
    server->spawn({"socat", "TCP4-LISTEN:notaport", "PIPE"});
    try {
        server->waitForListener(Transport::Tcp, 7010, 3s);
        ADD_FAILURE() << "waitForListener returned without a listener";
    } catch (const HarnessError& error) {
        EXPECT_THAT(error.what(), HasSubstr("socat (exited)"));
        EXPECT_THAT(error.what(), HasSubstr("notaport"));
    }

    // UDP servers are found by their bound port.
    server->spawn({"socat", "UDP4-RECVFROM:7011,fork", "PIPE"});
    server->waitForListener(Transport::Udp, 7011, 3s);
    {
        NetnsEntry inside(*client);
        auto target = endpoint("192.0.2.2", 7011);
        auto socket = openSocket(AF_INET, SOCK_DGRAM);
        EXPECT_EQ(askUntilAnswered(socket, target, "ping"), "ping");
    }

    sleeper.stop();
    EXPECT_FALSE(sleeper.running());
    ASSERT_TRUE(sleeper.exitStatus());
    EXPECT_TRUE(WIFSIGNALED(*sleeper.exitStatus()));
    EXPECT_EQ(::kill(sleeper.pid(), 0), -1);
}

TEST_F(VethPair, SysctlChangesOnlyTheNamespace) {
    std::string hostTtl;
    std::ifstream("/proc/sys/net/ipv4/ip_default_ttl") >> hostTtl;
    ASSERT_NE(hostTtl, "77");
    client->sysctl("net.ipv4.ip_default_ttl", "77");
    EXPECT_EQ(client->run({"cat", "/proc/sys/net/ipv4/ip_default_ttl"}).out, "77\n");
    EXPECT_NE(server->run({"cat", "/proc/sys/net/ipv4/ip_default_ttl"}).out, "77\n");
    std::string hostAfter;
    std::ifstream("/proc/sys/net/ipv4/ip_default_ttl") >> hostAfter;
    EXPECT_EQ(hostAfter, hostTtl);
}

}  // namespace
