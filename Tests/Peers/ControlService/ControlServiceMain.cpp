// tovek_control_service_server: the fake control-API service as a program, for tests in namespaces (names from dnsmasq,
// the gateways' ports 443 and 80 on one address).
//
//   tovek_control_service_server --listen ADDRESS [--https-port 443] [--http-port 80] [--clock-offset SECONDS]
//                         --key-id ID --state DIR [--signing-key PEM] [--certificate PEM --certificate-key PEM]
//                         [--account JSON] [--log FILE] [--control PATH] GATEWAY...
//
// It writes DIR/ca.pem (the per-run CA, which its certificate chains to without --certificate) and DIR/public-key
// (the raw Ed25519 key, base64url), then "ready <https port> <http port>" on stdout, and serves until it is sent
// SIGTERM or SIGINT. --signing-key signs with the given key (the build's generated test key) instead of a fresh
// one; --certificate and --certificate-key serve a certificate of another CA (the road rig's). --account serves
// one scripted account (ServiceAccount.hpp: AccountScript's members, rule files by path); --log appends every
// request with its client's address as a JSON line. --control listens on a Unix socket for one command a line
// (ServiceAccount::command), each answered with one line, "ok" or "error: ...".

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlService.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "ServiceAccount.hpp"

namespace {

using namespace tovek;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The control socket: one client at a time, one command a line, one answer a line.
class ControlLines {
public:
    ControlLines(const std::string& path, std::function<std::string(std::string_view)> command)
        : path_(path), command_(std::move(command)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listener_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ControlLines() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

private:
    // Waits for `fd` to be readable, a slice at a time so that the destructor is heard.
    bool readable(int fd) {
        while (!stop_) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 100) > 0) return true;
        }
        return false;
    }
    void serve() {
        while (readable(listener_)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string pending;
            char buffer[4096];
            while (readable(client)) {
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(got));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    std::string reply = command_(line) + "\n";
                    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                }
            }
            ::close(client);
        }
    }

    std::string path_;
    std::function<std::string(std::string_view)> command_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    controlservice::ControlService::Options options;
    std::string state, certificate, certificateKey, account, control;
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
        } else if (argument == "--signing-key") {
            options.signingKeyPem = readText(value());
        } else if (argument == "--certificate") {
            certificate = readText(value());
        } else if (argument == "--certificate-key") {
            certificateKey = readText(value());
        } else if (argument == "--account") {
            account = readText(value());
        } else if (argument == "--log") {
            options.logFile = value();
        } else if (argument == "--control") {
            control = value();
        } else {
            gateways.push_back(argument);
        }
    }
    if (state.empty() || gateways.empty() || certificate.empty() != certificateKey.empty() ||
        (!control.empty() && account.empty())) {
        std::cerr << "usage: tovek_control_service_server --listen ADDRESS --key-id ID --state DIR [--signing-key PEM]"
                     " [--certificate PEM --certificate-key PEM] [--account JSON] [--log FILE]"
                     " [--control PATH (with --account)] GATEWAY...\n";
        return 2;
    }
    if (!certificate.empty()) options.identity = testpeers::TestIdentity{certificate, certificateKey};
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the servers' threads start, so only sigwait sees them

    try {
        std::shared_ptr<controlservice::ServiceAccount> scripted;
        if (!account.empty()) {
            scripted = std::make_shared<controlservice::ServiceAccount>(controlservice::AccountScript::parse(account));
        }
        controlservice::ControlService service(gateways, options);
        if (scripted) service.endpoints([scripted](const testpeers::SeenRequest& r) { return scripted->answer(r); });
        std::unique_ptr<ControlLines> lines;
        if (!control.empty()) {
            lines = std::make_unique<ControlLines>(
                control, [scripted](std::string_view line) { return scripted->command(line); });
        }
        std::ofstream(state + "/ca.pem") << service.caPem();
        std::ofstream(state + "/public-key") << encoding::base64UrlEncode(service.publicKey());
        std::cout << "ready " << service.httpsPort() << " " << service.httpPort() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& failure) {
        std::cerr << "tovek_control_service_server: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
