#pragma once

// Reading an update archive in the 64 KiB pieces both the download's check and the core's copy use, so memory
// stays flat whatever the archive's size.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Blocking.hpp"

namespace tovek::updatechunks {

inline constexpr std::size_t chunk = 65'536;

// Reads `fd` from its offset to its end and hands each piece to `piece` (never empty), after polling `cancel`
// before each read. Read errors are a std::system_error naming `what`; what `piece` throws ends the reading.
template <class F>
void readAll(int fd, const std::string& what, const rt::CancelFlag* cancel, F&& piece) {
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        if (cancel) {
            cancel->throwIfCancelled();
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), what);
        }
        if (got == 0) {
            return;
        }
        piece(ByteView(buffer.data(), static_cast<std::size_t>(got)));
    }
}

// Writes all of `bytes` to `fd`; a std::system_error naming `what`.
inline void writeAll(int fd, ByteView bytes, const std::string& what) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), what);
        }
        written += static_cast<std::size_t>(put);
    }
}

}  // namespace tovek::updatechunks
