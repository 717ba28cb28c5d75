#pragma once

// What a peer wrote to its log since a mark: the road reads the origin's, the resolvers' and the line servers'
// logs around each fetch.
//
//     LogWatch origin(rig.originLog());          // marks the current end
//     ... the fetch ...
//     for (const auto& line : origin.newLines()) ...

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::road {

class LogWatch {
public:
    explicit LogWatch(std::filesystem::path path) : path_(std::move(path)) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path_, error);
        mark_ = error ? 0 : size;
    }

    std::vector<std::string> newLines() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    bool mentions(std::string_view text) const {
        for (const auto& line : newLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::filesystem::path path_;
    std::uintmax_t mark_ = 0;
};

}  // namespace tovek::road
