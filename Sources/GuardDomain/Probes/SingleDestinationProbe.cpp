#include "GuardDomain/Probes/SingleDestinationProbe.hpp"

#include <atomic>
#include <cstring>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Plan/NativeCapabilities.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "GuardDomain/Proxy/ProxyPeerStream.hpp"
#include "GuardDomain/VLESS/VLESSStream.hpp"

namespace tovek {

// ---- Lease ----

void ProbeLease::install(Action action) {
    std::unique_lock guard(lock_);
    if (cancelled_) {
        guard.unlock();
        if (action) action();
        return;
    }
    action_ = std::move(action);
}

void ProbeLease::cancel() noexcept {
    Action taken;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        taken = std::exchange(action_, nullptr);
    }
    if (taken) taken();
}

void ProbeLease::markAwaiting() noexcept {
    std::lock_guard guard(lock_);
    awaitingDNS_ = true;
}

bool ProbeLease::awaiting() const noexcept {
    std::lock_guard guard(lock_);
    return awaitingDNS_;
}

bool ProbeLease::cancelled() const noexcept {
    std::lock_guard guard(lock_);
    return cancelled_;
}

// ---- Stream adapters ----

rt::Awaitable<void> AppleProbeStream::send(Bytes bytes) { co_await stream_->send(std::move(bytes), false); }

rt::Awaitable<ProbeStream::Chunk> AppleProbeStream::receive(std::size_t maximum) {
    std::optional<StreamChunk> chunk;
    try {
        chunk = co_await stream_->receive(maximum);
    } catch (const GuardError& error) {
        if (error.serverCode() != code::HY2_TCP_TRUNCATED) throw;
    }
    if (!chunk) co_return Chunk{{}, true};
    co_return Chunk{std::move(chunk->bytes), chunk->ended};
}

rt::Awaitable<void> AppleProbeStream::end() { co_await stream_->send({}, true); }

// ---- Paths through the line ----

namespace {

rt::Awaitable<std::shared_ptr<ProbeStream>> openHysteria(PhysicalSelectionPtr selection,
                                                         const TunnelProfile::Peer& peer, const ProbeTarget& target,
                                                         std::shared_ptr<HysteriaSession> shared,
                                                         std::shared_ptr<ProbeLease> lease) {
    std::shared_ptr<HysteriaSession> session = shared;
    if (!session) {
        // The session takes the port as 16 bits: a line outside that range is refused before it exists.
        if (peer.port < 1 || peer.port > 65535) throw GuardError::invalidProfile();
        std::string serverName = peer.option("sni");
        if (serverName.empty()) serverName = peer.host;
        auto executor = co_await boost::asio::this_coro::executor;
        session =
            HysteriaSession::create(executor, std::move(selection), peer.host, static_cast<std::uint16_t>(peer.port),
                                    serverName, peer.credential, target.additionalTrustAnchor);
        lease->install([session] { session->close(); });
        co_await session->connect();
    }
    AppleStreamPtr stream = co_await session->openTCP(target.text);
    const bool own = session != shared;
    lease->install([stream, session, own] {
        stream->cancel();
        if (own) session->close();
    });
    // The teardown of the read loop closes a session of our own; a shared one is only borrowed.
    struct OwnedStream final : ProbeStream {
        OwnedStream(AppleStreamPtr stream, std::shared_ptr<HysteriaSession> session)
            : inner(std::move(stream)), session(std::move(session)) {}
        rt::Awaitable<void> send(Bytes bytes) override { return inner.send(std::move(bytes)); }
        rt::Awaitable<Chunk> receive(std::size_t maximum) override { return inner.receive(maximum); }
        rt::Awaitable<void> end() override { return inner.end(); }
        void cancel() noexcept override {
            inner.cancel();
            if (session) session->close();
        }
        AppleProbeStream inner;
        std::shared_ptr<HysteriaSession> session;
    };
    co_return std::make_shared<OwnedStream>(std::move(stream), own ? session : nullptr);
}

rt::Awaitable<std::shared_ptr<ProbeStream>> openProxyPeer(PhysicalSelectionPtr selection,
                                                          const TunnelProfile::Peer& peer, const ProbeTarget& target,
                                                          std::shared_ptr<ProbeLease> lease) {
    auto executor = co_await boost::asio::this_coro::executor;
    AppleStreamPtr stream = ProxyPeerStream::make(executor, selection, peer, target.destination, false);
    lease->install([stream] { stream->cancel(); });
    co_await stream->startWith({});
    co_return std::make_shared<AppleProbeStream>(std::move(stream));
}

}  // namespace

ProbeConnector lineProbeConnector(PhysicalSelectionPtr selection) {
    return [selection = std::move(selection)](
               const TunnelProfile& profile, const ProbeTarget& target, std::shared_ptr<HysteriaSession> shared,
               std::shared_ptr<ProbeLease> lease) -> rt::Awaitable<std::shared_ptr<ProbeStream>> {
        const TunnelProfile::Peer& peer = profile.peer;
        if (peer.isHysteria2()) return openHysteria(selection, peer, target, std::move(shared), std::move(lease));
        return openProxyPeer(selection, peer, target, std::move(lease));
    };
}

// ---- HTTP probe ----

