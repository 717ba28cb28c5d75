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
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        start_ += static_cast<std::size_t>(n);
    }
    bytes_.clear();
    start_ = 0;
    return true;
}

}  // namespace tovek::realitytest
