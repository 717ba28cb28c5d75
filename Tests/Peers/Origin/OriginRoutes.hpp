#pragma once

// The origin server's answers (the paths are listed in OriginServerMain.cpp) and its request log.

#include <mutex>
#include <string>

#include "StreamingHTTPServer.hpp"

namespace tovek::testpeers {

// The byte at `offset` of every body the origin makes: a cycle of 251 (a prime, so no power-of-two piece
// boundary lines up with it and a shifted or lost piece shows).
inline char originPatternByte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

void serveOrigin(Exchange& exchange);

// One JSON line per request head, appended to a file as it is read (before its body): "server" (the listener,
// "ADDR:PORT"), "tls", "serverName", "client", "clientPort", "method", "target", "host" and "head" (Base64 of
// the raw head bytes through the blank line).
class RequestLog {
public:
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;
    void record(const RequestHead& head, const Exchange& exchange);

private:
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace tovek::testpeers
