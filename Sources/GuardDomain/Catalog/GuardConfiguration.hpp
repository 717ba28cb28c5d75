#pragma once

#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Catalog/NodeEndpoint.hpp"
#include "GuardDomain/Plan/RoutingMode.hpp"
#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

// Builds the connection profiles the core runs.
struct GuardConfiguration {
    // The profile of a catalogue line, as JSON with sorted keys: schema 1, MTU
    // 9000, the line's host, port, credential and parameters (as options), and
    // the route. Throws GuardError::invalidProfile for a notice line or one that
    // asks to skip certificate checks, GuardError::missingRules for rules mode
    // without a rule version, and the capability check's error.
    static Bytes make(const NodeEndpoint& node, RoutingMode mode, bool splitChina,
                      const std::vector<std::string>& proxySuffixes, const std::vector<std::string>& proxyKeywords,
                      const std::vector<std::string>& directCIDRs, const std::vector<std::string>& directDomains,
                      const std::optional<std::string>& geoVersion);

    // The profile of a temporary exit: an HTTP CONNECT gateway reached at
    // connectionHost (a numeric address) when given, else at host, which must be
    // the service's gateway host (the context's temporaryGatewayHost). The user name and the exit address travel as
    // the options "username" and "exitIP", the password as the credential. In
    // global mode the rule version is dropped; rules mode needs one
    // (GuardError::missingRules), as the core could never run it otherwise.
    static TunnelProfile temporaryHTTP(const HostContext& context, const std::string& host,
                                       const std::optional<std::string>& connectionHost, int port,
                                       const std::string& username, const std::string& password,
                                       const std::string& exitIP, RoutingMode mode,
                                       const std::optional<std::string>& geoVersion);
};

}  // namespace tovek
