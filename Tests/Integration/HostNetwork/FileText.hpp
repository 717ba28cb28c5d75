#pragma once

// The whole text of a file as the checks read it independently ("" when it is missing).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tovek::hostnettest {

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tovek::hostnettest
