#pragma once

// Does an ordinary application request reach the internet and come back with a real answer, and did it pass
// through the guard? One DNS-over-HTTPS probe answers both: it POSTs the 17-byte root NS query with a fresh
// transaction id to a resolver of DiagnosticResolver the way any application would (the system proxy settings
// choose the proxy; nothing binds an interface), judges the reply against this very query, and keeps the local
// socket its connection used. The request check then looks for that socket among those the core saw in the
// same diagnostic round: finding it proves the request went through the guard.
//
//     DiagnosticResponse answer = co_await DiagnosticResponse::fetch(DiagnosticResolver::cloudflare,
//                                                                    status.systemProxyPort, &systemProxies);
//     if (answer.validAnswer && answer.socket) { ... look for *answer.socket among the core's sockets ... }
//
// Every network outcome, good or bad, is a DiagnosticResponse with one Chinese line in `detail`; the probe
// throws only rt::CancellationError, when the calling task is cancelled. Each probe has a session and a
// connection of its own (nothing is reused, so the socket is one the core can have seen); time-outs of 6 s
// without data and 8 s in all, and a body capped at 4,096 bytes read as it arrives, bound it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacSupport/IPC/DiagnosticResolver.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ProxySettings;

// The socket evidence of one probe, taken from its connection's metrics: kept only when the request went out
// once, unredirected, on a new connection to the expected peer (the core's local proxy on loopback when one is
// expected, else the resolver's port 443).
class ProbeMetrics {
    // Locked: every member under lock_.
public:
    ProbeMetrics(DiagnosticResolver target, std::optional<int> expectedProxy)
        : target_(target), expectedProxy_(expectedProxy) {}
    ProbeMetrics(const ProbeMetrics&) = delete;
    ProbeMetrics& operator=(const ProbeMetrics&) = delete;

    // Checks in order, the first failure ends it: no redirect; exactly one transaction, on a new connection
    // (`connects` 1); the response's URL is the target's; then a local address and a port of 1 to 65535; with a
    // proxy expected, local and remote "127.0.0.1" and the remote port the proxy's (`proxy` true); without, the
    // remote address the target's raw value on port 443 (`proxy` false). The first four record nothing; the
    // last ones clear what was matched. Safe on any thread.
    void collect(const http::ConnectionFacts& facts, const std::string& url);
    std::optional<DiagnosticSocket> matched() const;

private:
    mutable std::mutex lock_;
    const DiagnosticResolver target_;
    const std::optional<int> expectedProxy_;
    std::optional<DiagnosticSocket> matched_;
};

struct DiagnosticResponse {
    static constexpr std::size_t bodyLimit = 4096;

    DiagnosticResolver target;
    // The local socket of the request's connection: only with a valid answer, and only when it qualified.
    std::optional<DiagnosticSocket> socket;
    std::string detail;
    bool validAnswer = false;

    // Test-only inputs of the probe's session, never read from the environment or a file: PEM text of CA
    // certificates trusted beside the system's roots, and libcurl connect-to entries
    // ("host:port:connect-host:connect-port"; the URL, Host and TLS name keep the resolver's address).
    struct TestConfiguration {
        std::string extraTrustAnchors;
        std::vector<std::string> connectTo;
    };

    // Probes `target`. `expectedProxy`: the core's local HTTP proxy port when system proxy mode is on (the
    // system should send the request to 127.0.0.1 there), none when the request should go straight to the
    // resolver through the utun. `settings`: the system proxy settings, read once at the start; the request
    // takes the proxy they choose for the resolver's URL (requestProxy: automatic configuration, which is not
    // evaluated, and unreadable settings go direct).
    static rt::Awaitable<DiagnosticResponse> fetch(DiagnosticResolver target, std::optional<int> expectedProxy,
                                                   const ProxySettings* settings);
    // The same with test inputs. Hand `test` over as a named value: braced in the awaiting expression it meets
    // the GCC 12 pitfall of Runtime.hpp (its strings destroyed twice). For the same reason the form above is an
    // overload, not a default argument, which every awaiting caller would brace in its own expression.
    static rt::Awaitable<DiagnosticResponse> fetch(DiagnosticResolver target, std::optional<int> expectedProxy,
                                                   const ProxySettings* settings, TestConfiguration test);

    // The detail of a failure by its URL error code (Platform/Errors/URLError.hpp); "系统网络请求失败（N）" with
    // the code for the codes without a text of their own.
    static std::string failureDetail(long code);
};

}  // namespace tovek
