#pragma once

// The peers a connection routes around the tunnel, at most as many as the lease takes: the lines in use first,
// room kept for the resolvers a capture adds, then the others in the order offered while room is left. Start,
// select and catalogue preparation all admit their candidates' peers through it, so a catalogue larger than the
// lease is trimmed the same way everywhere.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "MacSupport/Network/LeaseRecord.hpp"

namespace tovek {

// A connection splits DNS (and so routes around the domestic resolvers) exactly in route mode "rules".
inline bool splitsDNS(const TunnelProfile& profile) { return profile.route.mode == "rules"; }

class PeerRoom {
public:
    PeerRoom(const std::vector<std::string>& first, const std::vector<std::string>& reserved)
        : reserved_(reserved.begin(), reserved.end()) {
        for (const auto& host : first)
            admit(host);
    }

    // Whether `host` is among the peers, taking it in when room is left.
    bool admit(const std::string& host) {
        if (seen_.contains(host)) return true;
        const auto reservedLeft = static_cast<std::size_t>(
            std::count_if(reserved_.begin(), reserved_.end(),
                          [this](const std::string& resolver) { return !seen_.contains(resolver); }));
        const std::size_t cost = reserved_.contains(host) ? 0 : 1;
        if (peers_.size() + reservedLeft + cost > LeaseRecord::peerLimit) return false;
        seen_.insert(host);
        peers_.push_back(host);
        return true;
    }

    const std::vector<std::string>& peers() const noexcept { return peers_; }

private:
    std::set<std::string> reserved_;
    std::set<std::string> seen_;
    std::vector<std::string> peers_;
};

}  // namespace tovek
