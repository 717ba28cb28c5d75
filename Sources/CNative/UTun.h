#ifndef TOVEK_CNATIVE_UTUN_H
#define TOVEK_CNATIVE_UTUN_H

/* The core's own tunnel interface. On Linux it is a TUN device from /dev/net/tun named by the kernel after
 * "utun%d", carrying IP packets behind a virtio-net header (IFF_VNET_HDR, no packet-information header), for the
 * checksum and segmentation offloads the caller switches on; non-blocking and close-on-exec. It is never
 * made persistent, so the device with its addresses and routes goes away when the descriptor is closed, also
 * when the core dies. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The steps of tv_utun_open, as `stage` names the one that failed. */
enum {
    TV_UTUN_STAGE_OPEN = 1,   /* opening /dev/net/tun */
    TV_UTUN_STAGE_CREATE = 2, /* TUNSETIFF */
    TV_UTUN_STAGE_FLAGS = 3,  /* non-blocking and not persistent */
    TV_UTUN_STAGE_NAME = 4    /* reading back the name the kernel picked */
};

/* The descriptor of a new device with its name copied into `name` (zero-terminated, at most capacity - 1
 * bytes), or -1 with errno set and `stage` naming the step that failed; nothing is left open then. */
int tv_utun_open(char *name, uint32_t capacity, int32_t *stage);

#ifdef __cplusplus
}
#endif

#endif
