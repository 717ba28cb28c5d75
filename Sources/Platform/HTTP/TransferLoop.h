#ifndef TOVEK_PLATFORM_HTTP_TRANSFERLOOP_H
#define TOVEK_PLATFORM_HTTP_TRANSFERLOOP_H

/* The one transfer loop of the code base's libcurl clients (the HTTP sessions and the C gateway fetch), callable
 * from C and C++. */

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How long one wait for socket activity may last, so that a cancellation is seen promptly even while the peer is
 * silent (libcurl's own progress calls come only about once a second then). */
enum { tv_transfer_slice_ms = 50 };

/* libcurl's global initialisation, done once per process whoever asks first; returns its result (0 on success)
 * to every caller. Call it before the first easy handle is made. */
CURLcode tv_transfer_initialize(void);

/* Drives `easy` (fully set up) to its end on a multi handle of its own, asking cancelled(context) before every
 * wait; once it returns nonzero the transfer stops and CURLE_ABORTED_BY_CALLBACK is returned. Returns the
 * transfer's result, 0 on success. The easy handle is left to the caller, detached again. */
CURLcode tv_transfer_perform(CURL* easy, int (*cancelled)(void* context), void* context);

#ifdef __cplusplus
}
#endif

#endif
