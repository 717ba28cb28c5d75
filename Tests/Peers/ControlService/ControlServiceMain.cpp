// tovek_control_service_server: the fake control-API service as a program, for tests in namespaces (names from dnsmasq,
// the gateways' ports 443 and 80 on one address).
//
//   tovek_control_service_server --listen ADDRESS [--https-port 443] [--http-port 80] [--clock-offset SECONDS]
//                         --key-id ID --state DIR GATEWAY...
//
// It writes DIR/ca.pem (the per-run CA to trust) and DIR/public-key (the raw Ed25519 key, base64url), then
// "ready <https port> <http port>" on stdout, and serves until it is sent SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ControlService.hpp"
#include "Platform/Encoding/Base64.hpp"

int main(int argc, char** argv) {
    using namespace tovek;
    controlservice::ControlService::Options options;
    std::string state;
    std::vector<std::string> gateways;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << argument << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--listen") {
            options.address = value();
        } else if (argument == "--https-port") {
            options.httpsPort = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (argument == "--http-port") {
            options.httpPort = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (argument == "--clock-offset") {
            options.clockOffset = std::stod(value());
        } else if (argument == "--key-id") {
            options.keyId = value();
        } else if (argument == "--state") {
            state = value();
        } else {
            gateways.push_back(argument);
        }
    }
    if (state.empty() || gateways.empty()) {
        std::cerr << "usage: tovek_control_service_server --listen ADDRESS --key-id ID --state DIR GATEWAY...\n";
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the servers' threads start, so only sigwait sees them

    controlservice::ControlService service(gateways, options);
    std::ofstream(state + "/ca.pem") << service.caPem();
    std::ofstream(state + "/public-key") << encoding::base64UrlEncode(service.publicKey());
    std::cout << "ready " << service.httpsPort() << " " << service.httpPort() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
