#include "GuardDomain/Catalog/GuardConfiguration.hpp"

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Format/UnicodeText.hpp"
#include "GuardDomain/Plan/NativeCapabilities.hpp"
#include "GuardDomain/Plan/SortedJSON.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {
namespace {

// Share links switch certificate checks off with "allowInsecure" (VLESS) or
// "insecure" (Hysteria 2), written as 1 or true. Such a line is never run.
bool skipsCertificateChecks(const NodeEndpoint& node) {
    for (const char* key : {"allowInsecure", "insecure"}) {
        auto found = node.parameters.find(key);
        if (found != node.parameters.end()) {
            auto value = asciiLowercased(UnicodeText::trimmed(found->second));
            if (value == "1" || value == "true") {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Bytes GuardConfiguration::make(const NodeEndpoint& node, RoutingMode mode, bool splitChina,
                               const std::vector<std::string>& proxySuffixes,
                               const std::vector<std::string>& proxyKeywords,
                               const std::vector<std::string>& directCIDRs,
                               const std::vector<std::string>& directDomains,
                               const std::optional<std::string>& geoVersion) {
    if (node.isNotice() || skipsCertificateChecks(node)) {
        throw GuardError::invalidProfile();
    }
    if (mode == RoutingMode::rules && !geoVersion) {
        throw GuardError::missingRules();
    }
    TunnelProfile profile;
    profile.schema = 1;
    profile.mtu = 9000;
    profile.peer.protocol = node.transport == NodeTransport::hysteria2 ? "hysteria2" : "vless";
    profile.peer.host = node.host;
    profile.peer.port = node.port;
    profile.peer.credential = node.credential;
    profile.peer.options = node.parameters;
    profile.route.geoVersion = geoVersion;
    profile.route.mode = routingModeName(mode);
    profile.route.splitChina = splitChina;
    profile.route.proxySuffixes = proxySuffixes;
    profile.route.proxyKeywords = proxyKeywords;
    profile.route.directCIDRs = directCIDRs;
    profile.route.directDomains = directDomains;
    NativeCapabilities::validate(profile);
    return toBytes(sortedJSON(json::toValue(profile)));
}

TunnelProfile GuardConfiguration::temporaryHTTP(const HostContext& context, const std::string& host,
                                                const std::optional<std::string>& connectionHost, int port,
                                                const std::string& username, const std::string& password,
                                                const std::string& exitIP, RoutingMode mode,
                                                const std::optional<std::string>& geoVersion) {
    if (host != context.temporaryGatewayHost || (connectionHost && !isNumericAddress(*connectionHost))) {
        throw GuardError::invalidProfile();
    }
    if (mode == RoutingMode::rules && !geoVersion) {
        throw GuardError::missingRules();
    }
    TunnelProfile profile;
    profile.peer.protocol = "http-connect";
    profile.peer.host = connectionHost.value_or(host);
    profile.peer.port = port;
    profile.peer.credential = password;
    profile.peer.options = {{"username", username}, {"exitIP", exitIP}};
    profile.route.mode = routingModeName(mode);
    profile.route.splitChina = mode == RoutingMode::rules;
    if (mode == RoutingMode::rules) {
        profile.route.geoVersion = geoVersion;
    }
    NativeCapabilities::validate(profile);
    return profile;
}

}  // namespace tovek
