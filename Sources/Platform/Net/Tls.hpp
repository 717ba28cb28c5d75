#pragma once

// OpenSSL client set-up for the platform TLS stream: TLS 1.2 or later, the server name for SNI and
// for the certificate check, the system trust store plus at most one extra anchor, no ALPN, no
// session resumption. Certificate checks are always on; there is no way to turn them off.

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovek::platform::net {

struct TlsClientOptions {
    // A host name (sent as SNI, checked against the certificate's DNS names) or an IP literal
    // (no SNI, RFC 6066 forbids it; checked against the certificate's IP addresses).
    std::string serverName;
    // One more trusted root in PEM, next to the system's (a local fixture's own CA).
    std::optional<std::string> extraAnchorPem;
};

struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The set-up itself failed (a bad anchor, no memory): not a handshake failure.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A client connection object for `fd` (a connected, non-blocking TCP socket), ready for
// SSL_connect. Its context and trust store are shared with the other connections of the same
// trust configuration (the system store, plus the same extra anchor or none), never with one of a
// different anchor; the server-name check is the connection's own.
SslPtr makeTlsClient(const TlsClientOptions& options, int fd);

// What the last failed TLS call left: the certificate verification result when the chain was
// rejected, else the reason of the newest OpenSSL error (0 when there is none). Clears the queue.
struct TlsFailure {
    long verifyResult = X509_V_OK;
    unsigned long reason = 0;
    std::string text;
};
TlsFailure takeTlsFailure(SSL* ssl);

}  // namespace tovek::platform::net
