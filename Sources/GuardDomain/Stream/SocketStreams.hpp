#pragma once

// The kinds over Linux sockets: byte streams for TCP clients (bound to the physical interface, or
// plain to a loopback relay), the platform TLS client and accepted TCP connections of the local
// proxy; a datagram flow for connected UDP. All data operations run on the stream's strand over a non-blocking socket:
// a wait for readiness may be abandoned (a time-out, a cancelled caller) without losing a byte, because nothing is read
// until the socket is readable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "GuardDomain/Stream/Dial.hpp"
#include "GuardDomain/Stream/StreamBase.hpp"
#include "Platform/Net/Tls.hpp"

namespace tovek {

// The plumbing of a connection over one socket descriptor, for either face: the descriptor, the
// non-blocking transfer steps and the waits for readiness. Kinds supply the connection and may
// replace the transfer primitives (TLS does).
class DescriptorConnection : public StreamBase {
    // Actor: the socket and its waits only on the strand (the life cycle is StreamBase's, locked).
public:
    // Outcome of one non-blocking transfer step.
    struct Step {
        enum class State { done, wantRead, wantWrite, ended, failed };
        State state = State::done;
        std::size_t bytes = 0;
        std::optional<PlatformCause> cause;
    };

protected:
    explicit DescriptorConnection(const rt::any_io_executor& executor);

    static Step failedStep(int linuxErrno);
    virtual Step readSome(std::uint8_t* data, std::size_t size);
    virtual Step writeSome(const std::uint8_t* data, std::size_t size);
    // Ends the write side after everything written so far.
    virtual Step writeEnd();

    void closeConnection() noexcept override;

    // Waits until the socket is ready for `direction` (on the strand). Past `deadline`:
    // "STREAM_READ_TIMEOUT". The connection closed under the wait: `closedCode`. The caller's
    // cancellation: rt::CancellationError.
    rt::Awaitable<void> waitFor(Step::State direction, std::optional<rt::Instant> deadline, const char* closedCode);
    // Runs steps of `transfer` until one is not a want-state, waiting as each asks.
    template <class Transfer>
    rt::Awaitable<Step> drive(Transfer transfer, std::optional<rt::Instant> deadline, const char* closedCode);

    int fd() noexcept { return descriptor_.is_open() ? descriptor_.native_handle() : -1; }
    // The calling thread's read block (lentBlockSize bytes), lent to one synchronous read step, which copies
    // out what came before it returns: streams hold no read buffer of their own between reads.
    static constexpr std::size_t lentBlockSize = 65'536;
    static std::uint8_t* lentReadBlock();
    static_assert(lentBlockSize >= AppleStream::maximumReceive);

    Descriptor descriptor_;
    // Receives (and sends) run one at a time, in call order.
    rt::FifoGate readGate_;
    rt::FifoGate writeGate_;
};

// A byte stream over one socket descriptor.
class DescriptorStream : public DescriptorConnection, public AppleStream {
public:
    rt::Awaitable<void> start(StartOptions options = {}) override;
    rt::Awaitable<StreamChunk> receive(std::size_t maximum,
                                       std::optional<rt::Duration> timeout = std::nullopt) override;
    rt::Awaitable<void> send(Bytes bytes, bool end = false) override;
    void finish(std::exception_ptr error) override { finishStart(std::move(error)); }
    void cancel() noexcept override { cancelConnection(); }

protected:
    explicit DescriptorStream(const rt::any_io_executor& executor) : DescriptorConnection(executor) {}

    bool readEnded_ = false;
    bool writeEnded_ = false;
};

// A TCP client. `parameters` come from the host's PhysicalSelection for connections over the
// physical network; loopbackRelay() makes the plain, unbound kind for a relay on this machine.
class TcpStream final : public DescriptorStream {
public:
    TcpStream(const rt::any_io_executor& executor, std::string host, std::uint16_t port,
              ConnectionParameters parameters, std::shared_ptr<platform::net::HostResolver> resolver = nullptr);

