#include "CGatewayHTTP/GatewayHTTP.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "Platform/HTTP/TransferLoop.h"

struct tv_gateway {
    atomic_uchar cancelled;
    char *trust_file;
};

struct write_target {
    uint8_t *buffer;
    size_t length;
    size_t capacity;
};

tv_gateway *tv_gateway_new(void) {
    tv_gateway *handle = calloc(1, sizeof *handle);
    if (handle != NULL) {
        atomic_init(&handle->cancelled, 0);
    }
    return handle;
}

void tv_gateway_cancel(tv_gateway *handle) {
    atomic_store(&handle->cancelled, 1);
}

void tv_gateway_free(tv_gateway *handle) {
    if (handle != NULL) {
        free(handle->trust_file);
        free(handle);
    }
}

int tv_gateway_trust(tv_gateway *handle, const char *path) {
    char *copy = NULL;
    if (path != NULL && path[0] != '\0') {
        copy = strdup(path);
        if (copy == NULL) {
            return CURLE_OUT_OF_MEMORY;
        }
    }
    free(handle->trust_file);
    handle->trust_file = copy;
    return CURLE_OK;
}

static int progress(void *data, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                    curl_off_t uploaded) {
    (void)download_total;
    (void)downloaded;
    (void)upload_total;
    (void)uploaded;
    tv_gateway *handle = data;
    return atomic_load(&handle->cancelled);
}

static size_t append(char *data, size_t size, size_t count, void *user) {
    struct write_target *target = user;
    if (size != 0 && (target->capacity - target->length) / size < count) {
        return 0;
    }
    size_t bytes = size * count;
    if (bytes != 0) {
        memcpy(target->buffer + target->length, data, bytes);
    }
    target->length += bytes;
    return bytes;
}

static int is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

static int is_hex_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9');
}

/* libcurl reads its proxy option as a URL: a scheme there would override the proxy type ("socks5h://"), user
 * information would replace the credentials, and a path or query would be taken apart. Only a bare name or
 * address gets through. */
static int is_bare_proxy_host(const char *host) {
    size_t length = strlen(host);
    if (length == 0 || length > 253) {
        return 0;
    }
    if (host[0] == '[') {
        if (length < 4 || host[length - 1] != ']') {
            return 0;
        }
        for (size_t i = 1; i + 1 < length; ++i) {
            if (!is_hex_char(host[i]) && host[i] != ':' && host[i] != '.') {
                return 0;
            }
        }
        return 1;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!is_name_char(host[i])) {
            return 0;
        }
    }
    return 1;
}

/* Interface names on Linux are 1 to 15 bytes without '/' or white space. */
static int is_interface_name(const char *name) {
    size_t length = strlen(name);
    if (length == 0 || length > 15) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c <= ' ' || c >= 0x7f || c == '/') {
            return 0;
        }
    }
    return 1;
}

static int is_cancelled(void *context) {
    tv_gateway *handle = context;
    return atomic_load(&handle->cancelled);
}

int tv_gateway_fetch(tv_gateway *handle, const char *url, const char *proxy_host, int32_t proxy_port, const char *user,
                     const char *password, const char *interface_name, const uint8_t *body, size_t body_length,
                     long timeout_ms, uint8_t *buffer, size_t capacity, size_t *response_length, long *http_code,
                     long *connect_code) {
    if (response_length != NULL) *response_length = 0;
    if (http_code != NULL) *http_code = 0;
    if (connect_code != NULL) *connect_code = 0;

    CURLcode initialized = tv_transfer_initialize();
    if (initialized != CURLE_OK) {
        return initialized;
    }
    if (!is_bare_proxy_host(proxy_host) || proxy_port < 1 || proxy_port > 65535 ||
        (interface_name[0] != '\0' && !is_interface_name(interface_name))) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }

    /* The scheme is written here, so the proxy is a plain HTTP proxy whatever the host text holds. */
    size_t proxy_length = strlen("http://") + strlen(proxy_host) + 1;
    char *proxy = malloc(proxy_length);
    /* "if!" makes libcurl take the text as an interface name, never as an address or host to bind to. */
    size_t bind_length = strlen("if!") + strlen(interface_name) + 1;
    char *bind = malloc(bind_length);
    CURL *easy = curl_easy_init();
    if (easy == NULL || proxy == NULL || bind == NULL) {
        curl_easy_cleanup(easy);
        free(proxy);
        free(bind);
        return easy == NULL ? CURLE_FAILED_INIT : CURLE_OUT_OF_MEMORY;
    }
    strcpy(proxy, "http://");
    strcat(proxy, proxy_host);
    strcpy(bind, "if!");
    strcat(bind, interface_name);

    struct write_target target = {buffer, 0, capacity};
    struct curl_slist *headers = NULL;
    CURLcode result = CURLE_OK;

#define TV_SET(option, value)                               \
    do {                                                    \
        if (result == CURLE_OK) {                           \
            result = curl_easy_setopt(easy, option, value); \
        }                                                   \
    } while (0)

    TV_SET(CURLOPT_URL, url);
    TV_SET(CURLOPT_PROTOCOLS_STR, "https");
    TV_SET(CURLOPT_PROXY, proxy);
    TV_SET(CURLOPT_PROXYPORT, (long)proxy_port);
    TV_SET(CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
    TV_SET(CURLOPT_NOPROXY, "");
    TV_SET(CURLOPT_HTTPPROXYTUNNEL, 1L);
    TV_SET(CURLOPT_PROXYAUTH, (long)CURLAUTH_BASIC);
    TV_SET(CURLOPT_PROXYUSERNAME, user);
    TV_SET(CURLOPT_PROXYPASSWORD, password);
    if (interface_name[0] != '\0') {
        TV_SET(CURLOPT_INTERFACE, bind);
    }
    TV_SET(CURLOPT_NOSIGNAL, 1L);
    TV_SET(CURLOPT_TIMEOUT_MS, timeout_ms);
    TV_SET(CURLOPT_FOLLOWLOCATION, 0L);
    TV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    TV_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    if (handle->trust_file != NULL) {
        TV_SET(CURLOPT_CAINFO, handle->trust_file);
    }
    TV_SET(CURLOPT_XFERINFOFUNCTION, progress);
    TV_SET(CURLOPT_XFERINFODATA, (void *)handle);
    TV_SET(CURLOPT_NOPROGRESS, 0L);
    TV_SET(CURLOPT_WRITEFUNCTION, append);
    TV_SET(CURLOPT_WRITEDATA, (void *)&target);

    if (result == CURLE_OK && body_length != 0) {
        struct curl_slist *first = curl_slist_append(NULL, "Content-Type: application/dns-message");
        headers = first == NULL ? NULL : curl_slist_append(first, "Accept: application/dns-message");
        if (headers == NULL) {
            curl_slist_free_all(first);
            result = CURLE_OUT_OF_MEMORY;
        }
        TV_SET(CURLOPT_HTTPHEADER, headers);
        TV_SET(CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body_length);
        TV_SET(CURLOPT_POSTFIELDS, (const void *)body);
    }
#undef TV_SET

    if (result == CURLE_OK) {
        result = tv_transfer_perform(easy, is_cancelled, handle);
        long code = 0;
        if (http_code != NULL && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
            *http_code = code;
        }
        code = 0;
        if (connect_code != NULL && curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK) {
            *connect_code = code;
        }
        if (response_length != NULL) {
            *response_length = target.length;
        }
    }

    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    free(proxy);
    free(bind);
    return (int)result;
}
