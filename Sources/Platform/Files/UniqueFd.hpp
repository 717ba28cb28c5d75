#pragma once

// The one owner of a file descriptor: closed exactly once, when the owner goes or when `close()` or `reset()` is
// called, whichever comes first. Move-only, so a descriptor never has two owners.
//
//     files::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//     if (!fd.valid()) fail(errno);
//     ::read(fd.get(), ...);
//     if (fd.close() != 0) fail(errno);   // where a deferred write error matters
//
// A descriptor below zero is "none": nothing is closed for it.

#include <unistd.h>

#include <utility>

namespace tovek::files {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it: the caller owns it now.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

    // Closes now and returns close(2)'s result (a deferred write error shows up here); 0 when nothing is held.
    // The descriptor is given up even when close fails: retrying a failed close may close another's descriptor.
    int close() noexcept {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace tovek::files
