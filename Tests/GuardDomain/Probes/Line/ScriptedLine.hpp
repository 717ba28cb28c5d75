#pragma once

// Scripted streams and connectors for the line probes: no network, time from a manual clock.

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "../../Health/DNSMessageBuilder.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek::testing {

// Plays back reads built from what was written, then waits until it is cancelled.
class ScriptedProbeStream final : public ProbeStream {
public:
    std::function<std::deque<Chunk>(const Bytes& sent)> answer;
    Bytes written;
    std::atomic<int> cancels{0};

    rt::Awaitable<void> send(Bytes bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (answer) reads_ = answer(written);
        co_return;
    }
    rt::Awaitable<Chunk> receive(std::size_t) override {
        if (cancels > 0) throw GuardError::server("STREAM_READ");
        if (!reads_.empty()) {
            Chunk chunk = std::move(reads_.front());
            reads_.pop_front();
            co_return chunk;
        }
        co_await blocked_.wait();
        throw GuardError::server("STREAM_READ");
    }
    rt::Awaitable<void> end() override { co_return; }
    void cancel() noexcept override {
        ++cancels;
        blocked_.resume();
    }

private:
    std::deque<Chunk> reads_;
    rt::OneShot<> blocked_;
};

// A connector that hands out one scripted stream, optionally only once `gate` opens (a gate that never opens
// holds the probe in its connection set-up). Its teardown counts how often it ran.
struct ScriptedConnector {
    std::shared_ptr<ScriptedProbeStream> stream = std::make_shared<ScriptedProbeStream>();
    std::shared_ptr<rt::OneShot<>> gate;
    std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> teardowns = std::make_shared<std::atomic<int>>(0);

    ProbeConnector connector() const {
        return [stream = stream, gate = gate, opened = opened, teardowns = teardowns](
                   const TunnelProfile&, const ProbeTarget&, std::shared_ptr<HysteriaSession>,
                   std::shared_ptr<ProbeLease> lease) -> rt::Awaitable<std::shared_ptr<ProbeStream>> {
            ++*opened;
            lease->install([stream, teardowns] {
                ++*teardowns;
                stream->cancel();
            });
            if (gate) co_await gate->wait();
            if (stream->cancels > 0) throw GuardError::server("STREAM_CONNECT_FAILED");
            co_return stream;
        };
    }
};

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The outcome of a probe as text: the value rounded, the server code, "invalidProfile", "unsupported" or "cancelled".
template <class Run>
std::string outcomeOf(Run&& run) {
    try {
        double value = run();
        return std::to_string(std::llround(value));
    } catch (const GuardError& e) {
        if (e.is(GuardError::Kind::invalidProfile)) return "invalidProfile";
        if (e.is(GuardError::Kind::unsupportedProtocol)) return "unsupported";
        return std::string(e.serverCode());
    } catch (const rt::CancellationError&) {
        return "cancelled";
    }
}

}  // namespace tovek::testing
