#include "GuardDomain/Build/MacBuild.hpp"

namespace tovek {

const std::string& MacBuild::userAgent() {
    static const std::string text = "Tovek-Mac/" + std::string(version) + " Native/" + std::to_string(code);
    return text;
}

}  // namespace tovek
