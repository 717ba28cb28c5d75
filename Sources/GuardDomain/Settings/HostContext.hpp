#pragma once

// The values an installation configures for the whole program, in one value the host builds once at start
// (InstallationSettings::context() from the installation settings file) and passes down through the
// configurations of the parts that read them: the core's relay factory, the engines' gateway options, the
// recovery runtime's exit check, the self-check's diagnostics and the application's profile builder. Nothing
// below the host keeps a copy of its own or reads a process-wide setting; a test builds a context of its own and
// hands it over the same way. A default-built context is the program as shipped.
//
// Besides the installation's values it carries the two sources of line host addresses the core pins, which only
// tests replace, the local fixture's trust and the physical interface selection; shared objects, safe from any thread,
// so that the copies a host hands down all see the same.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GuardDomain/DNS/PublicResolvers.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"

namespace tovek {

class LocalFixtureTrust;
class PeerHostLookup;
class PeerResolverSource;

struct HostContext {
    static constexpr std::string_view defaultExitEcho = "https://api.ipify.org/";

    // The two names the self-check's lookup check asks the system resolver for, first then second: names
    // reserved for documentation that resolve to public addresses.
    std::vector<std::string> testNames{"example.com", "example.net"};
    // The one host name (besides numeric addresses) a temporary exit's gateway may have.
    std::string temporaryGatewayHost{tovek::temporaryGatewayHost};
    // The public IP echo service a temporary exit's check asks through the gateway: an https URL whose GET
    // answers the caller's address as plain text.
    std::string exitEcho{defaultExitEcho};
    // The two public resolvers behind every exit that the probes, the temporary gateway's DNS over HTTPS and the
    // self-check aim at ("diagnosticResolvers", "diagnosticResolversIPv6").
    PublicResolvers publicResolvers;
    // The resolvers the core asks for line hosts over the physical network; none: the system's resolv.conf.
    std::shared_ptr<PeerResolverSource> peerResolvers;
    // How the core turns a line host into the address it pins; none: a DNS lookup over the physical network
    // asking `peerResolvers` (PhysicalPeerLookup). Tests put their own here.
    std::shared_ptr<PeerHostLookup> pinnedLookup;
    // The local fixture's one extra trust anchor (LocalFixtureTrust), which the core host installs for a test
    // build's start and clears at the next start and at stop, and which the engines, the local proxy and the
    // recovery runtime it builds ask; each context built anew has one of its own, empty. None trusts nothing.
    std::shared_ptr<LocalFixtureTrust> fixtureTrust = newFixtureTrust();
    // The physical interfaces the core host selects and every connection it makes over the physical network
    // binds to; each context built anew has one of its own with nothing selected (as in the application).
    PhysicalSelectionPtr physical = std::make_shared<PhysicalSelection>();

    static std::shared_ptr<LocalFixtureTrust> newFixtureTrust();

    friend bool operator==(const HostContext&, const HostContext&) = default;
};

}  // namespace tovek
