#pragma once

// Small readers of the system tools' text output.

#include <string_view>

namespace tovek {

// Takes the next line (without its line feed) off the front of `text`.
inline std::string_view takeLine(std::string_view& text) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

}  // namespace tovek
