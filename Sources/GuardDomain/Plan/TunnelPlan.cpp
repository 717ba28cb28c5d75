#include "GuardDomain/Plan/TunnelPlan.hpp"

#include <algorithm>
#include <set>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/NativeCapabilities.hpp"
#include "Platform/Encoding/ASCII.hpp"

namespace tovek {

std::string TunnelCandidate::endpointKey() const {
    return asciiLowercased(profile.peer.protocol) + "|" + asciiLowercased(profile.peer.host) + "|" +
           std::to_string(profile.peer.port);
}

const TunnelCandidate* TunnelPlan::candidate(std::string_view id) const noexcept {
    auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.id == id; });
    return found == candidates.end() ? nullptr : &*found;
}

void TunnelPlan::validate() const {
    if (version != 1 || candidates.empty() || candidates.size() > maximumCandidates) {
        throw GuardError::invalidProfile();
    }
    std::set<std::string_view> ids;
    for (const auto& c : candidates) {
        if (c.id.empty() || c.id.size() > maximumIDBytes || !ids.insert(c.id).second) {
            throw GuardError::invalidProfile();
        }
        if (c.groupID && c.groupID->size() > maximumGroupBytes) {
            throw GuardError::invalidProfile();
        }
    }
    if (!ids.contains(selectedID)) {
        throw GuardError::invalidProfile();
    }
    for (const auto& c : candidates) {
        NativeCapabilities::validate(c.profile);
    }
}

std::vector<TunnelCandidate> TunnelPlan::alternatives(std::string_view failedID,
                                                      const std::optional<std::string>& endpoint,
                                                      const std::optional<std::string>& group) const {
    std::vector<TunnelCandidate> result;
    if (policy.reconnect == ReconnectMode::off) {
        return result;
    }
    if (policy.reconnect == ReconnectMode::sameGroup && !group) {
        return result;
    }
    std::set<std::string> keys;
    if (endpoint) {
        keys.insert(*endpoint);
    }
    for (const auto& c : candidates) {
        if (!c.automatic || c.id == failedID) {
            continue;
        }
        if (policy.reconnect == ReconnectMode::sameGroup && c.groupID != group) {
            continue;
        }
        if (!keys.insert(c.endpointKey()).second) {
            continue;
        }
        result.push_back(c);
    }
    return result;
}

}  // namespace tovek
