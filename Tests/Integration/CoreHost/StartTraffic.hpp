#pragma once

// Numbered UDP datagrams sent from a namespace, and the numbers read back from the IP packets a utun yields.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Harness/Netns.hpp"
#include "Platform/Bytes.hpp"

namespace tovek::starttest {

// Datagrams numbered first .. first+count-1 (the number is the one payload byte) to `address` port 9, from a
// socket of `ns`; how many the kernel took.
inline int sendNumbered(const netns::Namespace& ns, const std::string& address, int first, int count) {
    netns::NetnsEntry inside(ns);
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return 0;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    int sent = 0;
    for (int i = first; i < first + count; ++i) {
        const std::uint8_t payload[1] = {static_cast<std::uint8_t>(i)};
        if (::sendto(socket, payload, 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) == 1) ++sent;
    }
    ::close(socket);
    return sent;
}

// The numbers of the IPv4 UDP datagrams among `packets`, in order.
inline std::vector<int> numbersOf(const std::vector<Bytes>& packets) {
    std::vector<int> numbers;
    for (const auto& packet : packets) {
        if (packet.empty() || packet[0] >> 4 != 4) continue;
        const std::size_t header = (packet[0] & 0x0f) * 4u;
        if (packet.size() > header + 8 && packet[9] == 17) numbers.push_back(packet[header + 8]);
    }
    return numbers;
}

}  // namespace tovek::starttest
