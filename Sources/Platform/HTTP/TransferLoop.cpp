#include "Platform/HTTP/TransferLoop.h"

extern "C" CURLcode tv_transfer_initialize(void) {
    // A function-local static is initialised once, thread-safely, by the first caller.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    return result;
}

extern "C" CURLcode tv_transfer_perform(CURL* easy, int (*cancelled)(void* context), void* context) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return CURLE_FAILED_INIT;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (cancelled(context) != 0) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code == CURLM_OK && running) {
            code = curl_multi_poll(multi, nullptr, 0, tv_transfer_slice_ms, nullptr);
        }
        if (code != CURLM_OK) {
            result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
    }
    if (!running) {
        int left = 0;
        CURLMsg* message = nullptr;
        while ((message = curl_multi_info_read(multi, &left)) != nullptr) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}
