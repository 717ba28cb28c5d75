// A caller that tries to borrow the installed application's identity: it connects to the broker, then forks; the
// parent becomes the installed application (exec, same pid and start time), while the child, which kept the
// connection, sends a request for a session socket of its own once the parent is the application. It prints one
// line: "closed" when the broker closed the connection unanswered, "ok" when it answered "" (a core was started
// for the child), or the reply code; and "failed: …" when it could not try.
//
//   tovek_broker_attacker APPLICATION
//
// The application's standard input is this program's, so it keeps running while the test holds it open.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "CNative/CoreSocket.h"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/IPC/CoreChannel.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Json/Json.hpp"

using namespace tovek;

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const std::string application = argv[1];
    const int connection = tv_connect(std::string(layout::brokerSocket).c_str());
    if (connection < 0) {
        std::printf("failed: connect\n");
        return 1;
    }
    const pid_t parent = ::getpid();
    const std::uint64_t birth = tv_process_start(parent);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
        // The connection stays open across the exec: only the child uses it.
        const int flags = ::fcntl(connection, F_GETFD);
        ::fcntl(connection, F_SETFD, flags & ~FD_CLOEXEC);
        ::execl(application.c_str(), application.c_str(), static_cast<char*>(nullptr));
        std::printf("failed: exec\n");
        return 1;
    }
    // Until the parent is the application.
    const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string() != application; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string folder = std::string(layout::sessionSocketPrefix) + Uuid::random().string();
    if (::mkdir(folder.c_str(), 0700) != 0) return 1;
    const int listener = tv_listen((folder + "/control.sock").c_str());
    if (listener < 0) return 1;
    CoreChannel channel(connection);
    std::string line;
    try {
        channel.send(BrokerRequest{folder + "/control.sock", birth, false});
        const std::string reply = json::decode<std::string>(toString(channel.receiveBody(15)));
        line = reply.empty() ? "ok" : reply;
    } catch (const MacError&) {
        line = "closed";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}
