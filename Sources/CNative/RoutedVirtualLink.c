#include "RoutedVirtualLink.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netpacket/packet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Older C library headers lack the IPv6 GRE hardware type. */
#ifndef ARPHRD_IP6GRE
#define ARPHRD_IP6GRE 823
#endif

/* The driver's link kind of one interface, asked of rtnetlink (RTM_GETLINK for that index). 1 when it is
 * one of the kinds that bridge or aggregate Ethernet links, 0 for any other kind or none, -1 when the kernel
 * does not answer. */
static int ethernet_kind_is_virtual(int index) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    struct timeval wait = {.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        struct nlmsghdr header;
        struct ifinfomsg info;
    } request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(fd, &request, request.header.nlmsg_len, 0, (struct sockaddr*)&kernel, sizeof kernel) < 0) {
        close(fd);
        return -1;
    }

    /* One link is a few kilobytes at most (its statistics and link info). */
    char answer[32768];
    ssize_t got;
    do {
        got = recv(fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    int verdict = -1;
    int length = (int)got;
    for (const struct nlmsghdr* h = (const struct nlmsghdr*)answer; NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
            break; /* an error answer (the link went away), or something else */
        }
        const struct ifinfomsg* info = NLMSG_DATA(h);
        if (info->ifi_index != index) {
            break;
        }
        verdict = 0;
        int attributes = (int)IFLA_PAYLOAD(h);
        for (const struct rtattr* a = IFLA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
            if (a->rta_type != IFLA_LINKINFO) {
                continue;
            }
            int nested = (int)RTA_PAYLOAD(a);
            for (const struct rtattr* n = RTA_DATA(a); RTA_OK(n, nested); n = RTA_NEXT(n, nested)) {
                if (n->rta_type != IFLA_INFO_KIND) {
                    continue;
                }
                const char* kind = RTA_DATA(n);
                size_t size = strnlen(kind, RTA_PAYLOAD(n));
                if ((size == 6 && memcmp(kind, "bridge", 6) == 0) || (size == 4 && memcmp(kind, "vlan", 4) == 0) ||
                    (size == 4 && memcmp(kind, "bond", 4) == 0)) {
                    verdict = 1;
                }
            }
        }
        break;
    }
    return verdict;
}

int tv_routed_virtual_link(const char* name) {
    struct ifaddrs* list = NULL;
    if (name == NULL || getifaddrs(&list) != 0) {
        return -1;
    }
    int verdict = -1;
    for (const struct ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == NULL ||
            strcmp(entry->ifa_name, name) != 0) {
            continue;
        }
        const struct sockaddr_ll* link = (const struct sockaddr_ll*)entry->ifa_addr;
        switch (link->sll_hatype) {
        case ARPHRD_PPP:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
            verdict = 1;
            break;
        case ARPHRD_ETHER:
            verdict = ethernet_kind_is_virtual(link->sll_ifindex);
            break;
        default:
            verdict = 0;
            break;
        }
        break;
    }
    freeifaddrs(list);
    return verdict;
}
