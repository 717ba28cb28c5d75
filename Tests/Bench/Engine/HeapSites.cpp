#include "HeapSites.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Support/CountingHeap.hpp"

namespace tovek::tunbench {
namespace {

constexpr std::size_t depth = 28;
// The hook, the counting heap and operator new.
constexpr std::size_t skipped = 3;
// Stacks that agree in this many frames above operator new are one site.
constexpr std::size_t siteFrames = 14;
constexpr std::size_t capacity = 16384;

struct Sample {
    std::array<void*, depth> frames;
    int count;
};

std::array<Sample, capacity> samples;
std::atomic<std::size_t> seen{0};
std::atomic<std::size_t> kept{0};
std::size_t interval = 1;
thread_local bool inside = false;

void record(std::size_t) noexcept {
    if (inside) return;
    if (seen.fetch_add(1, std::memory_order_relaxed) % interval != 0) return;
    const std::size_t slot = kept.fetch_add(1, std::memory_order_relaxed);
    if (slot >= capacity) return;
    inside = true;
    Sample& sample = samples[slot];
    sample.count = ::backtrace(sample.frames.data(), static_cast<int>(depth));
    inside = false;
}

// A frame's line of addr2line with template arguments and parameter lists folded away.
std::string shortened(std::string line) {
    std::string out;
    const std::string inlined = " (inlined by) ";
    if (line.rfind(inlined, 0) == 0) {
        out = "  ^ ";
        line.erase(0, inlined.size());
    }
    int depth = 0;
    const std::size_t at = line.find(" at ");
    const std::size_t end = at == std::string::npos ? line.size() : at;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = line[i];
        if (c == '<' || c == '(') {
            if (depth++ == 0) out += c == '<' ? "<>" : "()";
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    if (at != std::string::npos) {
        const std::size_t slash = line.rfind('/');
        out += " at " + (slash == std::string::npos || slash < at ? line.substr(at + 4) : line.substr(slash + 1));
    }
    return out;
}

// "function at file:line" for each frame, inlined frames included, through addr2line (each address once).
std::vector<std::string> describe(const std::vector<void*>& frames) {
    static std::map<void*, std::string> known;
    std::vector<std::string> lines;
    for (void* frame : frames) {
        if (auto found = known.find(frame); found != known.end()) {
            lines.push_back(found->second);
            continue;
        }
        Dl_info info{};
        if (::dladdr(frame, &info) == 0 || info.dli_fname == nullptr) {
            lines.push_back("??\n");
            continue;
        }
        // A return address: the call is the instruction before it.
        const auto offset =
            reinterpret_cast<std::uintptr_t>(frame) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
        char command[1024];
        std::snprintf(command, sizeof command, "addr2line -Cfpi -e '%s' 0x%zx 2>/dev/null", info.dli_fname,
                      static_cast<std::size_t>(offset));
        std::string text;
        if (std::FILE* pipe = ::popen(command, "r")) {
            std::string line;
            for (int c; (c = std::fgetc(pipe)) != EOF;) {
                line += static_cast<char>(c);
                if (c == '\n') {
                    text += shortened(line);
                    line.clear();
                }
            }
            ::pclose(pipe);
        }
        lines.push_back(text.empty() ? "??\n" : text);
        known.emplace(frame, lines.back());
    }
    return lines;
}

// The lines of a frame's description.
std::vector<std::string> linesOf(const std::string& frame) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < frame.size()) {
        const std::size_t end = frame.find('\n', from);
        lines.push_back(frame.substr(from, end == std::string::npos ? end : end - from));
        from = end == std::string::npos ? frame.size() : end + 1;
    }
    return lines;
}

// Samples counted under a key each, printed largest first as calls per unit.
void printTally(std::FILE* out, const char* title, const std::map<std::string, std::size_t>& tally, double scale,
                std::size_t top) {
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const auto& [key, count] : tally)
        order.emplace_back(count, key);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::fprintf(out, "-- by %s\n", title);
    for (std::size_t i = 0; i < std::min(top, order.size()); ++i) {
        std::fprintf(out, "   %7.3f  %s\n", static_cast<double>(order[i].first) * scale, order[i].second.c_str());
    }
}

}  // namespace

void HeapSites::start(std::size_t every) {
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder before the hook may need it
    interval = std::max<std::size_t>(every, 1);
    seen = 0;
    kept = 0;
    testsupport::setAllocationHook(&record);
}

void HeapSites::stop() { testsupport::setAllocationHook(nullptr); }

void HeapSites::print(std::FILE* out, const char* title, double units, std::size_t top) {
    const std::size_t n = std::min(kept.load(), capacity);
    std::map<std::vector<void*>, std::size_t> groups;
    for (std::size_t i = 0; i < n; ++i) {
        const Sample& sample = samples[i];
        const auto begin = sample.frames.begin() + static_cast<std::ptrdiff_t>(std::min<int>(sample.count, skipped));
        const auto end = sample.frames.begin() + std::min<int>(sample.count, static_cast<int>(skipped + siteFrames));
        ++groups[std::vector<void*>(begin, std::max(begin, end))];
    }
    std::vector<std::pair<std::size_t, const std::vector<void*>*>> order;
    for (const auto& [frames, count] : groups)
        order.emplace_back(count, &frames);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::fprintf(out, "== heap sites: %s: %zu samples (1 in %zu), %zu stacks\n", title, n, interval, order.size());
    // Per packet: the allocating function, and the innermost frame of this project's code above it.
    const double scale = static_cast<double>(std::max(seen.load(), n)) /
                         static_cast<double>(std::max<std::size_t>(n, 1)) / std::max(units, 1.0);
    std::map<std::string, std::size_t> byAllocator;
    std::map<std::string, std::size_t> byCaller;
    std::map<std::string, std::size_t> byPair;
    for (const auto& [frames, count] : groups) {
        const auto described = describe(frames);
        const std::string allocator = described.empty() ? "??" : linesOf(described.front()).front();
        std::string caller = "(none)";
        for (const auto& frame : described) {
            for (const auto& line : linesOf(frame)) {
                if (line.find("tovek::") != std::string::npos && caller == "(none)") caller = line;
            }
        }
        byAllocator[allocator] += count;
        byCaller[caller] += count;
        byPair[caller + "  <-  " + allocator] += count;
    }
    printTally(out, "allocating function (calls per packet)", byAllocator, scale, top);
    printTally(out, "innermost frame of ours (calls per packet)", byCaller, scale, 2 * top);
    printTally(out, "both", byPair, scale, 2 * top);
    for (std::size_t i = 0; i < std::min(top, order.size()); ++i) {
        const double perUnit = static_cast<double>(order[i].first * interval) / std::max(units, 1.0);
        std::fprintf(out, "-- site %zu: %zu samples, %.3f per packet\n", i + 1, order[i].first, perUnit);
        std::size_t shown = 0;
        for (const auto& frame : describe(*order[i].second)) {
            std::size_t from = 0;
            while (from < frame.size()) {
                const std::size_t end = frame.find('\n', from);
                const std::string line = frame.substr(from, end == std::string::npos ? end : end - from);
                from = end == std::string::npos ? frame.size() : end + 1;
                // The allocation itself, then only what this project's code asked for.
                if (shown++ < 4 || line.find("tovek::") != std::string::npos)
                    std::fprintf(out, "   %s\n", line.c_str());
            }
        }
    }
}

}  // namespace tovek::tunbench
