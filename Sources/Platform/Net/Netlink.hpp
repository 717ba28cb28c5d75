#pragma once

// The kernel's routing state over rtnetlink: the links, addresses and routes of the network
// namespace a socket was opened in, read whole (dumps), and a subscription that tells when any of
// them changes. Sockets belong to the namespace of the thread that opens them, so a reader opened
// inside a namespace keeps reading that namespace from any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tovek::platform::net {

struct NetlinkLink {
    unsigned index = 0;
    std::string name;
    unsigned short arpType = 0;   // ARPHRD_*
    unsigned flags = 0;           // IFF_*
    std::string kind;             // the driver's link kind ("veth", "tun", "bridge" …); empty for hardware
    std::string hardwareAddress;  // lower-case "aa:bb:…", empty when none
    // IFLA_LINK: the device this one is layered on (a VLAN's or macvlan's parent, a veth's peer), 0 when
    // none or when it lives in another namespace (IFLA_LINK_NETNSID), where the index would name
    // something else here.
    unsigned lowerIndex = 0;
};

struct NetlinkAddress {
    unsigned index = 0;
    boost::asio::ip::address address;
    unsigned char prefixLength = 0;
    unsigned char scope = 0;  // RT_SCOPE_*
    std::uint32_t flags = 0;  // IFA_F_*
};

struct NetlinkRoute {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char destinationLength = 0;
    std::uint32_t table = 0;
    unsigned char type = 0;  // RTN_*
    std::uint32_t priority = 0;
    std::vector<unsigned> outputInterfaces;           // one, or the nexthops of a multipath route
    std::optional<boost::asio::ip::address> gateway;  // RTA_GATEWAY: the next hop of a single-path route
};

struct NetlinkSnapshot {
    std::vector<NetlinkLink> links;
    std::vector<NetlinkAddress> addresses;
    std::vector<NetlinkRoute> routes;
};

class NetlinkError : public std::runtime_error {
public:
    NetlinkError(const std::string& what, int number);
    int number() const noexcept { return number_; }

private:
    int number_;
};

// One rtnetlink socket. Not for concurrent use; move-only.
class NetlinkSocket {
public:
    // Opens a socket in the calling thread's network namespace. With `subscribe`, it joins the
    // multicast groups of link, address and route changes. Throws NetlinkError.
    explicit NetlinkSocket(bool subscribe);
    ~NetlinkSocket();
    NetlinkSocket(NetlinkSocket&& other) noexcept;
    NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    int fd() const noexcept { return fd_; }

    // Everything the kernel holds now: three dumps, answered at once by the kernel. Use a socket
    // opened without `subscribe`, so that no notification is mixed into the answers.
    NetlinkSnapshot dump();

    // Reads the notifications waiting on a subscribed socket without blocking; the number of
    // messages about links, addresses or routes. A lost batch (the receive queue overflowed)
    // counts as one, so that the caller reads the state again.
    std::size_t drainNotifications();

private:
    void request(unsigned short type, unsigned char family);
    template <class Visit>
    void readDump(Visit&& visit);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace tovek::platform::net
