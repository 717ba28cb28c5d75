// A REALITY server for the integration tests, on OpenSSL's TLS 1.3 server: it reads
// the raw ClientHello (message callback), opens the sealed session id with its static
// X25519 key, and presents a per-connection Ed25519 certificate whose signature field
// is HMAC-SHA512(authentication key, public key). A client it does not admit gets an
// ordinary self-signed certificate instead, as a REALITY server falling back to its
// cover site would present one. Behind the TLS it relays the decrypted stream to a
// local TCP target, or, with --vless, serves VLESS (with the Vision flow when a client asks
// for it) and relays to the destination each request names, which must be on loopback or in
// a range given by --allow; a domain destination is looked up only in the --hosts file.
//
//   tovek_reality_server --private-key HEX (--target PORT | --vless UUID) [--short-id HEX[,HEX...]]
//                        [--key-update-after BYTES] [--ciphersuites LIST] [--max-age SECONDS]
//                        [--listen ADDRESS:PORT] [--allow CIDR]... [--hosts FILE]
//
// Prints "listening <port>" on stdout once it accepts (on 127.0.0.1 and a port of the system's
// choice unless --listen names them; an IPv6 address in brackets); logs (never keys) go to
// stderr. Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Backlog.hpp"
#include "PeerDestinations.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "RealityServerAuth.hpp"
#include "VLESSServer.hpp"

using namespace tovek;
using namespace tovek::realitytest;

namespace {

struct Options {
    Bytes privateKey;
    std::vector<Bytes> shortIDs;  // each zero-padded to 8 bytes; empty list admits any
    std::uint16_t target = 0;
    std::size_t keyUpdateAfter = 0;  // 0: never
    std::string ciphersuites;
    long maxAge = 120;
    std::optional<Uuid> vless;  // serve VLESS for this user instead of relaying to `target`
    peerdest::Target listen = *peerdest::numericEndpoint("127.0.0.1:0");
    peerdest::DestinationPolicy destinations;
};

Options options;

void logLine(const char* format, const std::string& detail = "") {
    std::fprintf(stderr, "reality-server: %s%s%s\n", format, detail.empty() ? "" : " ", detail.c_str());
}

// What the message callback saw of one connection, and what it decided.
struct ConnectionState {
    Bytes clientHello;
    bool admitted = false;
};

int stateIndex = -1;

ConnectionState* stateOf(SSL* ssl) { return static_cast<ConnectionState*>(SSL_get_ex_data(ssl, stateIndex)); }

void onMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    ConnectionState* state = stateOf(ssl);
    if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && state && state->clientHello.empty() && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == 1) {
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        state->clientHello.assign(bytes, bytes + len);
    }
    if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len == 5 &&
        static_cast<const unsigned char*>(buf)[0] == 24) {
        logLine("client sent a key update");
    }
}

bool shortIDAllowed(const Bytes& shortID) {
    if (options.shortIDs.empty()) return true;
    return std::find(options.shortIDs.begin(), options.shortIDs.end(), shortID) != options.shortIDs.end();
}

