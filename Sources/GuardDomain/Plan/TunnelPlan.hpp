#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Plan/ConnectionPolicy.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"

namespace tovek {

// One line the core may run.
struct TunnelCandidate {
    // The opaque line id (no credential, no host).
    std::string id;
    std::optional<std::string> groupID;
    // The candidate may be chosen by failover.
    bool automatic = true;
    TunnelProfile profile;

    // The group id that marks a temporary exit.
    static constexpr std::string_view temporaryGroup = "temporary-proxy";

    // "protocol|host|port", protocol and host in lower case: candidates with the
    // same key reach the same server, so failover never tries the second one.
    std::string endpointKey() const;

    friend bool operator==(const TunnelCandidate&, const TunnelCandidate&) = default;
};
BOOST_DESCRIBE_STRUCT(TunnelCandidate, (), (id, groupID, automatic, profile))

// What the application hands to the core: every line it may use, the line to
// start with and the failover policy.
struct TunnelPlan {
    static constexpr std::size_t maximumCandidates = 513;
    static constexpr std::size_t maximumIDBytes = 64;
    static constexpr std::size_t maximumGroupBytes = 128;

    int version = 1;
    std::string selectedID;
    std::vector<TunnelCandidate> candidates;
    ConnectionPolicy policy;
    // True: the selected line is probed before it is admitted.
    std::optional<bool> validateInitialCandidate;

    // GuardError::invalidProfile unless the version is 1, there are 1 to 513
    // candidates with unique ids of 1 to 64 bytes, every group id has at most
    // 128 bytes and selectedID names a candidate. Then every profile must pass
    // NativeCapabilities::validate, whose error is thrown unchanged.
    void validate() const;

    // The candidates failover may try after `failedID` failed, in plan order:
    // none with reconnect off; otherwise the automatic candidates other than the
    // failed one (under sameGroup only those of `group`, and none without a
    // group), leaving out every candidate whose endpoint key is `endpoint` or
    // the key of a candidate already listed.
    std::vector<TunnelCandidate> alternatives(std::string_view failedID, const std::optional<std::string>& endpoint,
                                              const std::optional<std::string>& group) const;

    const TunnelCandidate* candidate(std::string_view id) const noexcept;

    friend bool operator==(const TunnelPlan&, const TunnelPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(TunnelPlan, (), (version, selectedID, candidates, policy, validateInitialCandidate))

}  // namespace tovek
