#include "RoutedVirtualLink.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Older C library headers lack the IPv6 GRE hardware type. */
#ifndef ARPHRD_IP6GRE
#define ARPHRD_IP6GRE 823
#endif

/* What rtnetlink says of one interface (RTM_GETLINK for that index): its hardware type, and whether its driver's
 * link kind is one that bridges or aggregates Ethernet links. 0 when the kernel answered, -1 when not. */
static int ask_link(int index, unsigned short *type, int *virtual_kind) {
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
    if (sendto(fd, &request, request.header.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) {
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
    int length = (int)got;
    const struct nlmsghdr *h = (const struct nlmsghdr *)answer;
    if (!NLMSG_OK(h, length) || h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
        return -1; /* an error answer (the link went away), or something else */
    }
    const struct ifinfomsg *info = NLMSG_DATA(h);
    if (info->ifi_index != index) {
        return -1;
    }
    *type = info->ifi_type;
    *virtual_kind = 0;
    int attributes = (int)IFLA_PAYLOAD(h);
    for (const struct rtattr *a = IFLA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != IFLA_LINKINFO) {
            continue;
        }
        int nested = (int)RTA_PAYLOAD(a);
        for (const struct rtattr *n = RTA_DATA(a); RTA_OK(n, nested); n = RTA_NEXT(n, nested)) {
            if (n->rta_type != IFLA_INFO_KIND) {
                continue;
            }
            const char *kind = RTA_DATA(n);
            size_t size = strnlen(kind, RTA_PAYLOAD(n));
            if ((size == 6 && memcmp(kind, "bridge", 6) == 0) || (size == 4 && memcmp(kind, "vlan", 4) == 0) ||
                (size == 4 && memcmp(kind, "bond", 4) == 0)) {
                *virtual_kind = 1;
            }
        }
    }
    return 0;
}

static int verdict_of_type(unsigned short type, int index) {
    switch (type) {
        case ARPHRD_PPP:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
            return 1;
        case ARPHRD_ETHER: {
            /* Bridges, VLANs and bonds carry the Ethernet type: only their kind tells them apart. */
            unsigned short asked = 0;
            int virtual_kind = 0;
            return ask_link(index, &asked, &virtual_kind) == 0 ? virtual_kind : -1;
        }
        default:
            return 0;
    }
}

int tv_routed_virtual_link(const char *name) {
    struct ifaddrs *list = NULL;
    if (name == NULL || getifaddrs(&list) != 0) {
        return -1;
    }
    int verdict = -1;
    int listed = 0;
    for (const struct ifaddrs *entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_name == NULL || strcmp(entry->ifa_name, name) != 0) {
            continue;
        }
        if (entry->ifa_addr == NULL) {
            listed = 1; /* a link without a link-layer address: a TUN device, WireGuard, xfrm */
            continue;
        }
        if (entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const struct sockaddr_ll *link = (const struct sockaddr_ll *)entry->ifa_addr;
        verdict = verdict_of_type(link->sll_hatype, link->sll_ifindex);
        listed = 0;
        break;
    }
    freeifaddrs(list);
    if (listed) {
        /* The address list names the link but carries no hardware type for it: the kernel tells it. */
        unsigned index = if_nametoindex(name);
        unsigned short type = 0;
        int virtual_kind = 0;
        if (index != 0 && ask_link((int)index, &type, &virtual_kind) == 0) {
            verdict = type == ARPHRD_ETHER ? virtual_kind : verdict_of_type(type, (int)index);
        }
    }
    return verdict;
}
