#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/Errors/DarwinErrno.hpp"

using tovek::platform::darwinErrno;
using tovek::platform::darwinErrnoCode;

TEST(DarwinErrno, SocketErrorsTakeTheirBsdNumbers) {
    struct Case {
        int linux;
        int darwin;
    };
    const Case cases[] = {
        {ETIMEDOUT, 60},    {ENETDOWN, 50},      {ENETUNREACH, 51},  {ECONNRESET, 54}, {ECONNREFUSED, 61},
        {EHOSTDOWN, 64},    {EHOSTUNREACH, 65},  {ECONNABORTED, 53}, {EAGAIN, 35},     {EINPROGRESS, 36},
        {EADDRINUSE, 48},   {EADDRNOTAVAIL, 49}, {ENOTCONN, 57},     {EPIPE, 32},      {EMSGSIZE, 40},
        {EAFNOSUPPORT, 47}, {ENOBUFS, 55},       {EOPNOTSUPP, 102},  {EDEADLK, 11},    {ENAMETOOLONG, 63},
        {ENOENT, 2},        {EACCES, 13},        {EEXIST, 17},       {EINVAL, 22},     {EBADFD, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(darwinErrno(c.linux), c.darwin) << "linux errno " << c.linux;
    }
}

TEST(DarwinErrno, CodesCarryTheDarwinNumber) {
    EXPECT_EQ(darwinErrnoCode("CONNECT_POSIX_", ETIMEDOUT), "CONNECT_POSIX_60");
    EXPECT_EQ(darwinErrnoCode("HELPER_POSIX", EACCES), "HELPER_POSIX13");
    // A number with no Darwin counterpart passes through rather than colliding.
    EXPECT_EQ(darwinErrno(ENOMEDIUM), ENOMEDIUM);
}
