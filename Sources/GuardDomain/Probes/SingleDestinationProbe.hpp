#pragma once

// The pieces of one probe through a line: the lease that carries the teardown of whatever the probe has
// opened so far between the probe, its timer and the caller's cancellation; the adapters that put the
// line's streams behind the DNS exchange's ProbeStream; and the connector that opens the path through the
// line by the peer's protocol. NodeHealthProbe (NodeHealthProbe.hpp) builds its probes from them.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "GuardDomain/Health/HealthDNSExchange.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// Shared by one probe, its timer and the caller's cancellation handler (which runs on whatever thread
// cancels the task). Holds one teardown action at a time; once cancelled it stays cancelled and runs every
// action handed to it at once. Actions never run under the lock and each runs at most once; releasing the
// lease drops a held action without running it.
class ProbeLease {
    // Locked: every member under lock_.
public:
    using Action = std::function<void()>;

    // Replaces the held action (the previous one is dropped, not run); after cancel() runs `action` at once.
    void install(Action action);
    // Sets cancelled and runs the held action, if any. Any thread, idempotent, never fails.
    void cancel() noexcept;
    // The probe payload has been written: from now on a silent line means a silent destination.
    void markAwaiting() noexcept;
    bool awaiting() const noexcept;
    bool cancelled() const noexcept;

private:
    mutable std::mutex lock_;
    Action action_;
    bool cancelled_ = false;
    bool awaitingDNS_ = false;
};

// A line's stream (a Hysteria 2 TCP stream, a VLESS or HTTP CONNECT stream) as a ProbeStream. A Hysteria 2
// stream that the server ends before its whole TCP response reads here as an end before any byte, which the
// exchanges judge as such. Reads wait without a time-out; the probe's timer bounds them.
class AppleProbeStream final : public ProbeStream {
public:
    explicit AppleProbeStream(AppleStreamPtr stream) : stream_(std::move(stream)) {}
    rt::Awaitable<void> send(Bytes bytes) override;
    rt::Awaitable<Chunk> receive(std::size_t maximum) override;
    rt::Awaitable<void> end() override;
    void cancel() noexcept override { stream_->cancel(); }

private:
    AppleStreamPtr stream_;
};

// Where one probe goes.
struct ProbeTarget {
    Destination destination;
    std::string text;  // "a.b.c.d:port" or "[v6]:port"
    std::optional<Bytes> additionalTrustAnchor;
};

// Opens the path through a line to one destination, ready for the probe payload. It installs in the lease
// the teardown of everything it opened as soon as it exists, so that a cancellation racing the opening
// leaves nothing behind. Tests replace it with scripted streams.
using ProbeConnector = std::function<rt::Awaitable<std::shared_ptr<ProbeStream>>(
    const TunnelProfile& profile, const ProbeTarget& target, std::shared_ptr<HysteriaSession> sharedSession,
    std::shared_ptr<ProbeLease> lease)>;

// The real paths: a TCP stream of a Hysteria 2 session (the shared one when given, else a new session that
// the teardown closes), an HTTP CONNECT stream through a temporary exit, or a VLESS stream for any other
// protocol; whatever it opens binds to the physical interface `selection` chooses.
ProbeConnector lineProbeConnector(PhysicalSelectionPtr selection);

// The HTTP probe request: "HEAD / HTTP/1.0", then the Host header with the authority.
Bytes httpProbeRequest(const std::string& authority);

// True when the first 12 bytes of an answer are an HTTP/1.0 or 1.1 status line with a code from 100 to 599.
bool isHTTPStatusLine(ByteView first12);

// Sends the HTTP probe request and waits for the first 12 bytes of the answer. Returns when they are a status
// line; "HEALTH_TARGET" when they are not, when the stream ends first (then "EXIT_EOF" with `exitCheck` when
// nothing at all came back) or brings more than 65,535 bytes. The stream is cancelled on every way out.
rt::Awaitable<void> exchangeHTTPProbe(ProbeStream& stream, const std::string& authority, DNSExchangeOptions options);

}  // namespace tovek
