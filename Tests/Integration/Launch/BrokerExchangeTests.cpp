// The application's half of the launch transport against a broker running as root (and one that is not): the
// reply, the peer check, brokers that answer nothing or not a reply, the deadline, cancellation, and the launch
// request over it with the core's signature checked first. Needs root (only a root broker is accepted).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "CNative/CoreSocket.h"
#include "CodeSigning.hpp"
#include "Harness/GTest.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/FrameCodec.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "MacSupportTestSupport.hpp"
#include "Platform/Runtime/Runtime.hpp"

using namespace tovek;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using fixtures::macErrorCode;

const BrokerRequest request{"/tmp/tvmac-X/control.sock", 42, false};

struct Exchange : ::testing::Test {
    fixtures::ScratchFolder folder{"tv-bx-"};
    std::string path = (folder.path / "broker.sock").string();
    rt::CancelFlag flag;
    void SetUp() override {
        if (::geteuid() != 0) TOVEK_INTEGRATION_SKIP("the broker's peer check needs a broker running as root");
    }
    std::string exchange(double timeout = 3) { return BrokerTransport::exchange(path, request, timeout, flag); }
};

// A broker of ours on the production server, answering `answer`.
struct Broker {
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::string answer;
    BrokerServer server;
    std::thread thread;
    Broker(const std::string& path, std::string reply)
        : answer(std::move(reply)),
          server(BrokerTransport::listen(path), [this](const BrokerRequest& got, const BrokerCaller& caller) {
              EXPECT_EQ(got, request);
              EXPECT_EQ(caller.pid, ::getpid());
              ++asked;
              return answer;
          }) {
        thread = std::thread([this] { server.run(stop); });
    }
    ~Broker() {
        stop = true;
        thread.join();
    }
};

// A listener that answers each connection by `respond` (on one thread, one connection at a time).
struct RawBroker {
    int listener;
    std::atomic<bool> stop{false};
    std::thread thread;
    RawBroker(const std::string& path, std::function<void(int)> respond) : listener(tv_listen(path.c_str())) {
        EXPECT_GE(listener, 0);
        thread = std::thread([this, respond = std::move(respond)] {
            while (!stop) {
                if (tv_poll_read(listener, 50) <= 0) continue;
                const int fd = tv_accept(listener);
                if (fd >= 0) respond(fd);
            }
        });
    }
    ~RawBroker() {
        stop = true;
        thread.join();
        ::close(listener);
    }
};

std::string frame(const std::string& body) { return toString(FrameCodec::encode(asBytes(body))); }

}  // namespace

TEST_F(Exchange, ARootBrokersReplyComesBack) {
    {
        Broker broker(path, "");
        EXPECT_EQ(exchange(), "");
        broker.answer = "HELPER_SOCKET_OWNER";
        EXPECT_EQ(exchange(), "HELPER_SOCKET_OWNER");
        EXPECT_EQ(broker.asked, 2);
    }
    // Nothing listens any more.
    EXPECT_EQ(macErrorCode([&] { exchange(); }), "HELPER_UNAVAILABLE");
}

TEST_F(Exchange, ABrokerThatIsNotRootIsRefused) {
    // The kernel records the listener's credentials at listen(): bind as root, then listen as nobody.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        if (::listen(fd, 8) != 0) ::_exit(3);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            const char reply[] = "\0\0\0\2\"\"";
            if (c >= 0) (void)!::write(c, reply, sizeof reply - 1);
        }
    }
    for (int i = 0; i < 100 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(macErrorCode([&] { exchange(); }), "HELPER_UNAVAILABLE");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(Exchange, WhatIsNoWholeReplyMakesTheBrokerUnavailable) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"closed at once", ""},
        {"not a string", frame("{}")},
        {"not JSON", frame("HELPER_BUSY")},
        {"cut short", frame("\"HELPER_BUSY\"").substr(0, 8)},
        {"an empty frame", std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        RawBroker broker(path, [&](int fd) {
            (void)!::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
        EXPECT_EQ(macErrorCode([&] { exchange(); }), "HELPER_UNAVAILABLE") << c.name;
    }
}

TEST_F(Exchange, ASilentBrokerRunsIntoTheDeadlineAndCancellationEndsTheWait) {
    const int listener = tv_listen(path.c_str());  // connections queue; nobody answers
    ASSERT_GE(listener, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(macErrorCode([&] { exchange(1); }), "TIMEOUT");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);

    std::thread raise([&] {
        std::this_thread::sleep_for(300ms);
        flag.cancel();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(macErrorCode([&] { exchange(10); }), "cancelled");
    took = std::chrono::steady_clock::now() - start;
    raise.join();
    EXPECT_LT(took, 300ms + 150ms);
    ::close(listener);
}

TEST_F(Exchange, TheLaunchRequestChecksTheCoreThenAsksTheBroker) {
    const fs::path core = folder.path / "TovekCore";
    ASSERT_EQ(fixtures::sign("/bin/true", core, fixtures::testTeam, "com.tovekvpn.native.core"), 0);
    rt::Runtime runtime{{.ioThreads = 2}};
    auto launch = [&](const fs::path& executable) {
        return macErrorCode([&] {
            rt::blockOn(runtime, PrivilegedService::requestLaunch(executable, request.socket, request.birth,
                                                                  request.updater, path));
        });
    };
    {
        Broker broker(path, "");
        EXPECT_EQ(launch(core), "none");
        broker.answer = "HELPER_BUSY";
        EXPECT_EQ(launch(core), "HELPER_BUSY");
        // An unsigned core: refused before the broker is asked.
        EXPECT_EQ(launch("/bin/true"), "HELPER_SIGNATURE");
        EXPECT_EQ(broker.asked, 2);
    }

    // Cancelling the calling task ends the request at once.
    fs::remove(path);  // the broker leaves its socket (under socket activation it is not the broker's)
    const int listener = tv_listen(path.c_str());
    ASSERT_GE(listener, 0);
    auto task = rt::spawn(runtime.executor(),
                          PrivilegedService::requestLaunch(core, request.socket, request.birth, request.updater, path));
    std::this_thread::sleep_for(300ms);
    const auto cancelled = std::chrono::steady_clock::now();
    task.cancel();
    EXPECT_EQ(macErrorCode([&] { rt::blockOn(runtime, task.value()); }), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 200ms);
    ::close(listener);
}
