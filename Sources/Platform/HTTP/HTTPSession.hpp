#pragma once

// HTTP sessions over libcurl: what the platform's URL sessions do for the control-API client, the bounded download
// and the probes, and nothing more.
//
//     http::Session session(http::SessionConfiguration{.requestTimeout = 12s, .resourceTimeout = 90s});
//     http::Request request{.url = "https://…/api/auth/me", .timeout = 60s};
//     MySink sink;                                   // gets the head, then the body in pieces
//     http::Response head = co_await session.send(std::move(request), sink);
//
// Every transfer of a session follows the same rules:
//   - TLS 1.2 or later (or the configured minimum), the system's roots plus the configuration's extra anchors,
//     libcurl's host-name check; a session's ServerTrust replaces the chain verification (not the name check);
//   - no cookie engine, no .netrc, no cache, no Accept-Encoding, no HTTP authentication and no client certificate
//     (a 401 or a certificate request is never answered);
//   - a 3xx is the response: no redirect is ever followed;
//   - the head reaches the sink before any body byte; fields of the same name are joined with ", " (so several
//     "Set-Cookie" fields read as one value, as the platform reports them);
//   - time-outs: the idle limit is the smaller of the session's requestTimeout and the request's own timeout,
//     applied to the connection set-up and as a low-speed limit (less than 1 byte/s over that time); the whole
//     transfer is bounded by the session's resourceTimeout. Either ends as URLError::timedOut;
//   - the proxy comes only from the configuration's hook (direct when it is empty); libcurl never reads
//     http_proxy/https_proxy from the environment.
//
// Failures: URLError (Platform/Errors/URLError.hpp) for everything the network or TLS did, by one table
// (urlErrorCode below); rt::CancellationError when the calling task is cancelled, within 100 ms; an exception a
// sink threw, unchanged, after the transfer stopped. URLError::cancelled (-999) is never produced here: a
// refused certificate is a TLS failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "Platform/Bytes.hpp"
#include "Platform/Errors/URLError.hpp"
#include "Platform/Runtime/TaskContext.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek::http {

// Header fields in arrival order; names are compared without regard to ASCII case.
class HeaderFields {
public:
    void add(std::string name, std::string value);
    // Every field of that name, joined with ", " in arrival order; absent when there is none.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string url;
    std::string method = "GET";
    // Sent as given, after libcurl's own Host; an empty value removes a field libcurl would add.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Bytes> body;
    // The longest wait for more data (with the session's requestTimeout, the smaller counts). The platform's
    // default time-out interval.
    rt::Duration timeout = std::chrono::seconds(60);
};

// Where the connection went, as libcurl reports it once the head has arrived.
struct ConnectionFacts {
    std::string localAddress;
    std::uint16_t localPort = 0;
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    long connects = 0;   // new connections made for this transfer
    long redirects = 0;  // always 0: no redirect is followed
};

struct Response {
    long status = 0;
    HeaderFields headers;
    // The announced Content-Length, -1 when there is none (chunked, or a close-delimited body).
    std::int64_t expectedContentLength = -1;
    ConnectionFacts connection;
};

// Receives one transfer's reply on the thread that runs the transfer (the worker pool), never concurrently.
// Throwing from either call stops the transfer at once, before another byte is read; send() then rethrows it.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // The final response head (1xx heads and a proxy's CONNECT answer are not delivered), once per transfer.
    virtual void head(const Response& response) = 0;
    // The next piece of the body, in order; never empty.
    virtual void body(ByteView piece) = 0;
};

// A sink that keeps the whole body; for callers that bound the size some other way (or not at all).
class CollectingSink final : public ResponseSink {
public:
    void head(const Response&) override {}
    void body(ByteView piece) override { bytes.insert(bytes.end(), piece.begin(), piece.end()); }
    Bytes bytes;
};

struct Proxy {
    enum class Kind { direct, http, https, socks5 };
    Kind kind = Kind::direct;
    std::string host;  // a host name or address; an IPv6 address without brackets
    std::uint16_t port = 0;
    // Basic proxy authentication when user is not empty.
    std::string user;
    std::string password;
};

// Chooses the proxy of one request from its URL; called on the transfer's thread. An empty hook is direct.
using ProxyHook = std::function<Proxy(const std::string& url)>;

enum class TLSVersion { tls12, tls13 };

// Judges a server's certificate chain during the TLS handshake in place of OpenSSL's own chain verification
// (libcurl's host-name check still follows). `context` holds the chain and the session's roots; an evaluator
// usually adjusts it (the verification time) and calls X509_verify_cert. Return true to accept. A refusal should
// leave the reason in the context (X509_STORE_CTX_set_error), which selects the URL error; without one it is
// serverCertificateUntrusted. Called on the transfer's thread, outside any task: it must not block.
class ServerTrust {
public:
    virtual ~ServerTrust() = default;
    virtual bool evaluate(X509_STORE_CTX* context, std::string_view host) noexcept = 0;
};

struct SessionConfiguration {
    // The platform's defaults: 60 s for more data, 7 days for a whole transfer.
    rt::Duration requestTimeout = std::chrono::seconds(60);
    rt::Duration resourceTimeout = std::chrono::hours(24 * 7);
    TLSVersion minimumTLS = TLSVersion::tls12;
    ProxyHook proxy;

    // Test-only inputs, never read from the environment or a file by this layer.
    // PEM text of CA certificates trusted beside the system's roots.
    std::string extraTrustAnchors;
    // libcurl's resolve entries, "host:port:address[,address]".
    std::vector<std::string> resolve;
    // libcurl's connect-to entries, "host:port:connect-host:connect-port": the URL, Host and SNI keep the name.
    std::vector<std::string> connectTo;
};

// A set of transfers with shared rules. Copies share nothing mutable; a Session may be used from any thread and
// by any number of transfers at once. Each transfer makes its own connection.
class Session {
public:
    explicit Session(SessionConfiguration configuration, std::shared_ptr<ServerTrust> trust = nullptr);

    const SessionConfiguration& configuration() const noexcept { return configuration_; }

    // Sends `request` and streams the reply into `sink`; returns the response head once the body has ended (the
    // status is not judged). Runs on the worker pool; see the header's comment for the failures.
    rt::Awaitable<Response> send(Request request, ResponseSink& sink) const;

private:
    SessionConfiguration configuration_;
    std::shared_ptr<ServerTrust> trust_;
};

// The URL error for a finished transfer's libcurl result, with the certificate verify result
// (CURLINFO_SSL_VERIFYRESULT) and the system error (CURLINFO_OS_ERRNO, a Linux errno) it reported. 0 for
// success (CURLE_OK). The one table of this mapping.
long urlErrorCode(int curlCode, long verifyResult, int osErrno) noexcept;

}  // namespace tovek::http
