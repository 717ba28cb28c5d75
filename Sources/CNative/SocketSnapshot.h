#ifndef TOVEK_CNATIVE_SOCKET_SNAPSHOT_H
#define TOVEK_CNATIVE_SOCKET_SNAPSHOT_H

/* The local TCP and UDP sockets of one user's processes, each with its process and executable path: what the
 * per-process traffic meter looks captured packets up in. Sockets come from the kernel's socket diagnostics
 * (NETLINK_SOCK_DIAG dumps of TCP and UDP over IPv4 and IPv6: addresses, ports, owner uid and inode), processes
 * from /proc: those whose real uid is the user's, their executable (exe link) and the socket inodes their
 * descriptors name. Keeps no state; safe on any thread. */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One socket of one process. 1,080 bytes with natural alignment. */
struct tv_socket_row {
    int32_t pid;
    uint64_t started;     /* tv_process_start form: stable for the life of the process, never 0 */
    uint16_t local_port;  /* host byte order */
    uint16_t remote_port; /* 0 when not connected */
    uint8_t proto;        /* 6 TCP, 17 UDP */
    uint8_t address_size; /* 4: IPv4 (a v4-mapped IPv6 socket too), 16: IPv6 */
    uint8_t local[16];    /* network byte order; IPv4 fills the first 4 bytes, the rest is zero */
    uint8_t remote[16];
    char executable[1024]; /* NUL-terminated; the " (deleted)" the kernel adds to a replaced file is cut */
};

enum {
    TV_SOCKET_SNAPSHOT_MAX_ROWS = 16384,
    TV_SOCKET_SNAPSHOT_MAX_PROCESSES = 4096,
    TV_SOCKET_SNAPSHOT_MAX_DESCRIPTORS = 4096,
    TV_SOCKET_SNAPSHOT_BUDGET_NS = 150000000
};

/* Where a snapshot reads processes and time: tests give a /proc of their own and a clock they move. */
struct tv_socket_source {
    const char *proc_root;                   /* NULL: "/proc" */
    uint64_t (*monotonic_ns)(void *context); /* NULL: CLOCK_MONOTONIC */
    void *context;
};

/* Fills up to `capacity` rows with the sockets of the processes whose real uid is `uid`: the number filled, or -1
 * when rows is NULL, capacity is not 1...16384, or neither the process list nor the socket tables can be read.
 * Processes are read in /proc's order, at most 4,096; one with more than 4,096 descriptors is skipped; the rows
 * of a process are kept only when its start time is the same after its descriptors were read (a pid reused
 * meanwhile contributes nothing). Stops before the next process once 150 ms have passed since the start. */
int tv_socket_snapshot(struct tv_socket_row *rows, uint32_t capacity, uint32_t uid);
int tv_socket_snapshot_from(struct tv_socket_row *rows, uint32_t capacity, uint32_t uid,
                            const struct tv_socket_source *source);

/* The owner of one IPv4 TCP socket, found by its exact four-tuple with one socket diagnostics request (no dump):
 * what the loopback proxy asks about the client side of each connection it accepts, TCP having no peer
 * credentials. Addresses in network byte order, ports in host byte order. 0 with *uid set when the socket
 * exists; -1 with errno (ENOENT when there is no such socket) otherwise. Bounded to about 100 ms. */
int tv_tcp4_socket_owner(const uint8_t local[4], uint16_t local_port, const uint8_t remote[4], uint16_t remote_port,
                         uint32_t *uid);

#ifdef __cplusplus
}
#endif

#endif
