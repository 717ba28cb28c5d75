#define _GNU_SOURCE
#include "CNative/UTun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail_closing(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int tv_utun_open(char *name, uint32_t capacity, int32_t *stage) {
    *stage = TV_UTUN_STAGE_OPEN;
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;

    struct ifreq request;
    memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    /* The kernel replaces %d by the first free unit. */
    strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
    *stage = TV_UTUN_STAGE_CREATE;
    if (ioctl(fd, TUNSETIFF, &request) != 0) return fail_closing(fd);

    *stage = TV_UTUN_STAGE_FLAGS;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return fail_closing(fd);
    if (ioctl(fd, TUNSETPERSIST, 0) != 0) return fail_closing(fd);

    *stage = TV_UTUN_STAGE_NAME;
    struct ifreq current;
    memset(&current, 0, sizeof current);
    if (ioctl(fd, TUNGETIFF, &current) != 0) return fail_closing(fd);
    size_t length = strnlen(current.ifr_name, IFNAMSIZ);
    if (capacity == 0 || length >= capacity) {
        errno = ENAMETOOLONG;
        return fail_closing(fd);
    }
    memcpy(name, current.ifr_name, length);
    name[length] = '\0';
    return fd;
}
