#include "Backlog.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tovek::realitytest {

void Backlog::append(ByteView more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }

void Backlog::takeRecords(BIO* records) {
    char* data = nullptr;
    const long count = BIO_get_mem_data(records, &data);
    if (count <= 0) return;
    append(ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(count)));
    (void)BIO_reset(records);
}

bool Backlog::sendTo(int fd) {
    while (!empty()) {
        const ssize_t n = ::send(fd, bytes_.data() + start_, size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // A peer that never quite drains would otherwise keep every byte ever queued: once half the buffer
            // is sent, the rest moves to the front (once for at least as many bytes as it holds).
            if (start_ * 2 >= bytes_.size()) {
                bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
                start_ = 0;
            }
            return true;
        }
        start_ += static_cast<std::size_t>(n);
    }
    bytes_.clear();
    start_ = 0;
    return true;
}

}  // namespace tovek::realitytest
