#include "Platform/Net/Netlink.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tovek::platform::net {
namespace {

constexpr int replyWaitMilliseconds = 2000;  // the kernel answers a dump at once; this only guards a hang

std::string attributeText(const rtattr* attribute) {
    const char* data = static_cast<const char*>(RTA_DATA(attribute));
    std::size_t length = RTA_PAYLOAD(attribute);
    return std::string(data, ::strnlen(data, length));
}

std::uint32_t attributeU32(const rtattr* attribute) {
    std::uint32_t value = 0;
    if (RTA_PAYLOAD(attribute) >= sizeof value) {
        std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    }
    return value;
}

std::string hardwareText(const rtattr* attribute) {
    const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attribute));
    std::string text;
    for (std::size_t i = 0; i < RTA_PAYLOAD(attribute); ++i) {
        char part[4];
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += part;
    }
    return text;
}

std::optional<boost::asio::ip::address> addressOf(int family, const rtattr* attribute) {
    if (family == AF_INET && RTA_PAYLOAD(attribute) == 4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), RTA_DATA(attribute), 4);
        return boost::asio::ip::address_v4(bytes);
    }
    if (family == AF_INET6 && RTA_PAYLOAD(attribute) == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), RTA_DATA(attribute), 16);
        return boost::asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

std::optional<NetlinkLink> parseLink(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    NetlinkLink link{
        .index = static_cast<unsigned>(info->ifi_index), .arpType = info->ifi_type, .flags = info->ifi_flags};
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    bool lowerElsewhere = false;
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFLA_LINK && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
            std::uint32_t lower = 0;
            std::memcpy(&lower, RTA_DATA(a), sizeof lower);
            link.lowerIndex = lower;
        } else if (a->rta_type == IFLA_LINK_NETNSID) {
            lowerElsewhere = true;
        } else if (a->rta_type == IFLA_IFNAME) {
            link.name = attributeText(a);
        } else if (a->rta_type == IFLA_ADDRESS) {
            link.hardwareAddress = hardwareText(a);
        } else if (a->rta_type == IFLA_LINKINFO) {
            int nested = static_cast<int>(RTA_PAYLOAD(a));
            for (const rtattr* n = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(n, nested);
                 n = RTA_NEXT(n, nested)) {
                if (n->rta_type == IFLA_INFO_KIND) {
                    link.kind = attributeText(n);
                }
            }
        }
    }
    if (lowerElsewhere) {
        link.lowerIndex = 0;
    }
    return link;
}

std::optional<NetlinkAddress> parseAddress(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    NetlinkAddress record{.index = info->ifa_index,
                          .prefixLength = info->ifa_prefixlen,
                          .scope = info->ifa_scope,
                          .flags = info->ifa_flags};
    std::optional<boost::asio::ip::address> local, peer;
    int length = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFA_LOCAL) {
            local = addressOf(info->ifa_family, a);
        } else if (a->rta_type == IFA_ADDRESS) {
            peer = addressOf(info->ifa_family, a);
        } else if (a->rta_type == IFA_FLAGS) {
            record.flags = attributeU32(a);
        }
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
    auto own = local ? local : peer;
    if (!own) {
        return std::nullopt;
    }
    record.address = *own;
    return record;
}

std::optional<NetlinkRoute> parseRoute(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    NetlinkRoute route{.family = info->rtm_family,
                       .destinationLength = info->rtm_dst_len,
                       .table = info->rtm_table,
                       .type = info->rtm_type};
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* a = RTM_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE) {
            route.table = attributeU32(a);
        } else if (a->rta_type == RTA_PRIORITY) {
            route.priority = attributeU32(a);
        } else if (a->rta_type == RTA_OIF) {
            route.outputInterfaces.push_back(attributeU32(a));
        } else if (a->rta_type == RTA_GATEWAY) {
            route.gateway = addressOf(info->rtm_family, a);
        } else if (a->rta_type == RTA_MULTIPATH) {
            int left = static_cast<int>(RTA_PAYLOAD(a));
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
            while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   hop->rtnh_len <= left) {
                route.outputInterfaces.push_back(static_cast<unsigned>(hop->rtnh_ifindex));
                left -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
        }
    }
    return route;
}

}  // namespace

NetlinkError::NetlinkError(const std::string& what, int number)
    : std::runtime_error(what + ": " + std::strerror(number)), number_(number) {}

NetlinkSocket::NetlinkSocket(bool subscribe) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) {
        throw NetlinkError("netlink socket", errno);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (subscribe) {
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw NetlinkError("netlink bind", error);
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        sequence_ = other.sequence_;
    }
    return *this;
}

void NetlinkSocket::request(unsigned short type, unsigned char family) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } message{};
    message.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++sequence_;
    message.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, message.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        throw NetlinkError("netlink request", errno);
    }
}

template <class Visit>
void NetlinkSocket::readDump(Visit&& visit) {
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait{.fd = fd_, .events = POLLIN, .revents = 0};
                int ready = ::poll(&wait, 1, replyWaitMilliseconds);
                if (ready == 0) {
                    throw NetlinkError("netlink dump", ETIMEDOUT);
                }
                if (ready < 0 && errno != EINTR) {
                    throw NetlinkError("netlink poll", errno);
                }
                continue;
            }
            throw NetlinkError("netlink receive", errno);
        }
        int length = static_cast<int>(n);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence_) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                return;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                throw NetlinkError("netlink dump", error->error < 0 ? -error->error : EIO);
            }
            visit(header);
        }
    }
}

NetlinkSnapshot NetlinkSocket::dump() {
    NetlinkSnapshot snapshot;
    request(RTM_GETLINK, AF_UNSPEC);
    readDump([&](const nlmsghdr* header) {
        if (auto link = parseLink(header)) {
            snapshot.links.push_back(std::move(*link));
        }
    });
    request(RTM_GETADDR, AF_UNSPEC);
    readDump([&](const nlmsghdr* header) {
        if (auto address = parseAddress(header)) {
            snapshot.addresses.push_back(std::move(*address));
        }
    });
    request(RTM_GETROUTE, AF_UNSPEC);
    readDump([&](const nlmsghdr* header) {
        if (auto route = parseRoute(header)) {
            snapshot.routes.push_back(std::move(*route));
        }
    });
    return snapshot;
}

std::size_t NetlinkSocket::drainNotifications() {
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    std::size_t count = 0;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {  // notifications were lost: the state must be read again
                ++count;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return count;
            }
            throw NetlinkError("netlink receive", errno);
        }
        int length = static_cast<int>(n);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            switch (header->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK:
                case RTM_NEWADDR:
                case RTM_DELADDR:
                case RTM_NEWROUTE:
                case RTM_DELROUTE:
                    ++count;
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace tovek::platform::net
