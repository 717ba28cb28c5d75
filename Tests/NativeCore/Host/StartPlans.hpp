#pragma once

// Plans for the start tests: lines at numeric addresses (so pinning asks no resolver), one route for all.

#include <string>
#include <vector>

#include "GuardDomain/Plan/TunnelPlan.hpp"
#include "GuardDomain/TLS/LocalFixtureTrust.hpp"
#include "MacSupport/IPC/CoreRecords.hpp"

namespace tovek::starttest {

inline TunnelCandidate line(std::string id, std::string host, std::string mode = "global", int mtu = 1400) {
    TunnelCandidate candidate;
    candidate.id = std::move(id);
    candidate.profile.mtu = mtu;
    candidate.profile.peer.protocol = "vless";
    candidate.profile.peer.host = std::move(host);
    candidate.profile.peer.port = 443;
    candidate.profile.peer.credential = "5783a3e7-e373-51cd-8642-c83782b807c5";
    candidate.profile.route.mode = std::move(mode);
    return candidate;
}

inline TunnelPlan planOf(std::vector<TunnelCandidate> candidates) {
    TunnelPlan plan;
    plan.selectedID = candidates.front().id;
    plan.candidates = std::move(candidates);
    return plan;
}

// `count` lines at distinct addresses 10.x.y.z, the first selected.
inline TunnelPlan manyLines(int count, std::string mode = "global") {
    std::vector<TunnelCandidate> candidates;
    for (int i = 0; i < count; ++i) {
        candidates.push_back(line("n" + std::to_string(i),
                                  "10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), mode));
    }
    return planOf(std::move(candidates));
}

// The local fixture line: its address and the reserved server name.
inline TunnelCandidate fixtureLine(std::string id = "fixture") {
    TunnelCandidate candidate = line(std::move(id), "192.168.0.239");
    candidate.profile.peer.options["sni"] = std::string(LocalFixtureTrust::hostname);
    return candidate;
}

inline CoreRequest startOf(TunnelPlan plan) {
    CoreRequest request(CoreRequest::Command::start, std::move(plan));
    return request;
}

}  // namespace tovek::starttest