    // A connection to `host` over the physical interface `selection` chooses now.
    static std::shared_ptr<TcpStream> physical(const rt::any_io_executor& executor,
                                               const PhysicalSelectionPtr& selection, std::string host,
                                               std::uint16_t port);
    // A connection to 127.0.0.1:port, bound to no interface and never through a proxy.
    static std::shared_ptr<TcpStream> loopbackRelay(const rt::any_io_executor& executor, std::uint16_t port);

private:
    rt::Awaitable<void> openConnection(bool failWhenUnreachable) override;
    DialRequest request_;
};

// The platform TLS client: TLS 1.2 or later with SNI and the certificate checked against
// `serverName`, over TCP bound by the selection's interface at start. Any handshake failure, a rejected
// certificate included, is "TLS_CONNECT_FAILED" with PlatformCause tls (the verification result
// when the chain was rejected, else OpenSSL's reason code). `end` sends close_notify, then the
// FIN; a peer's close_notify and a bare TCP close both read as the end.
class TlsStream final : public DescriptorStream {
public:
    TlsStream(const rt::any_io_executor& executor, PhysicalSelectionPtr selection, std::string host, std::uint16_t port,
              std::string serverName, std::optional<std::string> extraAnchorPem = std::nullopt,
              std::shared_ptr<platform::net::HostResolver> resolver = nullptr);

private:
    rt::Awaitable<void> openConnection(bool failWhenUnreachable) override;
    void closeConnection() noexcept override;
    Step readSome(std::uint8_t* data, std::size_t size) override;
    Step writeSome(const std::uint8_t* data, std::size_t size) override;
    Step writeEnd() override;
    Step sslStep(int result, std::size_t bytes);

    PhysicalSelectionPtr selection_;
    std::string host_;
    std::uint16_t port_;
    platform::net::TlsClientOptions options_;
    std::shared_ptr<platform::net::HostResolver> resolver_;
    // The TLS library's receive buffer when it reads ahead: four full records and their overhead.
    static constexpr std::size_t readAheadBufferLength = 4 * (16'384 + 256) + 5;

    platform::net::SslPtr ssl_;
    bool closeNotifySent_ = false;
    // An end or a failure met after some bytes of the same read; the next read reports it.
    std::optional<Step> heldReadStep_;
};

// A TCP connection accepted by a local listener. Ready as soon as it is started.
class AcceptedStream final : public DescriptorStream {
public:
    // Takes ownership of `fd`, a connected stream socket.
    AcceptedStream(const rt::any_io_executor& executor, int fd);

private:
    rt::Awaitable<void> openConnection(bool failWhenUnreachable) override;
};

// A connected UDP socket: one datagram per message, up to 65,535 bytes. An ICMP error the kernel
// reports on the socket (a port unreachable, say) fails the next message operation.
class UdpStream final : public DescriptorConnection, public AppleDatagramFlow {
public:
    UdpStream(const rt::any_io_executor& executor, std::string host, std::uint16_t port,
              ConnectionParameters parameters, std::shared_ptr<platform::net::HostResolver> resolver = nullptr);

    // A datagram flow to `host` over the physical interface `selection` chooses now.
    static std::shared_ptr<UdpStream> physical(const rt::any_io_executor& executor,
                                               const PhysicalSelectionPtr& selection, std::string host,
                                               std::uint16_t port);

    rt::Awaitable<void> start(StartOptions options = {}) override;
    // A caller cancelled while it waits cancels the flow: a datagram exchange has no partial state
    // worth keeping.
    rt::Awaitable<void> sendMessage(Bytes datagram) override;
    rt::Awaitable<Bytes> receiveMessage() override;
    void finish(std::exception_ptr error) override { finishStart(std::move(error)); }
    void cancel() noexcept override { cancelConnection(); }

private:
    rt::Awaitable<void> openConnection(bool failWhenUnreachable) override;
    DialRequest request_;
};

}  // namespace tovek
