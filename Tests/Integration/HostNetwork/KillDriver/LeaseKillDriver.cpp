// A core stand-in for the kill-at-every-stage test. "capture <stop> <journal> <resolv.conf> <store> [<uid>]": opens a
// tunnel device, captures TUN mode for the line 203.0.113.9 and then the system proxy, on the Linux back end of
// the network namespace it runs in, and kills itself with SIGKILL just before stage <stop> (a journal save or a
// tool run that changes the host), as a crash would end it; stop 0 runs to the end and prints how many stages
// there were. With <uid>, the system proxy takeover mirrors into that desktop user's GNOME settings. "recover <journal>
// <resolv.conf> <store>": takes the network lock and recovers stale journals, as the next core does.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/Journal.hpp"
#include "MacSupport/Network/LinuxHostNetwork.hpp"
#include "MacSupport/Network/NetworkLease.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "MacSupport/Network/UTunDevice.hpp"
#include "Platform/Encoding/Uuid.hpp"

using namespace tovek;

namespace {

int stage = 0;
int stopAt = 0;

void nextStage() {
    if (++stage == stopAt) ::kill(::getpid(), SIGKILL);
}

// Counts every tool run that changes the host (ip's add, del, change, set; gsettings' set and reset).
class StagedCommands final : public CommandRunning {
public:
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments) override {
        for (const auto& argument : arguments) {
            if (argument == "add" || argument == "del" || argument == "set" || argument == "reset") {
                nextStage();
                break;
            }
            if (argument == "show" || argument == "get") break;
        }
        return inner_.run(path, arguments);
    }

private:
    SystemCommands inner_;
};

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "capture") {
        stopAt = std::atoi(argv[2]);
        StagedCommands commands;
        LinuxHostNetwork host(commands, argv[4]);
        SystemProxyPreferences proxies(argv[5]);
        LeaseJournal journal(Uuid::random().string(), argv[3]);
        const int lock = LeaseJournal::exclusiveLock(argv[3]);
        NetworkLease lease(host, proxies, [&](const std::optional<LeaseRecord>& record) {
            nextStage();
            journal.write(record);
        });
        if (argc == 7) lease.mirrorDesktopOf(static_cast<std::uint32_t>(std::atoi(argv[6])));
        UTunDevice device;
        const auto path = PhysicalPath::discover(host);
        lease.capture(device.name(), path, 1500, true, {"203.0.113.9"});
        lease.captureProxy(device.name(), path, 8080);
        std::printf("%d\n", stage);
        std::fflush(stdout);
        ::close(lock);
        ::_exit(0);  // as a crash after the capture: the journal stays, the device goes
    }
    if (argc == 5 && std::string(argv[1]) == "recover") {
        SystemCommands commands;
        LinuxHostNetwork host(commands, argv[3]);
        SystemProxyPreferences proxies(argv[4]);
        try {
            const int lock = LeaseJournal::exclusiveLock(argv[2]);
            LeaseJournal::recoverStale(host, proxies, PublicResolvers(), argv[2], std::string(argv[2]) + "-quarantine");
            ::close(lock);
        } catch (const MacError& error) {
            std::fprintf(stderr, "%s\n", error.traceCode().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: lease-kill-driver capture <stop> <journal> <resolv.conf> <store> | recover <journal> "
                 "<resolv.conf> <store>\n");
    return 2;
}
