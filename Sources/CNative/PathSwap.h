#ifndef TOVEK_CNATIVE_PATH_SWAP_H
#define TOVEK_CNATIVE_PATH_SWAP_H

/* The atomic exchange of two paths of one file system, the step that replaces the installed application bundle
 * with the staged one: after it each name refers to what the other did, and no moment exists at which either
 * name is missing. */

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when `a` and `b` were exchanged (both must exist; folders or files alike); -1 with errno otherwise, nothing
 * changed: EXDEV across file systems, ENOENT when either is missing, EINVAL where the file system cannot
 * exchange. */
int tv_swap_paths(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
