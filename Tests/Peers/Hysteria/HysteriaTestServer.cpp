// A Hysteria 2 server for tests: QUIC from ngtcp2 with GnuTLS, HTTP/3 and QPACK from nghttp3. It answers
// the authentication request, relays TCP proxy streams and UDP datagrams to loopback and the ranges it is
// allowed (names only from its own hosts file), and behaves as a plain HTTP/3 server (404) to anything else.
// Single-threaded, one epoll loop.
//
//   tovek_hysteria_server --listen 127.0.0.1:0 --cert C --key K --auth CREDENTIAL [--no-udp] [--reject-auth]
//                         [--allow CIDR]... [--hosts FILE] [--auth-delay MS] [--reauth-delay MS]
//
// --auth-delay answers every authentication request after the server's first that many milliseconds later (a
// client that races a fresh session against a slow one sees the slow one lose). --reauth-delay holds back only
// the authentication requests on a connection already authenticated, so every re-confirmation of a live session
// is slow while a fresh connection authenticates at once: the client replaces its session on each re-confirmation.
//
// The first line on stdout is "LISTENING host:port". Events go to stderr; the credential never does.

#include <csignal>
#include <cstdio>
#include <string>

#include "HysteriaServer.hpp"

using namespace tovek::hyserver;

namespace {

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--listen") {
            const std::string listen = value();
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos) {
                return false;
            }
            options.listenHost = listen.substr(0, colon);
            options.listenPort = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));
        } else if (arg == "--cert") {
            options.cert = value();
        } else if (arg == "--key") {
            options.key = value();
        } else if (arg == "--auth") {
            options.auth = value();
        } else if (arg == "--no-udp") {
            options.udp = false;
        } else if (arg == "--reject-auth") {
            options.rejectAuth = true;
        } else if (arg == "--allow") {
            if (!options.destinations.allow(value())) return false;
        } else if (arg == "--hosts") {
            if (!options.destinations.loadHosts(value())) return false;
        } else if (arg == "--auth-delay" || arg == "--reauth-delay") {
            const std::string delay = value();
            if (delay.empty() || delay.find_first_not_of("0123456789") != std::string::npos || delay.size() > 6)
                return false;
            (arg == "--auth-delay" ? options.authDelayMs : options.reauthDelayMs) = std::stoi(delay);
        } else {
            return false;
        }
    }
    return !options.cert.empty() && !options.key.empty() && !options.auth.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --listen HOST:PORT --cert CERT.pem --key KEY.pem --auth CREDENTIAL [--no-udp] "
                     "[--reject-auth] [--allow CIDR]... [--hosts FILE] [--auth-delay MS] [--reauth-delay MS]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopRequested = true; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    Server server(std::move(options));
    if (!server.start()) {
        return 1;
    }
    server.run();
    logEvent("stopped");
    return 0;
}
