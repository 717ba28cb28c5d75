// tovek_fault_relay: stands in front of line servers and makes their path fail on command, where the kernel
// has no netem.
//
//   tovek_fault_relay --listen ADDR:PORT --to ADDR:PORT [--listen ADDR:PORT --to ADDR:PORT]... --control PATH
//
// Each --listen takes TCP and UDP on that port (port 0: the system chooses one free for both) and forwards
// them to the --to after it. ADDR is numeric IPv4, or IPv6 in brackets. Each bound listener is named on stderr
// ("listening 127.0.0.1:41234"), then "ready" goes to stdout.
//
// PATH becomes a unix stream socket: one command a line, each answered "ok" or "error: <why>":
//   pass | drop | stall | refuse | delay MS | cut
// (what each does: FaultRelay.hpp), each also written to stderr with its answer ("command drop: ok"). The relay
// starts in pass. SIGTERM or SIGINT ends it.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "FaultRelay.hpp"

using namespace tovek::testpeers;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "tovek_fault_relay: " << why
              << "\nusage: tovek_fault_relay --listen ADDR:PORT --to ADDR:PORT [--listen … --to …]... --control PATH\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<RelayRoute> routes;
    std::string control;
    bool awaitingTo = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) usage(option + " needs a value");
        std::string value = argv[++i];
        if (option == "--control") {
            control = value;
            continue;
        }
        auto endpoint = parsePeerEndpoint(value);
        if (!endpoint) usage("not ADDR:PORT: " + value);
        if (option == "--listen" && !awaitingTo) {
            routes.push_back({*endpoint, {}});
            awaitingTo = true;
        } else if (option == "--to" && awaitingTo) {
            routes.back().to = *endpoint;
            awaitingTo = false;
        } else {
            usage("each --listen needs its --to right after it");
        }
    }
    if (routes.empty() || awaitingTo) usage("each --listen needs its --to right after it");
    if (control.empty()) usage("--control PATH is needed");
    signal(SIGPIPE, SIG_IGN);
    try {
        FaultRelay relay(routes, control);
        for (const auto& endpoint : relay.listening())
            std::cerr << "listening " << endpoint.text() << std::endl;
        std::cout << "ready" << std::endl;
        relay.run();
    } catch (const std::exception& error) {
        std::cerr << "tovek_fault_relay: " << error.what() << std::endl;
        return 1;
    }
}
