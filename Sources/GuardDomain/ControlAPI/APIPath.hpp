#pragma once

// The checks of a path that is sent to the control API or fetched from an address the server gave: a server's
// text must never add segments, climb out of its folder, carry a query or fragment, or smuggle a control byte.

#include <string_view>

namespace tovek {

struct APIPath {
    // True when every segment of the percent-encoded path is safe: escapes are well formed (%XX), no segment is
    // "." or ".." once decoded, and no escape stands for "/" or "#", and no byte (raw or decoded) is a control
    // character (below 0x20, or 0x7F). A raw "#" or "?" is refused too: the path ends where they begin.
    static bool hasSafeSegments(std::string_view encodedPath) noexcept;

    // A path the request pipeline sends: it begins with "/api/", holds neither ".." nor "?" anywhere, and has
    // safe segments. Query items travel apart from the path.
    static bool isRequestPath(std::string_view path) noexcept;
};

}  // namespace tovek