Bytes httpProbeRequest(const std::string& authority) {
    std::string text = "HEAD / HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

bool isHTTPStatusLine(ByteView first12) {
    if (first12.size() < 12) return false;
    auto at = [&](std::size_t i) { return static_cast<char>(first12[i]); };
    auto digit = [&](std::size_t i) { return at(i) >= '0' && at(i) <= '9'; };
    return std::memcmp(first12.data(), "HTTP/1.", 7) == 0 && (at(7) == '0' || at(7) == '1') && at(8) == ' ' &&
           at(9) >= '1' && at(9) <= '5' && digit(10) && digit(11);
}

rt::Awaitable<void> exchangeHTTPProbe(ProbeStream& stream, const std::string& authority, DNSExchangeOptions options) {
    struct CancelOnExit {
        ProbeStream& stream;
        ~CancelOnExit() { stream.cancel(); }
    } teardown{stream};
    rt::CancellationHandler onCancel([&stream] { stream.cancel(); });
    try {
        co_await stream.send(httpProbeRequest(authority));
        if (options.queryWritten) options.queryWritten();
        Bytes head;
        std::size_t total = 0;
        for (;;) {
            co_await rt::checkCancellation();
            ProbeStream::Chunk chunk = co_await stream.receive(NodeHealthProbe::readSize);
            total += chunk.bytes.size();
            const std::size_t wanted = std::min<std::size_t>(12 - head.size(), chunk.bytes.size());
            head.insert(head.end(), chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
            if (head.size() == 12) {
                if (isHTTPStatusLine(head)) co_return;
                throw GuardError::server(code::HEALTH_TARGET);
            }
            if (chunk.end) throw GuardError::server(options.exitCheck && total == 0 ? "EXIT_EOF" : "HEALTH_TARGET");
        }
    } catch (...) {
        // A cancelled caller tears the stream down, which then fails its own read: report the cancellation.
        if (rt::isCancelled()) throw rt::CancellationError();
        throw;
    }
}

// ---- The probe ----

void NodeHealthProbe::checkTimeout(double timeout) {
    if (!(timeout > 0 && timeout <= maximumTimeout)) throw GuardError::invalidProfile();
}

double NodeHealthProbe::milliseconds(rt::Duration elapsed) noexcept {
    return static_cast<double>(elapsed.count()) / 1e6;
}

namespace {

rt::Awaitable<double> connectionProbe(TunnelProfile profile, ProbeTarget target,
                                      std::optional<std::string> httpAuthority, bool exitCheck,
                                      std::shared_ptr<HysteriaSession> shared, std::shared_ptr<ProbeLease> lease,
                                      ProbeConnector connector) {
    const rt::Instant start = rt::now();
    std::shared_ptr<ProbeStream> stream = co_await connector(profile, target, shared, lease);
    DNSExchangeOptions options;
    options.exitCheck = exitCheck;
    options.queryWritten = [lease] { lease->markAwaiting(); };
    if (httpAuthority) {
        co_await exchangeHTTPProbe(*stream, *httpAuthority, std::move(options));
        co_return 1.0;
    }
    co_await exchangeHealthQuery(*stream, std::move(options));
    co_return NodeHealthProbe::milliseconds(rt::now() - start);
}

// The code the timer ended the probe with, once it has: set before the teardown it starts.
using ExpiredCode = std::shared_ptr<std::atomic<const char*>>;

rt::Awaitable<double> probeTimer(double timeout, std::shared_ptr<ProbeLease> lease, ExpiredCode expired) {
    co_await rt::sleepFor(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(timeout)));
    const char* code = lease->awaiting() ? "HEALTH_TARGET_TIMEOUT" : "PROBE_TIMEOUT";
    expired->store(code);
    // Tear down at once: the connection probe may be waiting on something only the teardown ends.
    lease->cancel();
    throw GuardError::server(code);
}

}  // namespace

rt::Awaitable<double> NodeHealthProbe::measure(TunnelProfile profile, Destination destination,
                                               std::string socketAddress, std::optional<Bytes> additionalTrustAnchor,
                                               std::optional<std::string> httpAuthority, bool exitCheck, double timeout,
                                               std::shared_ptr<HysteriaSession> sharedSession,
                                               ProbeConnector connector) {
    checkTimeout(timeout);
    NativeCapabilities::validate(profile);
    if (!profile.peer.isHysteria2()) sharedSession = nullptr;

    auto lease = std::make_shared<ProbeLease>();
    auto expired = std::make_shared<std::atomic<const char*>>(nullptr);
    rt::CancellationHandler onCancel([lease] { lease->cancel(); });
    ProbeTarget target{std::move(destination), std::move(socketAddress), std::move(additionalTrustAnchor)};
    std::exception_ptr failure;
    double value = 0;
    try {
        auto probe = connectionProbe(std::move(profile), std::move(target), std::move(httpAuthority), exitCheck,
                                     std::move(sharedSession), lease, std::move(connector));
        auto timer = probeTimer(timeout, lease, expired);
        value = co_await rt::race(std::move(probe), std::move(timer));
    } catch (...) {
        failure = std::current_exception();
    }
    // The timer's teardown can end the connection probe first, with the teardown's own cancellation, on another
    // thread: the probe still ran out of time, and a time-out it is (a cancelled caller stays a cancellation).
    if (const char* code = expired->load();
        code != nullptr && failure && !rt::isCancelled() && OperationFailure::isCancellation(failure)) {
        failure = std::make_exception_ptr(GuardError::server(code));
    }
    lease->cancel();
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

}  // namespace tovek
