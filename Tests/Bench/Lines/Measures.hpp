// What the line bench measures with: the heap in use, processor time (this process, another, each of its threads),
// the busiest thread's share, the TCP segments a connection sent, the median of a round, and one road's timed upload
// and download of a given size to the sink.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BenchPeers.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Roads.hpp"

namespace tovek::linesbench {

using Clock = std::chrono::steady_clock;

// Bytes of the heap in use: every arena's allocated chunks and the blocks mapped on their own.
std::size_t heapInUse();

// Seconds on the monotonic clock since `begin`.
double secondsSince(Clock::time_point begin);

// Processor time (user and system, every thread) this process has used, in seconds.
double ownProcessorSeconds();

// Processor seconds (user and system) from a /proc stat file, of a process or of one of its threads (in
// clock ticks, 10 ms here); 0 once it is gone.
double statSeconds(const std::string& path);

// The same for another process, every thread.
double processorSeconds(pid_t pid);

// The processor seconds of each thread of a process, by thread id.
std::map<std::string, double> threadSeconds(pid_t pid);

// The largest share of `wall` seconds that one thread of the process was busy, between two snapshots: a
// share near 1 marks the thread that bounds a single connection's speed.
double busiestShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                    double wall);

// The bytes and the data segments sent so far by the established TCP connections whose local port is `port`,
// from the kernel's own counters (ss).
struct SentSegments {
    double bytes = 0;
    double segments = 0;
};
SentSegments sentSegments(std::uint16_t port);

// The median of a round's figures (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);

// One connection of `road` moving `size` bytes to the sink in pieces of `block` (until the sink confirms the last
// byte), or from it (until the last byte is here): the seconds from just before the first byte is sent.
rt::Awaitable<double> timeUpload(Road& road, std::uint64_t size, const Bytes& block);
rt::Awaitable<double> timeDownload(Road& road, std::uint64_t size);

}  // namespace tovek::linesbench
