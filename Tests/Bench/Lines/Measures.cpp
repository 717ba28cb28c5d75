/*
 * Takes snapshots of memory, processor time and TCP counters from the C library, /proc and `ss`,
 * and times single transfers over a road. The processor figures are running totals, so a caller
 * reads them before and after the work and subtracts; `busiestShare` does this for two
 * `threadSeconds` maps. The process and thread readings share one stat parser. Failed readings of
 * /proc or `ss` give zeros or an empty map, while a transfer that goes wrong throws.
 */
#include "Measures.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tovek::linesbench {

std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

double secondsSince(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

double ownProcessorSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double statSeconds(const std::string& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the fields after it are plain. utime and stime are the
    // 14th and 15th fields, the 12th and 13th after the name's closing parenthesis.
    const std::size_t close = text.rfind(')');
    // An unreadable file leaves the text empty, so it ends here too. The search runs from the back
    // because the name may itself hold a closing parenthesis.
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    // With 100 ticks per second, fields 12 and 13 of 250 and 50 give 300 ticks, or 3 seconds.
    for (int index = 1; index <= 13 && fields >> field; ++index) {
        if (index >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processorSeconds(pid_t pid) { return statSeconds("/proc/" + std::to_string(pid) + "/stat"); }

std::map<std::string, double> threadSeconds(pid_t pid) {
    std::map<std::string, double> seconds;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    // With the error code, a process that is already gone yields an empty map instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
        seconds[entry.path().filename().string()] = statSeconds((entry.path() / "stat").string());
    }
    return seconds;
}

double busiestShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                    double wall) {
    double most = 0;
    for (const auto& [thread, seconds] : after) {
        const auto earlier = before.find(thread);
        // A thread missing from `before` started in between, so its whole time counts. One whose
        // figure fell to 0 gives a negative difference, which never beats the initial 0. Going
        // from 1.0 to 2.8 over a wall of 2 gives 0.9.
        most = std::max(most, seconds - (earlier == before.end() ? 0 : earlier->second));
    }
    return wall > 0 ? most / wall : 0;
}

SentSegments sentSegments(std::uint16_t port) {
    SentSegments sent;
    const std::string command = "ss -tinH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) return sent;
    // The output is gathered whole before searching, so a key split between two buffer reads is
    // still found.
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        text += buffer;
    auto sum = [&text](const std::string& key) {
        double total = 0;
        // Adds the number after each occurrence, so values of 1000 and 500 on two connections give
        // 1500. The keys' leading space stops a match inside a longer label.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size()))
            total += std::strtod(text.c_str() + at + key.size(), nullptr);
        return total;
    };
    sent.bytes = sum(" bytes_acked:");
    sent.segments = sum(" data_segs_out:");
    return sent;
}

// Taken by value, so sorting leaves the caller's order alone. 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

rt::Awaitable<double> timeUpload(Road& road, std::uint64_t size, const Bytes& block) {
    // Opened before the clock starts, which keeps connection setup out of the figure.
    co_await road.open();
    const Clock::time_point begin = Clock::now();
    Bytes header = sinkHeader(uploadCommand, size);
    co_await road.send(std::move(header));
    for (std::uint64_t sent = 0; sent < size;) {
        // The last piece is cut to what remains: size 10 with a block of 4 goes as 4, 4, 2. The
        // block must not be empty unless size is 0, or `sent` would never advance.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
        Bytes piece(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        co_await road.send(std::move(piece));
        sent += n;
    }
    const Bytes reply = co_await road.receive();
    if (reply.size() != 1 || reply.front() != uploadReceived) {
        throw std::runtime_error("the sink did not confirm the upload");
    }
    co_return secondsSince(begin);
}

rt::Awaitable<double> timeDownload(Road& road, std::uint64_t size) {
    co_await road.open();
    const Clock::time_point begin = Clock::now();
    Bytes header = sinkHeader(downloadCommand, size);
    co_await road.send(std::move(header));
    std::uint64_t received = 0;
    while (received < size) {
        const Bytes bytes = co_await road.receive();
        // An empty receive counts as the end of the stream; without this check the loop could wait
        // for bytes that never come.
        if (bytes.empty()) {
            throw std::runtime_error("the download ended after " + std::to_string(received) + " of " +
                                     std::to_string(size) + " bytes");
        }
        received += bytes.size();
    }
    // Pieces are counted whole, so the last may overshoot: 6 and 6 for a size of 10 makes 12 and
    // throws.
    if (received != size) throw std::runtime_error("the download brought more than was asked for");
    co_return secondsSince(begin);
}

}  // namespace tovek::linesbench
