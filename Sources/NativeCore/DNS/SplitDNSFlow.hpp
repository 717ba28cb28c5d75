#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "GuardDomain/ChinaRules/ChinaRules.hpp"
#include "GuardDomain/DNS/SplitDNS.hpp"
#include "GuardDomain/Health/ProxyReadActivity.hpp"
#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/TCP/TCPMachine.hpp"
#include "GuardDomain/Transit/TransitRecorder.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

// One captured flow to port 53, answered by the core itself: a run of UDP queries from one client socket, or one
// TCP connection carrying DNS over TCP, terminated in a TCPMachine. Each query is resolved by `exchange` in a
// task of its own (at most 16 in flight; more are dropped unanswered), its answer taught to the router
// (`learned`) and written back through `emit`; a failed query gets SERVFAIL. A UDP answer larger than its asker
// takes (512 bytes, or the size its EDNS record offers) goes truncated with TC set, so the asker asks over TCP. A UDP
// flow stops when its last query is done; a TCP flow when its connection ends, on a framing error (a reset), or when
// the engine stops it.
//
// The flow lives on the engine's strand: every member is called there and its query tasks run there, so it takes
// no lock. Times (the TCP endpoint's, the idle time) are seconds of the continuous clock, which counts machine
// sleep and never steps.
class SplitDNSFlow : public std::enable_shared_from_this<SplitDNSFlow> {
    // Confined to the engine's strand (strand_).
public:
    static constexpr std::size_t queryLimit = 16;
    static constexpr std::size_t maximumPayload = 1'200;
    static constexpr double idleSeconds = 120;

    // (query, domestic) -> the answer.
    using Exchange = std::function<rt::Awaitable<Bytes>(Bytes query, bool domestic)>;
    struct Callbacks {
        std::function<void(Bytes packet)> emit;
        std::function<void()> closed;
        std::function<rt::Awaitable<void>(SplitDNS::Question, Bytes answer)> learned;
        std::function<rt::Awaitable<void>(SplitDNS::Question, Bytes answer)> pinIPv4;
        std::function<rt::Awaitable<bool>()> ipv4Only;
    };

    // For a TCP packet (the client's SYN) builds the endpoint, with a random initial sequence number; throws
    // what TCPMachine's construction throws. `rules` absent: every query goes through the line ("global").
    static std::shared_ptr<SplitDNSFlow> create(rt::any_io_executor strand, Uuid id, IPPacket packet,
                                                std::optional<ChinaRules> rules, Exchange exchange, Callbacks callbacks,
                                                std::shared_ptr<TransitRecorder> diagnostics,
                                                std::shared_ptr<ProxyReadActivity> requestActivity);

    // TCP: answers the SYN. UDP: admits the first query. Throws invalidProfile for a malformed query.
    void start();
    // A further client packet; false when the flow had stopped before (the packet is not looked at).
    bool input(const IPPacket& packet);
    // Runs the TCP endpoint's timers.
    void tick();
    // Ends the flow; its query tasks are cancelled and answer nothing; the endpoint is not told.
    void stop();

    const Uuid& id() const noexcept { return id_; }
    bool isStopped() const noexcept { return stopped_; }
    bool isTCP() const noexcept { return machine_.has_value(); }
    // Continuous-clock seconds of the last client packet or answer.
    double lastActivity() const noexcept { return lastActivity_; }
    std::size_t inFlight() const noexcept { return requests_.size(); }

    // The SERVFAIL answer to a question: its id, flags 0x8182, the question.
    static Bytes serverFailure(const SplitDNS::Question& question);

private:
    SplitDNSFlow(rt::any_io_executor strand, Uuid id, IPPacket packet, std::optional<ChinaRules> rules,
                 Exchange exchange, Callbacks callbacks, std::shared_ptr<TransitRecorder> diagnostics,
                 std::shared_ptr<ProxyReadActivity> requestActivity);

    static double now();
    void enqueue(Bytes query);
    void perform(TCPMachine::Actions actions);
    // `answerLimit`: the most bytes the asker takes in one UDP answer (unbounded over TCP).
    void deliver(const Bytes& answer, std::size_t answerLimit);
    void failed(const SplitDNS::Question& question, bool peerAuthenticationFailed, std::size_t answerLimit);
    void finished(const Uuid& query);
    void close();
    static rt::Awaitable<void> resolve(std::weak_ptr<SplitDNSFlow> weak, Uuid id, Bytes query,
                                       SplitDNS::Question question, bool domestic, std::size_t answerLimit,
                                       std::shared_ptr<ProxyBusinessRequest> request);

    const rt::any_io_executor strand_;
    const Uuid id_;
    const IPPacket packet_;
    const std::optional<ChinaRules> rules_;
    const Exchange exchange_;
    const Callbacks callbacks_;
    const std::shared_ptr<TransitRecorder> diagnostics_;
    const std::shared_ptr<ProxyReadActivity> requestActivity_;
    std::optional<TCPMachine> machine_;
    SplitDNS::QueryFrames decoder_;
    std::map<Uuid, rt::Task<>> requests_;
    bool stopped_ = false;
    bool clientEnded_ = false;
    double lastActivity_;
};

}  // namespace tovek
