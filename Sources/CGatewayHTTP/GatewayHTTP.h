#ifndef TOVEK_CGATEWAYHTTP_GATEWAYHTTP_H
#define TOVEK_CGATEWAYHTTP_GATEWAYHTTP_H

/* One short HTTPS request tunnelled with CONNECT through an HTTP proxy that wants basic authentication, over
 * libcurl. Every function may be called from any thread; tv_gateway_fetch blocks its thread for up to its
 * time-out and must never run on an executor that other work shares.
 *
 * The target's certificate chain and host name are always verified. No connection is reused: every call opens
 * and closes its own tunnel. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A transfer handle: the cancel flag of one fetch (and the trust override of tests). It outlives the fetch that
 * reads it; the owner frees it once neither the fetch nor a canceller can still touch it. */
typedef struct tv_gateway tv_gateway;

/* A new handle with its cancel flag at 0, or NULL when memory is exhausted. */
tv_gateway *tv_gateway_new(void);

/* Raises the cancel flag (sequentially consistent store). A running fetch notices it within 50 ms and ends with
 * 42 (aborted by callback); a fetch started afterwards ends with 42 at once. */
void tv_gateway_cancel(tv_gateway *handle);

/* Frees the handle; NULL is ignored. */
void tv_gateway_free(tv_gateway *handle);

/* Replaces the trust store of later fetches on this handle with the PEM bundle at `path` (NULL or empty: back to
 * the system store). Verification stays on either way. Meant for tests against a private CA; returns 0, or 27
 * when memory is exhausted. */
int tv_gateway_trust(tv_gateway *handle, const char *path);

/* Fetches `url` (HTTPS only) through the proxy at proxy_host:proxy_port, authenticating with basic auth as
 * user/password. proxy_host is a bare host name, dotted-quad IPv4 address or bracketed IPv6 literal; anything
 * else (a scheme, user information, a path, white space or control characters) is refused with 43 before libcurl
 * sees it. interface_name binds the connection to that interface when not empty. With body_length > 0 the request
 * is a POST of a DNS message, otherwise a plain GET. The response body goes into buffer; a body larger than
 * capacity fails the whole transfer (23, write error) rather than being cut.
 *
 * Outs (each may be NULL): the bytes written, the target's HTTP response code and the proxy's CONNECT response
 * code, 0 when the transfer never got that far. Returns libcurl's result code, 0 on success. */
int tv_gateway_fetch(tv_gateway *handle, const char *url, const char *proxy_host, int32_t proxy_port, const char *user,
                     const char *password, const char *interface_name, const uint8_t *body, size_t body_length,
                     long timeout_ms, uint8_t *buffer, size_t capacity, size_t *response_length, long *http_code,
                     long *connect_code);

#ifdef __cplusplus
}
#endif

#endif
