#pragma once

// System proxy settings for tests: a fixed answer per URL (the same answer for every URL without one), and the
// automatic-discovery flag.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"

namespace tovek::fixtures {

class ScriptedProxySettings final : public ProxySettings {
public:
    std::optional<std::vector<ProxyEntry>> otherwise;
    std::map<std::string, std::optional<std::vector<ProxyEntry>>> byURL;
    std::optional<bool> discovery;

    // Every URL answered with one entry.
    static ScriptedProxySettings all(ProxyEntry entry) {
        ScriptedProxySettings settings;
        settings.otherwise = std::vector<ProxyEntry>{std::move(entry)};
        return settings;
    }

    std::optional<std::vector<ProxyEntry>> proxiesFor(const std::string& url) const override {
        auto found = byURL.find(url);
        return found == byURL.end() ? otherwise : found->second;
    }
    std::optional<bool> autoDiscovery() const override { return discovery; }
};

}  // namespace tovek::fixtures
