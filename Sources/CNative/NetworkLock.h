#ifndef TOVEK_CNATIVE_NETWORK_LOCK_H
#define TOVEK_CNATIVE_NETWORK_LOCK_H

/* The host network's lock: one core at a time changes the host network. */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens (creating, mode 0600) `path` without following a link, close-on-exec; requires it to be a regular file of
 * owner root with no group or other permission bits and exactly one link; takes an exclusive advisory lock without
 * waiting. The locked descriptor, or -1 (nothing left open). Closing the descriptor, or exiting, releases it. */
int tv_network_lock(const char *path);

#ifdef __cplusplus
}
#endif

#endif
