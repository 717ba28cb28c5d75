#ifndef TOVEK_CNATIVE_CORE_SOCKET_H
#define TOVEK_CNATIVE_CORE_SOCKET_H

/* Sockets and process identity of the app-core channel: a Unix-domain stream socket between the application
 * (which listens on a fresh session path) and the root core (which connects back), and the (pid, start time) pair
 * that names a process across pid reuse.
 *
 * Negative results carry the reason in errno unless a function says otherwise. Every descriptor made here is
 * close-on-exec. Linux has no SO_NOSIGPIPE: writers pass MSG_NOSIGNAL on every send instead. */

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Paths are refused from this many bytes on (the sun_path size of the BSD address, kept on Linux so a path that
 * works here works there). */
enum { TV_SOCKET_PATH_LIMIT = 104 };

/* fd >= 0: sets close-on-exec; returns fd unchanged (a negative one too). */
int tv_prepare(int fd);

/* A listening socket bound to `path`: refuses a path of TV_SOCKET_PATH_LIMIT bytes or more (ENAMETOOLONG, no
 * socket made), binds (an existing file fails, nothing is removed first), chmods the path to 0600 and only then
 * listens with a backlog of 2. Any failure closes the socket and returns -1. */
int tv_listen(const char *path);

/* A stream socket connected to `path` (the same path rule), or -1. */
int tv_connect(const char *path);

/* The next connection of a listening socket, close-on-exec, or -1. */
int tv_accept(int listener);

/* The peer's effective uid and pid as the kernel recorded them at connect (SO_PEERCRED): 0 with both set, or -1
 * with both untouched. */
int tv_peer(int fd, uint32_t *uid, int32_t *pid);

/* 1 while the peer has not shut its side down (a byte waiting, or nothing to read yet), 0 after an orderly
 * shutdown or any error other than EAGAIN/EINTR. Never blocks and never consumes data. */
int tv_connected(int fd);

/* Waits up to `milliseconds` for fd to become readable (EINTR is retried): 0 on time-out, negative on error, 1
 * when the events include POLLIN, POLLERR or POLLHUP, else -1. */
int tv_poll_read(int fd, int milliseconds);

/* Plain close, not retried. */
int tv_close(int fd);

/* The process's start time in microseconds, in a form that stays the same for the life of the process: its start
 * since boot (from /proc/<pid>/stat, which a step of the wall clock does not move) above a tag of the boot
 * (from the boot id), so that a process of an earlier boot with the same pid and start since boot still differs.
 * The value is (tag << 48) | microseconds since boot, with tag in 1...65535; so it is never 0 for a running
 * process. 0 when the process cannot be read whole, has gone, or is a zombie. */
uint64_t tv_process_start(pid_t pid);
/* The same, reading the process's stat below `proc_root` in place of /proc (the boot tag is always the machine's). */
uint64_t tv_process_start_at(const char *proc_root, pid_t pid);

/* 0 when start is 0; else 1 exactly when tv_process_start(pid) equals start. */
int tv_process_matches(pid_t pid, uint64_t start);

#ifdef __cplusplus
}
#endif

#endif
