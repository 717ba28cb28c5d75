#pragma once

// A packet capture on one device of a namespace over a whole session (tcpdump, written to a file), and what of it
// went anywhere but to and from the addresses allowed there: what would show a leak beside the line.
//
//     LeakCapture capture(layout.mac, "eth0", scratch / "session.pcap");
//     ... the start, a fetch, the stop ...
//     if (capture.touching({"203.0.113.9"}).empty()) ...;   // a capture that missed the line's own shows nothing
//     for (const auto& packet : capture.beside({"203.0.113.9"})) std::cout << packet << "\n";
//
// Each packet reaches the file as it is captured (libpcap's immediate mode), so a capture ended right after the
// last packet still holds it. The link's own traffic never counts: ARP, and ICMPv6's neighbour, router and
// multicast listener messages.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Harness/Netns.hpp"

namespace tovek::road {

class LeakCapture {
public:
    // Returns once tcpdump listens. Throws netns::HarnessError when it cannot start.
    LeakCapture(netns::Namespace& ns, const std::string& device, std::filesystem::path file);
    ~LeakCapture();
    LeakCapture(const LeakCapture&) = delete;
    LeakCapture& operator=(const LeakCapture&) = delete;

    // Ends the capture (at the first call); tcpdump's line of each IPv4 or IPv6 packet whose source and
    // destination are both outside `allowed`.
    std::vector<std::string> beside(const std::vector<std::string>& allowed);
    // Ends the capture as beside() does; the lines of the packets from or to one of `addresses`.
    std::vector<std::string> touching(const std::vector<std::string>& addresses);
    // Ends the capture as beside() does; the lines of the packets whose source is one of `sources`.
    std::vector<std::string> from(const std::vector<std::string>& sources);

private:
    // The IPv4 and IPv6 packets, the link's own left out, once tcpdump ended.
    const std::vector<std::string>& packets();

    netns::BackgroundProcess* tcpdump_ = nullptr;
    std::filesystem::path file_;
    std::vector<std::string> packets_;  // tcpdump's lines once the capture ended
    bool ended_ = false;
};

// The source and destination addresses of one line of `tcpdump -n -t` output ("IP 10.1.0.2.443 > …"), empty
// for a line that is no IPv4 or IPv6 packet.
struct PacketEnds {
    std::string source;
    std::string destination;
};
PacketEnds packetEnds(std::string_view line);

}  // namespace tovek::road
