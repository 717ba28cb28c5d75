// The core the broker tests install in the bundle: TovekCore's launch broker for "--launch-broker", and the test
// core of Tests/Peers/Core for every other command line. One program, since the broker starts its cores only from
// a byte-identical copy of itself.
//
//   tovek_broker_core --launch-broker [--idle-check MS]
//   tovek_broker_core [test core options] (--serve | --update) SOCKET UID PID BIRTH
//
// --idle-check MS   the broker's idle check every MS milliseconds instead of every 30 s.
// Exit status of the broker: 0 after its idle stop, 1 when it cannot start (the message and its code on stderr),
// 64 a bad command line.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "GuardDomain/Errors/GuardError.hpp"
#include "NativeCore/Broker/CoreLaunchBroker.hpp"

int tovekTestCoreMain(int argc, char** argv);

namespace {

// The code a start failure carries, for the test to compare.
std::string codeOf(const std::exception& error) {
    if (const auto* coded = dynamic_cast<const tovek::TraceCodeProviding*>(&error)) return coded->traceCode();
    return error.what();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--launch-broker") != 0) return tovekTestCoreMain(argc, argv);
    std::optional<std::chrono::milliseconds> idleCheck;
    if (argc == 4 && std::strcmp(argv[2], "--idle-check") == 0) {
        idleCheck = std::chrono::milliseconds(std::stol(argv[3]));
    } else if (argc != 2) {
        return 64;
    }
    try {
        // The running program's own file, as the snapshot opens it (it follows no link: not /proc/self/exe).
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
#ifdef TOVEK_RELEASE_BUILD
        if (idleCheck) return 64;  // a release build has no other interval
        auto broker = tovek::CoreLaunchBroker::create(self);
#else
        auto broker =
            idleCheck ? tovek::CoreLaunchBroker::create(self, *idleCheck) : tovek::CoreLaunchBroker::create(self);
#endif
        broker->run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Privileged launch service could not start.\n%s\n", codeOf(error).c_str());
        return 1;
    }
    return 0;
}
