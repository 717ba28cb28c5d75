#define _GNU_SOURCE
#include "CNative/SocketSnapshot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "CNative/CoreSocket.h"

_Static_assert(sizeof(struct tv_socket_row) == 1080, "row size");
_Static_assert(offsetof(struct tv_socket_row, pid) == 0, "pid");
_Static_assert(offsetof(struct tv_socket_row, started) == 8, "started");
_Static_assert(offsetof(struct tv_socket_row, local_port) == 16, "local_port");
_Static_assert(offsetof(struct tv_socket_row, remote_port) == 18, "remote_port");
_Static_assert(offsetof(struct tv_socket_row, proto) == 20, "proto");
_Static_assert(offsetof(struct tv_socket_row, address_size) == 21, "address_size");
_Static_assert(offsetof(struct tv_socket_row, local) == 22, "local");
_Static_assert(offsetof(struct tv_socket_row, remote) == 38, "remote");
_Static_assert(offsetof(struct tv_socket_row, executable) == 54, "executable");

/* ---- the user's sockets, by inode ---- */

struct socket_entry {
    uint64_t inode;
    uint16_t local_port;
    uint16_t remote_port;
    uint8_t proto;
    uint8_t address_size;
    uint8_t local[16];
    uint8_t remote[16];
};

struct socket_table {
    struct socket_entry *entries;
    size_t count;
    size_t capacity;
};

/* A user holds far fewer; the bound keeps a hostile or broken table from taking memory without end. */
enum { SOCKET_TABLE_LIMIT = 262144 };

static const uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

static int is_zero(const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return 0;
    return 1;
}

static int is_v4_mapped(const uint8_t *address) {
    return memcmp(address, v4_mapped_prefix, sizeof v4_mapped_prefix) == 0;
}

static int add_socket(struct socket_table *table, const struct inet_diag_msg *message, uint8_t proto) {
    if (message->idiag_inode == 0) return 0; /* time-wait and orphaned sockets belong to no descriptor */
    if (table->count == table->capacity) {
        if (table->capacity >= SOCKET_TABLE_LIMIT) return 0;
        size_t capacity = table->capacity ? table->capacity * 2 : 256;
        struct socket_entry *grown = realloc(table->entries, capacity * sizeof *grown);
        if (grown == NULL) return -1;
        table->entries = grown;
        table->capacity = capacity;
    }
    struct socket_entry *entry = &table->entries[table->count++];
    memset(entry, 0, sizeof *entry);
    entry->inode = message->idiag_inode;
    entry->proto = proto;
    entry->local_port = ntohs(message->id.idiag_sport);
    entry->remote_port = ntohs(message->id.idiag_dport);
    const uint8_t *local = (const uint8_t *)message->id.idiag_src;
    const uint8_t *remote = (const uint8_t *)message->id.idiag_dst;
    if (message->idiag_family == AF_INET) {
        entry->address_size = 4;
        memcpy(entry->local, local, 4);
        memcpy(entry->remote, remote, 4);
    } else if ((is_v4_mapped(local) || is_zero(local, 16)) && (is_v4_mapped(remote) || is_zero(remote, 16)) &&
               (is_v4_mapped(local) || is_v4_mapped(remote))) {
        /* An IPv6 socket carrying IPv4 traffic: the packets it sends are IPv4, so is its row. */
        entry->address_size = 4;
        if (is_v4_mapped(local)) memcpy(entry->local, local + 12, 4);
        if (is_v4_mapped(remote)) memcpy(entry->remote, remote + 12, 4);
    } else {
        entry->address_size = 16;
        memcpy(entry->local, local, 16);
        memcpy(entry->remote, remote, 16);
    }
    return 0;
}

/* One dump of one family and protocol into the table: 0, or -1 when the kernel cannot be asked. */
/* A socket diagnostics socket that has sent one request for sockets of every state: a dump, or (with `id`) the
 * one socket of that exact identity. -1 with errno when it cannot be opened or sent. */