int onClientHello(SSL* ssl, int* alert, void*) {
    ConnectionState* state = stateOf(ssl);
    std::optional<Admission> admission;
    if (state && !state->clientHello.empty()) {
        if (auto fields = parseClientHello(state->clientHello)) admission = admit(*fields, options.privateKey);
    }
    const long now = static_cast<long>(std::time(nullptr));
    const bool fresh = admission && std::labs(now - static_cast<long>(admission->seconds)) <= options.maxAge;
    state->admitted = admission && fresh && shortIDAllowed(admission->shortID);
    const RealityCertificate certificate =
        makeCertificate(state->admitted ? ByteView(admission->authenticationKey) : ByteView());
    logLine(state->admitted ? "admitted a client" : "not our client: presenting an ordinary certificate");
    const unsigned char* der = certificate.der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &der, static_cast<long>(certificate.der.size())),
                                                     X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, certificate.privateKey.data(),
                                     certificate.privateKey.size()),
        EVP_PKEY_free);
    if (!x509 || !key || SSL_use_certificate(ssl, x509.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectTarget() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.target);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays between the TLS connection and the target until both directions have ended:
// the client's close_notify half-closes the target, the target's end sends our close_notify.
// The records for the client are written to memory and go out in large sends (not one write a
// record), and the client's records are read ahead in large reads (not two reads a record).
void relay(SSL* ssl, int client, int target) {
    setNonBlocking(client);
    setNonBlocking(target);
    BIO* records = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, records);  // the connection owns it; reads stay on the socket
    SSL_set_read_ahead(ssl, 1);
    constexpr std::size_t high = 1 << 20;
    Backlog toTarget, toClient;
    bool clientEnded = false, targetEnded = false, targetShut = false, notifySent = false;
    bool keyUpdateDone = false;
    std::size_t received = 0;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        while (!clientEnded && toTarget.size() < high) {
            std::size_t n = 0;
            const int ok = SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
            if (ok == 1) {
                toTarget.append(buffer.data(), n);
                received += n;
                if (options.keyUpdateAfter && !keyUpdateDone && received >= options.keyUpdateAfter) {
                    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                    SSL_do_handshake(ssl);  // the KeyUpdate goes to memory at once
                    keyUpdateDone = true;
                    logLine("key update requested");
                }
                continue;
            }
            const int error = SSL_get_error(ssl, ok);
            if (error == SSL_ERROR_WANT_READ) break;
            if (error == SSL_ERROR_ZERO_RETURN) {
                logLine("client sent close_notify");
            } else {
                logLine("client stream ended without close_notify");
                ERR_clear_error();
            }
            clientEnded = true;
        }
        if (!toTarget.sendTo(target)) return;
        if (clientEnded && toTarget.empty() && !targetShut) {
            ::shutdown(target, SHUT_WR);
            targetShut = true;
        }
        while (!targetEnded && toClient.size() < high) {
            const ssize_t n = ::recv(target, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                std::size_t written = 0;
                if (SSL_write_ex(ssl, buffer.data(), static_cast<std::size_t>(n), &written) != 1 ||
                    written != static_cast<std::size_t>(n)) {
                    logLine("write to the client failed");
                    return;
                }
                toClient.takeRecords(records);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            targetEnded = true;
        }
        if (targetEnded && !notifySent) {
            SSL_shutdown(ssl);  // sends close_notify; the client's may still come
            notifySent = true;
            logLine("sent close_notify");
        }
        toClient.takeRecords(records);  // a KeyUpdate answered while reading, or the close_notify
        if (!toClient.sendTo(client)) {
            logLine("write to the client failed");
            return;
        }
        if (clientEnded && targetShut && notifySent && toClient.empty()) return;

        pollfd fds[2] = {{client, 0, 0}, {target, 0, 0}};
        if (!clientEnded && toTarget.size() < high) fds[0].events |= POLLIN;
        if (!toClient.empty()) fds[0].events |= POLLOUT;
        if (!targetEnded && toClient.size() < high) fds[1].events |= POLLIN;
        if (!toTarget.empty()) fds[1].events |= POLLOUT;
        // Records read ahead but not yet opened are no event on the socket.
        if (!clientEnded && toTarget.size() < high && SSL_has_pending(ssl)) continue;
        if (::poll(fds, 2, 30'000) <= 0) {
            logLine("relay idle for 30 s: giving up");
            return;
        }
    }
}

void serve(SSL_CTX* context, int client) {
    timeval limit{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), SSL_free);
    ConnectionState state;
    SSL_set_ex_data(ssl.get(), stateIndex, &state);
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) {
        logLine("handshake failed");
        ERR_print_errors_fp(stderr);
        ::close(client);
        return;
    }
    if (!state.admitted) {
        // An unadmitted client that still got through has nothing to reach here.
        SSL_shutdown(ssl.get());
        ::close(client);
        return;
    }
    if (options.vless) {
        SSL_set_mode(ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        serveVLESS(ssl.get(), client, *options.vless, options.destinations);
        ::close(client);
        return;
    }
    const int target = connectTarget();
    if (target < 0) {
        logLine("cannot reach the target");
        SSL_shutdown(ssl.get());
        logLine("sent close_notify");
    } else {
        relay(ssl.get(), client, target);
        ::close(target);
    }
    ::close(client);
}

bool parseArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        try {
            if (name == "--private-key") {
                options.privateKey = fromHex(value);
            } else if (name == "--target") {
                options.target = static_cast<std::uint16_t>(std::stoi(value));
            } else if (name == "--short-id") {
                for (std::size_t start = 0; start <= value.size();) {
                    const std::size_t comma = std::min(value.find(',', start), value.size());
                    Bytes id = fromHex(value.substr(start, comma - start));
                    id.resize(8, 0);
                    options.shortIDs.push_back(id);
                    start = comma + 1;
                }
            } else if (name == "--key-update-after") {
                options.keyUpdateAfter = static_cast<std::size_t>(std::stoull(value));
            } else if (name == "--ciphersuites") {
                options.ciphersuites = value;
            } else if (name == "--vless") {
                options.vless = Uuid::parse(value);
                if (!options.vless) return false;
            } else if (name == "--max-age") {
                options.maxAge = std::stol(value);
            } else if (name == "--listen") {
                const auto address = peerdest::numericEndpoint(value);
                if (!address) return false;
                options.listen = *address;
            } else if (name == "--allow") {
                if (!options.destinations.allow(value)) return false;
            } else if (name == "--hosts") {
                if (!options.destinations.loadHosts(value)) return false;
            } else {
                return false;
            }
        } catch (...) {
            return false;
        }
    }
    return options.privateKey.size() == 32 && (options.target != 0 || options.vless);
}

}  // namespace

int main(int argc, char** argv) {
    if (!parseArguments(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s --private-key HEX (--target PORT | --vless UUID) [--short-id HEX,...] "
                     "[--key-update-after BYTES] [--ciphersuites LIST] [--max-age SECONDS] [--listen ADDRESS:PORT] "
                     "[--allow CIDR]... [--hosts FILE]\n",
                     argv[0]);
        return 2;
    }
    // A client that has gone must end its connection's thread, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    stateIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    if (SSL_CTX_set1_groups_list(context, "X25519") != 1 ||
        (!options.ciphersuites.empty() && SSL_CTX_set_ciphersuites(context, options.ciphersuites.c_str()) != 1)) {
        std::fprintf(stderr, "reality-server: bad group or cipher suite list\n");
        return 2;
    }
    // Room for several records in one read where a connection reads ahead.
    SSL_CTX_set_default_read_buffer_len(context, 1 << 17);
    SSL_CTX_set_msg_callback(context, onMessage);
    SSL_CTX_set_client_hello_cb(context, onClientHello, nullptr);

    sockaddr_storage address{};
    socklen_t size = peerdest::toSockaddr(options.listen, address);
    const int listener = ::socket(address.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("reality-server: listen");
        return 1;
    }
    const std::uint16_t port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                             : reinterpret_cast<sockaddr_in&>(address).sin_port;
    std::printf("listening %u\n", ntohs(port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::thread(serve, context, client).detach();
    }
}
