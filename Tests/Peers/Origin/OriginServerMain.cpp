// tovek_origin_server: the web sites of the road rig, in its "web" namespace or on loopback.
//
//   tovek_origin_server [--http ADDR:PORT]... [--https ADDR:PORT --cert FILE --key FILE]...
//                       [--tcp-echo ADDR:PORT]... [--tcp-sink ADDR:PORT]... [--udp-echo ADDR:PORT]...
//                       [--tcp-chaos ADDR:PORT]... [--log FILE]
//
// Every listener option repeats; ADDR is numeric IPv4 or IPv6 in brackets ("[2001:db8::1]:443"); port 0 lets
// the system choose. One certificate and key (PEM; the file may hold the chain) serve every --https listener.
// Each bound listener is named on stderr ("listening http 127.0.0.1:41234"), then "ready" goes to stdout once
// all are up. SIGTERM or SIGINT ends the server.
//
// HTTP/1.1 over every --http and --https listener, keep-alive and pipelined requests answered in order:
//   /              "ok\n"
//   /ip            the client's address as the server saw it, bare text ("203.0.113.7", "2001:db8::7")
//   /head          the request's head, its raw bytes through the blank line
//   /bytes/N       N bytes, streamed with Content-Length, never held whole; the byte at offset i is i % 251
//   /slow?rate=B&seconds=S
//                  B*S bytes of the same pattern at B bytes a second, for S seconds
//   /upload[?rate=B][&hold=S]
//                  reads the whole request body (Content-Length or chunked, any size, at most B bytes a second
//                  when rate is given), then holds the answer back S more seconds, then answers
//                  {"bytes":N,"sha256":"<hex>"} for the body it read; nothing is sent before that
//   anything else  404
// A request body sent to another path is read and dropped before the next request.
//
// --log FILE appends one JSON line per request as its head arrives (before its body): "server" (the listener
// address), "tls", "serverName" (the TLS SNI), "client", "clientPort", "method", "target", "host" (the Host
// field) and "head" (Base64 of the raw head bytes). Text that is not UTF-8 is written as Latin-1.
//
// --tcp-echo sends every byte back until the client closes; --tcp-sink reads and never answers; --udp-echo
// sends each datagram back to its sender; --tcp-chaos runs a transfer both ways that ends as the client's first
// line asks (StreamPorts.hpp).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OriginRoutes.hpp"
#include "StreamPorts.hpp"
#include "StreamingHTTPServer.hpp"

using namespace tovek::testpeers;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr
        << "tovek_origin_server: " << why
        << "\nusage: tovek_origin_server [--http ADDR:PORT]... [--https ADDR:PORT --cert FILE --key FILE]..."
           " [--tcp-echo ADDR:PORT]... [--tcp-sink ADDR:PORT]... [--udp-echo ADDR:PORT]... [--tcp-chaos ADDR:PORT]..."
           " [--log FILE]\n";
    std::exit(2);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<PeerEndpoint> http, https;
    std::vector<std::pair<StreamPortKind, PeerEndpoint>> ports;
    std::string certFile, keyFile, logFile;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) usage(option + " needs a value");
        std::string value = argv[++i];
        auto endpoint = [&] {
            auto parsed = parsePeerEndpoint(value);
            if (!parsed) usage("not ADDR:PORT: " + value);
            return *parsed;
        };
        if (option == "--http") {
            http.push_back(endpoint());
        } else if (option == "--https") {
            https.push_back(endpoint());
        } else if (option == "--tcp-echo") {
            ports.emplace_back(StreamPortKind::tcpEcho, endpoint());
        } else if (option == "--tcp-sink") {
            ports.emplace_back(StreamPortKind::tcpSink, endpoint());
        } else if (option == "--udp-echo") {
            ports.emplace_back(StreamPortKind::udpEcho, endpoint());
        } else if (option == "--tcp-chaos") {
            ports.emplace_back(StreamPortKind::tcpChaos, endpoint());
        } else if (option == "--cert") {
            certFile = value;
        } else if (option == "--key") {
            keyFile = value;
        } else if (option == "--log") {
            logFile = value;
        } else {
            usage("unknown option " + option);
        }
    }
    if (http.empty() && https.empty() && ports.empty()) usage("no listener");
    if (!https.empty() && (certFile.empty() || keyFile.empty())) usage("--https needs --cert and --key");

    // Every thread inherits the blocked signals, so only the wait below takes them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        std::unique_ptr<RequestLog> log;
        if (!logFile.empty()) log = std::make_unique<RequestLog>(logFile);
        StreamingHTTPServer::HeadObserver observer;
        if (log) observer = [&log](const RequestHead& head, const Exchange& exchange) { log->record(head, exchange); };
        std::optional<TestIdentity> identity;
        if (!https.empty()) identity = TestIdentity{readWhole(certFile), readWhole(keyFile)};

        std::vector<std::unique_ptr<StreamingHTTPServer>> servers;
        for (const auto& endpoint : http) {
            servers.push_back(std::make_unique<StreamingHTTPServer>(
                StreamingHTTPServer::Options{.listen = endpoint, .observer = observer}, &serveOrigin));
            std::cerr << "listening http " << servers.back()->endpoint().text() << std::endl;
        }
        for (const auto& endpoint : https) {
            servers.push_back(std::make_unique<StreamingHTTPServer>(
                StreamingHTTPServer::Options{.identity = identity, .listen = endpoint, .observer = observer},
                &serveOrigin));
            std::cerr << "listening https " << servers.back()->endpoint().text() << std::endl;
        }
        static const char* const names[] = {"tcp-echo", "tcp-sink", "udp-echo", "tcp-chaos"};
        for (const auto& [kind, endpoint] : ports)
            std::cerr << "listening " << names[static_cast<int>(kind)] << " " << startStreamPort(kind, endpoint).text()
                      << std::endl;
        std::cout << "ready" << std::endl;
        int signal = 0;
        sigwait(&ending, &signal);
        // The echo threads block in reads and the HTTP connections may be mid-answer; the process ends under them.
        std::_Exit(0);
    } catch (const std::exception& error) {
        std::cerr << "tovek_origin_server: " << error.what() << std::endl;
        return 1;
    }
}
