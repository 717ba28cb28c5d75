#include "GuardDomain/ControlAPI/APIPath.hpp"

namespace tovek {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isControl(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7F; }

// True when the segment holds only good escapes, no encoded "/" or "#", no raw "#" or "?" and no control byte, and
// does not decode to "." or "..".
bool isSafeSegment(std::string_view segment) noexcept {
    std::size_t length = 0;
    std::size_t dots = 0;
    for (std::size_t i = 0; i < segment.size(); ++i, ++length) {
        unsigned char byte = static_cast<unsigned char>(segment[i]);
        if (byte == '%') {
            if (i + 2 >= segment.size()) {
                return false;
            }
            int high = hexValue(segment[i + 1]);
            int low = hexValue(segment[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            byte = static_cast<unsigned char>(high * 16 + low);
            if (byte == '/' || byte == '#') {
                return false;
            }
            i += 2;
        } else if (byte == '#' || byte == '?') {
            return false;
        }
        if (isControl(byte)) {
            return false;
        }
        dots += byte == '.';
    }
    return !(dots == length && (length == 1 || length == 2));
}

}  // namespace

bool APIPath::hasSafeSegments(std::string_view encodedPath) noexcept {
    std::size_t start = 0;
    while (start <= encodedPath.size()) {
        std::size_t end = encodedPath.find('/', start);
        if (end == std::string_view::npos) end = encodedPath.size();
        if (!isSafeSegment(encodedPath.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool APIPath::isRequestPath(std::string_view path) noexcept {
    return path.starts_with("/api/") && path.find("..") == std::string_view::npos &&
           path.find('?') == std::string_view::npos && hasSafeSegments(path);
}

}  // namespace tovek
