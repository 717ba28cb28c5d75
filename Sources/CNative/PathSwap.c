#define _GNU_SOURCE
#include "PathSwap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

int tv_swap_paths(const char *a, const char *b) {
    if (a == NULL || b == NULL) {
        errno = EINVAL;
        return -1;
    }
    return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : -1;
}