static int sock_diag_request(uint8_t family, uint8_t proto, const struct inet_diag_sockid *id) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } query;
    memset(&query, 0, sizeof query);
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | (id ? 0 : NLM_F_DUMP));
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = family;
    query.request.sdiag_protocol = proto;
    query.request.idiag_states = ~0u;
    if (id) query.request.id = *id;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(fd, &query, sizeof query, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static int dump_sockets(struct socket_table *table, uint8_t family, uint8_t proto, uint32_t uid) {
    int fd = sock_diag_request(family, proto, NULL);
    if (fd < 0) return -1;
    enum { buffer_size = 65536 };
    uint8_t *buffer = malloc(buffer_size);
    if (buffer == NULL) {
        close(fd);
        return -1;
    }
    int result = 0;
    for (;;) {
        ssize_t length = recv(fd, buffer, buffer_size, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        if (length == 0) break;
        int done = 0;
        for (struct nlmsghdr *header = (struct nlmsghdr *)buffer; NLMSG_OK(header, (size_t)length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                result = -1;
                done = 1;
                break;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                continue;
            const struct inet_diag_msg *message = NLMSG_DATA(header);
            if (message->idiag_uid != uid) continue;
            if (add_socket(table, message, proto) != 0) {
                result = -1;
                done = 1;
                break;
            }
        }
        if (done) break;
    }
    free(buffer);
    close(fd);
    return result;
}

static int by_inode(const void *a, const void *b) {
    uint64_t x = ((const struct socket_entry *)a)->inode, y = ((const struct socket_entry *)b)->inode;
    return x < y ? -1 : x > y;
}

static const struct socket_entry *find_socket(const struct socket_table *table, uint64_t inode) {
    size_t low = 0, high = table->count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        uint64_t here = table->entries[middle].inode;
        if (here == inode) return &table->entries[middle];
        if (here < inode)
            low = middle + 1;
        else
            high = middle;
    }
    return NULL;
}

/* ---- processes ---- */

static uint64_t system_monotonic(void *context) {
    (void)context;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ULL + (uint64_t)now.tv_nsec;
}

/* The real uid from /proc/<pid>/status, or -1. */
static long long process_uid(const char *root, int pid) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%d/status", root, pid) >= (int)sizeof path) return -1;
    FILE *file = fopen(path, "re");
    if (file == NULL) return -1;
    char line[256];
    long long uid = -1;
    while (fgets(line, sizeof line, file) != NULL) {
        unsigned long long real;
        if (sscanf(line, "Uid: %llu", &real) == 1) {
            uid = (long long)real;
            break;
        }
    }
    fclose(file);
    return uid;
}

/* The ids of the user's processes, in /proc's order: how many, or -1 when /proc cannot be listed. */
static int list_processes(const char *root, uint32_t uid, int *pids, int limit) {
    DIR *directory = opendir(root);
    if (directory == NULL) return -1;
    int count = 0;
    struct dirent *entry;
    while (count < limit && (entry = readdir(directory)) != NULL) {
        char *end = NULL;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid < 2 || pid > 0x7fffffff) continue;
        if (process_uid(root, (int)pid) == (long long)uid) pids[count++] = (int)pid;
    }
    closedir(directory);
    return count;
}

/* The executable's path, NUL-terminated in `path` (1,024 bytes): 0, or -1 when it cannot be read or is longer. A
 * file replaced or removed while the process runs reads back with " (deleted)" after its path: the process still
 * runs that program, so its name and key stay those of the path. */
static int process_executable(const char *root, int pid, char *path) {
    char link[4096];
    if (snprintf(link, sizeof link, "%s/%d/exe", root, pid) >= (int)sizeof link) return -1;
    ssize_t length = readlink(link, path, 1023);
    if (length <= 0 || length >= 1023) return -1; /* 1,023 bytes may be a cut-off longer path */
    path[length] = '\0';
    static const char deleted[] = " (deleted)";
    size_t suffix = sizeof deleted - 1;
    if ((size_t)length > suffix && memcmp(path + length - suffix, deleted, suffix) == 0) path[length - suffix] = '\0';
    return path[0] == '\0' ? -1 : 0;
}

/* Adds the rows of one process's socket descriptors from `next` on: the new row count, or -1 when the process is
 * to be skipped (unreadable, or more descriptors than allowed). */
