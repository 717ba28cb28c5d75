// A launch broker for the sandbox tests, until the core's own broker mode exists: the production transport and
// listener (socket activation included), the session socket rule checked against the caller's uid, the installed
// core copied into a private, checked snapshot once, and each core started from the copy as root.
//
//   tovek_test_broker [--answer CODE] [--no-snapshot]
//
// --answer CODE   answers CODE to every request instead of starting a core.
// Exit status: 0 after SIGTERM, 70 when the snapshot of the installed core fails (its code on stderr).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Launch/BrokerTransport.hpp"
#include "MacSupport/Launch/PrivilegedExecutableSnapshot.hpp"
#include "MacSupport/Launch/PrivilegedService.hpp"
#include "Platform/Process/ChildProcess.hpp"

using namespace tovek;

namespace {

std::atomic<bool> stopping{false};

void onTerm(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> answer;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--answer" && i + 1 < args.size()) {
            answer = args[++i];
        } else {
            return 64;
        }
    }
    ::signal(SIGTERM, onTerm);
    ::signal(SIGCHLD, SIG_IGN);  // cores are reaped by the kernel; nobody waits for them here

    const std::filesystem::path core = std::filesystem::path(layout::applicationBundle) / layout::bundleCore;
    std::unique_ptr<PrivilegedExecutableSnapshot> snapshot;
    if (!answer) {
        try {
            snapshot = std::make_unique<PrivilegedExecutableSnapshot>(core, PrivilegedService::requirement(core));
        } catch (const MacError& error) {
            std::fprintf(stderr, "tovek_test_broker: %s\n", error.traceCode().c_str());
            return 70;
        }
    }

    std::mutex lock;
    std::vector<std::unique_ptr<platform::ChildProcess>> cores;
    auto handle = [&](const BrokerRequest& request, const BrokerCaller& caller) -> std::string {
        if (answer) return *answer;
        try {
            PrivilegedService::validateSocket(request.socket, caller.uid);
        } catch (const MacError& error) {
            return error.code();
        }
        auto started = std::make_unique<platform::ChildProcess>(platform::ChildProcess::Options{
            .executable = snapshot->executable().string(),
            .arguments = {request.updater ? "--update" : "--serve", request.socket, std::to_string(caller.uid),
                          std::to_string(caller.pid), std::to_string(request.birth)}});
        try {
            started->start();
        } catch (const std::system_error& error) {
            return "HELPER_POSIX" + std::to_string(error.code().value());
        }
        std::lock_guard guard(lock);
        cores.push_back(std::move(started));
        return "";
    };
    try {
        BrokerServer server(BrokerTransport::listen(layout::brokerSocket), handle);
        std::printf("listening\n");
        std::fflush(stdout);
        server.run(stopping);
    } catch (const MacError& error) {
        std::fprintf(stderr, "tovek_test_broker: %s\n", error.traceCode().c_str());
        return 71;
    }
    return 0;
}
