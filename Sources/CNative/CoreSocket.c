#define _GNU_SOURCE
#include "CNative/CoreSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int tv_prepare(int fd) {
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return fd;
}

/* Fills `address` for `path` and returns the address length to pass (the path, its terminating zero and the
 * family), or 0 with ENAMETOOLONG. */
static socklen_t address_for(const char *path, struct sockaddr_un *address) {
    size_t length = strlen(path);
    if (length >= TV_SOCKET_PATH_LIMIT) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, length + 1);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1);
}

static int fail_closing(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

static int endpoint(const char *path, int listening) {
    struct sockaddr_un address;
    socklen_t length = address_for(path, &address);
    if (length == 0) return -1;
    int fd = tv_prepare(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    if (listening) {
        if (bind(fd, (const struct sockaddr *)&address, length) != 0) return fail_closing(fd);
        /* Owner-only before anyone can connect: the socket file exists from bind on, listen opens it. */
        if (chmod(path, 0600) != 0) return fail_closing(fd);
        if (listen(fd, 2) != 0) return fail_closing(fd);
    } else {
        int result;
        do {
            result = connect(fd, (const struct sockaddr *)&address, length);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return fail_closing(fd);
    }
    return fd;
}

int tv_listen(const char *path) {
    return endpoint(path, 1);
}

int tv_connect(const char *path) {
    return endpoint(path, 0);
}

int tv_accept(int listener) {
    return tv_prepare(accept4(listener, NULL, NULL, SOCK_CLOEXEC));
}

int tv_peer(int fd, uint32_t *uid, int32_t *pid) {
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    if (length != sizeof credentials) {
        errno = EINVAL;
        return -1;
    }
    *uid = (uint32_t)credentials.uid;
    *pid = (int32_t)credentials.pid;
    return 0;
}

int tv_connected(int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return 1;
    if (n == 0) return 0;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 1 : 0;
}

int tv_poll_read(int fd, int milliseconds) {
    struct pollfd entry = {.fd = fd, .events = POLLIN, .revents = 0};
    int result;
    do {
        result = poll(&entry, 1, milliseconds);
    } while (result < 0 && errno == EINTR);
    if (result <= 0) return result;
    return (entry.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : -1;
}

int tv_close(int fd) {
    return close(fd);
}

/* Reads a small /proc file whole into `buffer` (zero-terminated); its length, or -1. */
static ssize_t read_small(const char *path, char *buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buffer + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    if (used + 1 >= size) return -1; /* not read whole */
    buffer[used] = '\0';
    return (ssize_t)used;
}

/* 1...65535 from the boot id (FNV-1a), or 0 when it cannot be read. */
static uint64_t boot_tag(void) {
    char text[64];
    ssize_t length = read_small("/proc/sys/kernel/random/boot_id", text, sizeof text);
    if (length < 32) return 0;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == '\n') break;
        hash ^= (unsigned char)text[i];
        hash *= 0x100000001b3ULL;
    }
    return 1 + hash % 65535;
}

uint64_t tv_process_start(pid_t pid) {
    return tv_process_start_at("/proc", pid);
}

uint64_t tv_process_start_at(const char *proc_root, pid_t pid) {
    if (pid <= 0 || proc_root == NULL) return 0;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%d/stat", proc_root, (int)pid) >= (int)sizeof path) return 0;
    char stat[1024];
    if (read_small(path, stat, sizeof stat) <= 0) return 0;
    /* The command name may hold spaces and parentheses: the fields start after the last ')'. */
    char *cursor = strrchr(stat, ')');
    if (cursor == NULL) return 0;
    ++cursor;
    /* Field 3 (state) is token 0 here, field 22 (starttime, clock ticks since boot) token 19. */
    char state = 0;
    unsigned long long ticks = 0;
    for (int token = 0; token <= 19; ++token) {
        while (*cursor == ' ')
            ++cursor;
        if (*cursor == '\0' || *cursor == '\n') return 0;
        char *end = cursor;
        while (*end != ' ' && *end != '\0' && *end != '\n')
            ++end;
        if (token == 0) {
            state = *cursor;
        } else if (token == 19) {
            char *parsed = NULL;
            errno = 0;
            ticks = strtoull(cursor, &parsed, 10);
            if (errno != 0 || parsed != end) return 0;
        }
        cursor = end;
    }
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    long hertz = sysconf(_SC_CLK_TCK);
    uint64_t tag = boot_tag();
    if (hertz <= 0 || tag == 0) return 0;
    uint64_t microseconds = (uint64_t)ticks * 1000000ULL / (uint64_t)hertz;
    if (microseconds >= (1ULL << 48)) return 0; /* beyond eight years of uptime */
    return (tag << 48) | microseconds;
}

int tv_process_matches(pid_t pid, uint64_t start) {
    if (start == 0) return 0;
    return tv_process_start(pid) == start ? 1 : 0;
}
