// Per-packet cost of the TCP path: parse the IP packet, then the machine's receive (which hands the
// payload upstream and answers with an ACK), consumed(), and the owner's action loop.

#include <benchmark/benchmark.h>

#include "GuardDomain/Packets/IPPacket.hpp"
#include "GuardDomain/TCP/TCPMachine.hpp"
#include "Platform/ByteOrder.hpp"

using namespace tovek;

namespace {

// The application's packets, built around a seed from the machine's address (its reply() swaps).
struct Client {
    Client() {
        Bytes seed = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 198, 51, 100, 9, 10, 0, 0, 2};
        wire::store16(seed.data() + 10, IPPacket::checksum(ByteView(seed).first(20)));
        Bytes tcp(20, 0);
        wire::store16(tcp.data(), 80);
        wire::store16(tcp.data() + 2, 40000);
        tcp[12] = 5 << 4;
        seed.insert(seed.end(), tcp.begin(), tcp.end());
        seedPacket.emplace(ByteView(seed));
    }
    Bytes segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ByteView payload, ByteView options = {}) {
        Bytes t(20 + options.size());
        wire::store16(t.data(), 40000);
        wire::store16(t.data() + 2, 80);
        wire::store32(t.data() + 4, seq);
        wire::store32(t.data() + 8, ack);
        t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
        t[13] = flags;
        wire::store16(t.data() + 14, 65535);
        std::copy(options.begin(), options.end(), t.begin() + 20);
        t.insert(t.end(), payload.begin(), payload.end());
        return seedPacket->reply(t, 16);
    }
    std::optional<IPPacket> seedPacket;
};

// The machine past its handshake with the application.
TCPMachine connected(Client& client) {
    Bytes mss = {2, 4, 0x05, 0xb4};
    TCPMachine machine(IPPacket(client.segment(TCPSegment::syn, 999, 0, {}, mss)), 5000, 1460);
    machine.begin(0);
    machine.receive(IPPacket(client.segment(TCPSegment::ack, 1000, 5001, {})), 0);
    return machine;
}

void UploadSegment(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Client client;
    TCPMachine machine = connected(client);
    // Pre-built packets cycling through the sequence space, so each one is the next in order.
    Bytes payload(size, 0x5a);
    std::uint32_t seq = 1000;
    std::size_t packets = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bytes raw = client.segment(TCPSegment::ack | TCPSegment::psh, seq, 5001, payload);
        state.ResumeTiming();
        IPPacket packet(std::move(raw));
        auto actions = machine.receive(packet, 1);
        std::size_t delivered = 0;
        for (const auto& a : actions) {
            if (a.kind == TCPMachine::Action::Kind::upstream) delivered += a.bytes.size();
            benchmark::DoNotOptimize(a.bytes.data());
        }
        auto update = machine.consumed(delivered);
        benchmark::DoNotOptimize(update);
        seq += static_cast<std::uint32_t>(size);
        ++packets;
        bytes += delivered;
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(UploadSegment)->Arg(64)->Arg(1460);

// Upload with loss: per iteration a run of segments whose first comes last, so the others wait
// beyond the hole and go upstream when it arrives. range(0) segments of range(1) bytes.
void ReorderedUpload(benchmark::State& state) {
    const auto run = static_cast<std::uint32_t>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    Client client;
    TCPMachine machine = connected(client);
    Bytes payload(size, 0x5a);
    std::uint32_t seq = 1000;
    std::size_t packets = 0, bytes = 0;
    std::vector<IPPacket> burst;
    for (auto _ : state) {
        state.PauseTiming();
        burst.clear();
        for (std::uint32_t i = 0; i < run; ++i) {
            burst.emplace_back(client.segment(TCPSegment::ack | TCPSegment::psh, seq + i * size, 5001, payload));
        }
        state.ResumeTiming();
        std::size_t delivered = 0;
        for (std::uint32_t i = run; i-- > 0;) {
            for (const auto& a : machine.receive(burst[i], 1)) {
                if (a.kind == TCPMachine::Action::Kind::upstream) delivered += a.bytes.size();
                benchmark::DoNotOptimize(a.bytes.data());
            }
        }
        auto update = machine.consumed(delivered);
        benchmark::DoNotOptimize(update);
        seq += run * size;
        packets += run;
        bytes += delivered;
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ReorderedUpload)->Args({16, 1460})->Args({4096, 1});

void DownloadAck(benchmark::State& state) {
    // Download: the application acknowledges one segment per packet; the machine sends the next.
    Client client;
    TCPMachine machine = connected(client);
    Bytes chunk(65536, 0x33);
    std::uint32_t acked = 5001;
    std::size_t packets = 0;
    machine.remoteData(chunk, 0);
    for (auto _ : state) {
        if (machine.upstreamReceiveCapacity() >= chunk.size()) machine.remoteData(chunk, 1);
        state.PauseTiming();
        acked += 1460;
        Bytes raw = client.segment(TCPSegment::ack, 1000, acked, {});
        state.ResumeTiming();
        IPPacket packet(std::move(raw));
        auto actions = machine.receive(packet, 1);
        benchmark::DoNotOptimize(actions);
        ++packets;
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(DownloadAck);

}  // namespace

BENCHMARK_MAIN();
