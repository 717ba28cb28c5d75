#pragma once

// The bytes a test server owes a non-blocking socket, sent from the front. Towards a client, the TLS
// connection writes its records to a memory BIO and they go out from here, with any raw bytes after
// them, in large sends rather than one write a record.

#include <openssl/bio.h>

#include <cstddef>

#include "Platform/Bytes.hpp"

namespace tovek::realitytest {

class Backlog {
public:
    std::size_t size() const noexcept { return bytes_.size() - start_; }
    bool empty() const noexcept { return size() == 0; }
    void append(ByteView more);
    void append(const std::uint8_t* data, std::size_t count) { append(ByteView(data, count)); }
    // Moves what the TLS connection wrote to `records` (a memory BIO) here.
    void takeRecords(BIO* records);
    // Sends what the socket takes; false when it failed for good.
    bool sendTo(int fd);

private:
    Bytes bytes_;
    std::size_t start_ = 0;  // bytes before it are sent
};

}  // namespace tovek::realitytest