static long scan_descriptors(const char *root, int pid, const struct socket_table *table, struct tv_socket_row *rows,
                             size_t next, size_t capacity, uint64_t started, const char *executable) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%d/fd", root, pid) >= (int)sizeof path) return -1;
    int directory_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return -1;
    DIR *directory = fdopendir(directory_fd);
    if (directory == NULL) {
        close(directory_fd);
        return -1;
    }
    size_t descriptors = 0;
    struct dirent *entry;
    while ((entry = readdir(directory)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        if (++descriptors > TV_SOCKET_SNAPSHOT_MAX_DESCRIPTORS) {
            closedir(directory);
            return -1;
        }
        if (next >= capacity) continue; /* keep counting: a process over the limit is skipped whole */
        char target[64];
        ssize_t length = readlinkat(directory_fd, entry->d_name, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long long inode;
        char tail;
        if (sscanf(target, "socket:[%llu%c", &inode, &tail) != 2 || tail != ']' || target[length - 1] != ']') continue;
        const struct socket_entry *socket_entry = find_socket(table, inode);
        if (socket_entry == NULL) continue;
        struct tv_socket_row *row = &rows[next++];
        memset(row, 0, sizeof *row);
        row->pid = pid;
        row->started = started;
        row->proto = socket_entry->proto;
        row->local_port = socket_entry->local_port;
        row->remote_port = socket_entry->remote_port;
        row->address_size = socket_entry->address_size;
        memcpy(row->local, socket_entry->local, sizeof row->local);
        memcpy(row->remote, socket_entry->remote, sizeof row->remote);
        memcpy(row->executable, executable, strlen(executable) + 1);
    }
    closedir(directory);
    return (long)next;
}

int tv_socket_snapshot(struct tv_socket_row *rows, uint32_t capacity, uint32_t uid) {
    return tv_socket_snapshot_from(rows, capacity, uid, NULL);
}

int tv_socket_snapshot_from(struct tv_socket_row *rows, uint32_t capacity, uint32_t uid,
                            const struct tv_socket_source *source) {
    if (rows == NULL || capacity < 1 || capacity > TV_SOCKET_SNAPSHOT_MAX_ROWS) return -1;
    const char *root = source && source->proc_root ? source->proc_root : "/proc";
    uint64_t (*clock)(void *) = source && source->monotonic_ns ? source->monotonic_ns : system_monotonic;
    void *context = source ? source->context : NULL;

    int *pids = malloc(TV_SOCKET_SNAPSHOT_MAX_PROCESSES * sizeof *pids);
    if (pids == NULL) return -1;
    int processes = list_processes(root, uid, pids, TV_SOCKET_SNAPSHOT_MAX_PROCESSES);
    if (processes <= 0) {
        free(pids);
        return processes;
    }
    const uint64_t start = clock(context);

    struct socket_table table = {0};
    static const uint8_t families[] = {AF_INET, AF_INET6};
    static const uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP};
    int dumped = 0;
    for (size_t f = 0; f < sizeof families; ++f)
        for (size_t p = 0; p < sizeof protocols; ++p)
            if (dump_sockets(&table, families[f], protocols[p], uid) == 0) ++dumped;
    if (dumped == 0) {
        free(table.entries);
        free(pids);
        return -1;
    }
    // A user with no socket has no table at all: qsort takes no null array, even an empty one.
    if (table.count > 0) qsort(table.entries, table.count, sizeof *table.entries, by_inode);

    size_t accepted = 0;
    char executable[1024];
    for (int i = 0; i < processes && accepted < capacity; ++i) {
        if (clock(context) - start > TV_SOCKET_SNAPSHOT_BUDGET_NS) break;
        const int pid = pids[i];
        const uint64_t started = tv_process_start_at(root, pid);
        if (started == 0) continue;
        if (process_executable(root, pid, executable) != 0) continue;
        long filled = scan_descriptors(root, pid, &table, rows, accepted, capacity, started, executable);
        if (filled < 0) continue;
        /* A process that ended and whose id was taken by another meanwhile would lend it these sockets. */
        if (tv_process_start_at(root, pid) != started) continue;
        accepted = (size_t)filled;
    }
    free(table.entries);
    free(pids);
    return (int)accepted;
}

int tv_tcp4_socket_owner(const uint8_t local[4], uint16_t local_port, const uint8_t remote[4], uint16_t remote_port,
                         uint32_t *uid) {
    struct inet_diag_sockid id;
    memset(&id, 0, sizeof id);
    id.idiag_sport = htons(local_port);
    id.idiag_dport = htons(remote_port);
    memcpy(id.idiag_src, local, 4);
    memcpy(id.idiag_dst, remote, 4);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int fd = sock_diag_request(AF_INET, IPPROTO_TCP, &id);
    if (fd < 0) return -1;
    /* The kernel answers before recv returns; the limit only guards against a kernel that does not. */
    const struct timeval limit = {.tv_sec = 0, .tv_usec = 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t buffer[8192] __attribute__((aligned(NLMSG_ALIGNTO)));
    ssize_t length;
    do {
        length = recv(fd, buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    int saved = errno;
    close(fd);
    if (length < 0) {
        errno = saved;
        return -1;
    }
    for (struct nlmsghdr *header = (struct nlmsghdr *)buffer; NLMSG_OK(header, (size_t)length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *error = NLMSG_DATA(header);
            errno = error->error ? -error->error : ENOENT;
            return -1;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
            continue;
        const struct inet_diag_msg *message = NLMSG_DATA(header);
        if (message->id.idiag_sport != htons(local_port) || message->id.idiag_dport != htons(remote_port) ||
            memcmp(message->id.idiag_src, local, 4) != 0 || memcmp(message->id.idiag_dst, remote, 4) != 0)
            continue;
        *uid = message->idiag_uid;
        return 0;
    }
    errno = ENOENT;
    return -1;
}
