#include "Platform/Errors/DarwinErrno.hpp"

#include <cerrno>

namespace tovek::platform {

int darwinErrno(int e) noexcept {
    // 1..34 have the same numbers on both systems, except 11 (EAGAIN on Linux,
    // EDEADLK on Darwin), handled below.
    switch (e) {
        case EAGAIN:
            return 35;
        case EINPROGRESS:
            return 36;
        case EALREADY:
            return 37;
        case ENOTSOCK:
            return 38;
        case EDESTADDRREQ:
            return 39;
        case EMSGSIZE:
            return 40;
        case EPROTOTYPE:
            return 41;
        case ENOPROTOOPT:
            return 42;
        case EPROTONOSUPPORT:
            return 43;
        case ESOCKTNOSUPPORT:
            return 44;
        case EOPNOTSUPP:
            return 102;  // Linux ENOTSUP is the same number
        case EPFNOSUPPORT:
            return 46;
        case EAFNOSUPPORT:
            return 47;
        case EADDRINUSE:
            return 48;
        case EADDRNOTAVAIL:
            return 49;
        case ENETDOWN:
            return 50;
        case ENETUNREACH:
            return 51;
        case ENETRESET:
            return 52;
        case ECONNABORTED:
            return 53;
        case ECONNRESET:
            return 54;
        case ENOBUFS:
            return 55;
        case EISCONN:
            return 56;
        case ENOTCONN:
            return 57;
        case ESHUTDOWN:
            return 58;
        case ETOOMANYREFS:
            return 59;
        case ETIMEDOUT:
            return 60;
        case ECONNREFUSED:
            return 61;
        case ELOOP:
            return 62;
        case ENAMETOOLONG:
            return 63;
        case EHOSTDOWN:
            return 64;
        case EHOSTUNREACH:
            return 65;
        case ENOTEMPTY:
            return 66;
        case EUSERS:
            return 68;
        case EDQUOT:
            return 69;
        case ESTALE:
            return 70;
        case ENOLCK:
            return 77;
        case ENOSYS:
            return 78;
        case EOVERFLOW:
            return 84;
        case ECANCELED:
            return 89;
        case EIDRM:
            return 90;
        case ENOMSG:
            return 91;
        case EILSEQ:
            return 92;
        case EBADMSG:
            return 94;
        case EMULTIHOP:
            return 95;
        case ENODATA:
            return 96;
        case ENOLINK:
            return 97;
        case ENOSR:
            return 98;
        case ENOSTR:
            return 99;
        case EPROTO:
            return 100;
        case ETIME:
            return 101;
        case ENOTRECOVERABLE:
            return 104;
        case EOWNERDEAD:
            return 105;
        case EDEADLK:
            return 11;
        case EBADFD:
            // What a TUN read returns once its device was deleted; Darwin's utun reports the device gone.
            return 6;
        default:
            return e;
    }
}

std::string darwinErrnoCode(std::string_view prefix, int linuxErrno) {
    std::string code(prefix);
    code += std::to_string(darwinErrno(linuxErrno));
    return code;
}

}  // namespace tovek::platform
