#include "Road/LeakCapture.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "Harness/Command.hpp"

namespace tovek::road {

namespace {

// "10.1.0.2.443" → "10.1.0.2", "fd00:1::2.53" → "fd00:1::2", "10.1.0.1:" → "10.1.0.1", "fe80::1" as it is.
std::string addressOf(std::string word, bool ipv6) {
    if (!word.empty() && word.back() == ':') word.pop_back();
    const auto dots = std::count(word.begin(), word.end(), '.');
    if ((ipv6 && dots >= 1) || (!ipv6 && dots == 4)) word.erase(word.rfind('.'));
    return word;
}

bool neighbourDiscovery(std::string_view line) {
    for (std::string_view kind : {"ICMP6, neighbor", "ICMP6, router", "ICMP6, multicast listener"}) {
        if (line.find(kind) != std::string_view::npos) return true;
    }
    return false;
}

bool listed(const std::vector<std::string>& addresses, const std::string& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

PacketEnds packetEnds(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string family, source, arrow, destination;
    if (!(words >> family >> source >> arrow >> destination) || arrow != ">") return {};
    if (family != "IP" && family != "IP6") return {};
    return {addressOf(source, family == "IP6"), addressOf(destination, family == "IP6")};
}

LeakCapture::LeakCapture(netns::Namespace& ns, const std::string& device, std::filesystem::path file)
    : file_(std::move(file)) {
    // --immediate-mode: libpcap hands each packet over as it comes instead of a buffer's worth, which a short
    // capture never fills; -U: each one reaches the file at once; -Z root: the file lies in a folder only root
    // may write.
    tcpdump_ = &ns.spawn({netns::findExecutable("tcpdump"), "-n", "--immediate-mode", "-U", "-Z", "root", "-i", device,
                          "-w", file_.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tcpdump_->output().find("listening on") == std::string::npos) {
        if (!tcpdump_->running() || std::chrono::steady_clock::now() > deadline) {
            throw netns::HarnessError("tcpdump did not start: " + tcpdump_->output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LeakCapture::~LeakCapture() {
    if (tcpdump_) tcpdump_->stop();
}

const std::vector<std::string>& LeakCapture::packets() {
    if (!ended_) {
        tcpdump_->stop(std::chrono::seconds(2));  // SIGTERM: tcpdump closes its file
        ended_ = true;
        const std::string text =
            netns::runChecked({netns::findExecutable("tcpdump"), "-n", "-t", "-r", file_.string()});
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!packetEnds(line).source.empty() && !neighbourDiscovery(line)) packets_.push_back(line);
        }
    }
    return packets_;
}

std::vector<std::string> LeakCapture::beside(const std::vector<std::string>& allowed) {
    std::vector<std::string> found;
    for (const auto& line : packets()) {
        const PacketEnds ends = packetEnds(line);
        if (!listed(allowed, ends.source) && !listed(allowed, ends.destination)) found.push_back(line);
    }
    return found;
}

std::vector<std::string> LeakCapture::touching(const std::vector<std::string>& addresses) {
    std::vector<std::string> found;
    for (const auto& line : packets()) {
        const PacketEnds ends = packetEnds(line);
        if (listed(addresses, ends.source) || listed(addresses, ends.destination)) found.push_back(line);
    }
    return found;
}

std::vector<std::string> LeakCapture::from(const std::vector<std::string>& sources) {
    std::vector<std::string> found;
    for (const auto& line : packets()) {
        if (listed(sources, packetEnds(line).source)) found.push_back(line);
    }
    return found;
}

}  // namespace tovek::road
