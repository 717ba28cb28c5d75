#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Hysteria/HysteriaSession.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/Packets/PacketBufferPool.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Stream/AppleStream.hpp"
#include "GuardDomain/TCP/TCPMachine.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "NativeCore/Engine/PacketMailbox.hpp"
#include "NativeCore/Engine/TCPWriteMailbox.hpp"
#include "NativeCore/Metering/ProcessTrafficMeter.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class ExitAddressFamily;
class NativeFlow;

// What one engine shares with all of its relayed flows. Built once by the engine; every member is used on the
// engine's strand only (the budgets and the recorder are thread-safe besides).
struct FlowServices {
    // Direct upstreams, bound to the physical interface (TcpStream::physical, UdpStream::physical by default).
    using DirectTCP = std::function<AppleStreamPtr(const rt::any_io_executor&, std::string host, std::uint16_t port)>;
    using DirectUDP =
        std::function<AppleDatagramFlowPtr(const rt::any_io_executor&, std::string host, std::uint16_t port)>;

    rt::any_io_executor strand;    // the engine's: the flows, their mailboxes and their tasks run here
    rt::any_io_executor executor;  // under it: line streams keep strands of their own there
    TunnelProfile profile;
    std::shared_ptr<TransitRecorder> diagnostics;
    // The engine's counting output toward the utun.
    std::function<void(ByteView packet)> emit;
    bool largeSegments = false;  // EngineRequest's: emit takes TCP packets beyond the MTU
    std::shared_ptr<PacketQueueBudget> queueBudget;
    std::shared_ptr<DownloadExpansionBudget> expansionBudget;
    std::shared_ptr<ExitAddressFamily> exitFamily;
    // The strand's buffers: TCP segments are built in them and given back once written.
    std::unique_ptr<PacketBufferPool> pool;
    DirectTCP directTCP;
    DirectUDP directUDP;
    // While the engine admits a batch: a flow keeps its latest bare acknowledgement back (a later one
    // supersedes it) and lists itself here; the engine sends what is held once the batch is in. A window of
    // segments read in one wake-up then costs one write toward the utun instead of one per segment.
    bool batching = false;
    std::vector<std::shared_ptr<NativeFlow>> heldAcks;

    // Emits a packet built after `headroom` bytes of `buffer`, then gives the buffer back to the pool.
    void emitPooled(Bytes&& buffer, std::size_t headroom);
    // Sends the acknowledgements the flows held back during a batch.
    void flushHeldAcks();
};

// One relayed flow of the packet engine: a TCP connection of the Mac's application terminated in a TCPMachine,
// or a UDP association, carried directly over the physical interface or through the line (a VLESS or HTTP
// CONNECT stream of its own, or a stream or UDP registration of the engine's shared Hysteria 2 session).
//
// A flow is an object on the engine's strand, not an actor of its own: every member is called there and its
// tasks (the start, the read loop, the mailboxes' workers) run there, so it takes no lock but the budgets'.
// The TCP endpoint runs on monotonic seconds; lastActivity is seconds of the continuous clock (sleep counts as
// idle, a step of the wall clock does not).
class NativeFlow : public std::enable_shared_from_this<NativeFlow> {
    // Confined to the engine's strand.
public:
    static constexpr std::size_t readLimit = 65'536;
    static constexpr std::size_t earlyPacketLimit = 32;
    static constexpr std::int64_t earlyByteLimit = 65'536;
    static constexpr std::size_t udpPayloadLimit = 65'507;

    // What a packet did to the flow it was given to.
    enum class Input {
        taken,          // the flow goes on
        stoppedByThis,  // this packet ended the flow (its reply, a reset or the last ACK, is already out)
        stoppedBefore,  // the flow had ended before: the packet was not looked at
    };

    using BorrowHysteria = std::function<rt::Awaitable<HysteriaSessionPtr>()>;

    struct Setup {
        Uuid id;
        bool direct = false;
        // A proxied flow over a VLESS or HTTP CONNECT line: the stream ProxyPeerStream makes, not yet started.
        AppleStreamPtr vless;
        // A proxied flow over a Hysteria 2 line.
        BorrowHysteria borrowHysteria;
        std::function<void()> closed;
        std::shared_ptr<ProcessTrafficCounter> processTraffic;
        std::shared_ptr<ProxyBusinessRequest> request;
        std::optional<std::function<void()>> diagnosticRead;
        ProxyReadActivity::ReadObserver proxyRead;
        bool familyPending = false;
        std::uint32_t initialSequence = 0;
        std::uint32_t udpID = 1;
    };

    // The flow opened by `packet`. Builds the TCP endpoint from the SYN for a TCP packet (maximum payload: the
    // MTU less the IP and TCP headers); throws what TCPMachine's construction throws.
    static std::shared_ptr<NativeFlow> create(std::shared_ptr<FlowServices> services, IPPacket packet, Setup setup);
    ~NativeFlow();
    NativeFlow(const NativeFlow&) = delete;
    NativeFlow& operator=(const NativeFlow&) = delete;

    // One packet of the flow from the application. The flow takes the packet only when it looks at it: after
    // stoppedBefore the caller still holds it whole and may admit it as a packet of no flow.
    Input input(IPPacket&& packet);
    // Connects the upstream and makes the flow ready; the engine runs it under the flow-start budget.
    rt::Awaitable<void> start();
    // Runs the TCP endpoint's timers (monotonic seconds) and performs their actions.
    void tick(double now);
    // Tears the flow down; sends nothing to the application. Idempotent.
    void stop();
    // Resets the application's side (a TCP reset, or an ICMP port-unreachable for UDP), then stops.
    void fail();
    // A TCP flow not yet stopped: aborts the endpoint and returns its reset, without emitting it.
    std::optional<Bytes> resetPacket();
    // The write mailbox's worker left by stop(), to be awaited by the engine's stop.
    rt::Task<> takeClosingWriter();
    // Emits the acknowledgement held back during a batch, if any.
    void flushHeldAck();

    const Uuid& id() const noexcept { return id_; }
    bool isStopped() const noexcept { return stopped_; }
    bool isTCP() const noexcept { return tcp_.has_value(); }
    bool isDirect() const noexcept { return direct_; }
    bool isReady() const noexcept { return ready_; }
    // A closed TCP connection lingering to acknowledge a stray FIN: done as far as reclaiming goes.
    bool isLingering() const noexcept;
    double lastActivity() const noexcept { return lastActivity_; }
    const std::shared_ptr<ProxyBusinessRequest>& request() const noexcept { return request_; }
    const IPPacket& packet() const noexcept { return packet_; }
    std::optional<TCPMachine::State> tcpState() const noexcept;

    // Continuous-clock seconds: the base of lastActivity.
    static double activityNow();
    // Monotonic seconds: the base of the TCP endpoints.
    static double uptimeNow();

private:
    NativeFlow(std::shared_ptr<FlowServices> services, IPPacket packet, Setup setup);

    // Runs one endpoint operation with the flow's reused action list and performs what it produced.
    template <class Operation>
    void drive(Operation operation);
    void perform(TCPMachine::Actions& actions);
    // A segment of the endpoint toward the application: a bare acknowledgement is held during a batch.
    void emitSegment(Bytes&& buffer, std::size_t headroom);
    void sendHeldAck();
    bool enqueueUpload(std::optional<Bytes> data, bool end);
    void wakeReader();

    rt::Awaitable<void> connect();
    rt::Awaitable<void> sendTCP(Bytes chunk, bool end);
    static rt::Awaitable<void> readLoop(std::weak_ptr<NativeFlow> weak);
    rt::Awaitable<bool> readOnce();
    void readFailed(std::exception_ptr error);
    static rt::Awaitable<void> writeChunk(std::weak_ptr<NativeFlow> weak, Bytes chunk, bool end);
    static rt::Awaitable<void> consumeDatagram(std::weak_ptr<NativeFlow> weak, IPPacket packet);

    rt::Awaitable<void> process(IPPacket packet);
    rt::Awaitable<void> sendUDP(const IPPacket& packet);
    void deliverUDP(ByteView payload);
    void sendEarly();

    const std::shared_ptr<FlowServices> services_;
    const Uuid id_;
    IPPacket packet_;
    const std::function<void()> closed_;
    std::optional<TCPMachine> tcp_;
    AppleStreamPtr stream_;
    AppleDatagramFlowPtr datagrams_;
    AppleStreamPtr vless_;
    const bool direct_;
    bool familyPending_;
    HysteriaSessionPtr hysteria_;
    const BorrowHysteria borrowHysteria_;
    const std::uint32_t udpID_;
    std::shared_ptr<DatagramInbox> inbox_;
    rt::Task<> reader_;
    bool stopped_ = false;
    bool ready_ = false;
    std::vector<IPPacket> earlyPackets_;
    std::int64_t earlyBytes_ = 0;
    double lastActivity_;
    std::shared_ptr<PacketMailbox> mailbox_;
    std::shared_ptr<TCPWriteMailbox> writer_;
    rt::Task<> closingWriter_;
    // Opened when the upstream is connected, failed when the flow stops first: the first upload waits on it.
    rt::Latch readiness_;
    // Woken when the endpoint has room to receive again, and at the stop: the read loop waits on it.
    rt::Signal readable_;
    bool begun_ = false;
    bool expanded_ = false;
    bool readFailurePending_ = false;
    std::optional<Bytes> initialUpload_;
    bool initialUploadTaken_ = false;
    const std::shared_ptr<ProcessTrafficCounter> processTraffic_;
    const std::shared_ptr<ProxyBusinessRequest> request_;
    std::optional<std::function<void()>> diagnosticRead_;
    const ProxyReadActivity::ReadObserver proxyRead_;
    // The endpoint's action list, its capacity kept from call to call.
    TCPMachine::Actions actions_;
    // The bare acknowledgement held back during a batch (its packet after heldAckHeadroom_ bytes).
    Bytes heldAck_;
    std::size_t heldAckHeadroom_ = 0;
    std::uint32_t heldAckNumber_ = 0;
    bool ackHeld_ = false;
    bool ackListed_ = false;  // in the services' heldAcks for this batch
};

}  // namespace tovek
