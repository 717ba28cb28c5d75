#pragma once

// The installation settings: one JSON file for both programs (layout::installationSettings, root-owned, 0644 so
// the application reads the same values as the core), read once at start. Absent keys take the compiled-in
// defaults; a missing file is all defaults. Never taken from the environment or from the application.
//
// A file that exists but is not a root-owned regular file (a symbolic link is not followed), that group or others
// may write, that lies below a folder not root's or writable by group or others (a sticky one excepted, as
// layout::isRootControlled says), is larger than
// 65,536 bytes, or does not decode makes the program refuse to start: MacError::invalid("INSTALLATION_SETTINGS"),
// so the application and the core never run on different values. It is thrown as an InstallationSettingsRefusal,
// which names the file and, for a bad value, its key.
//
//     {"diagnosticResolvers": ["1.1.1.1", "8.8.8.8"],
//      "diagnosticResolversIPv6": ["2606:4700:4700::1111", "2001:4860:4860::8888"]}
//
// Keys:
// - "diagnosticResolvers": the two public resolvers' IPv4 addresses (DiagnosticResolver cloudflare, google); also
//   the health probe's targets and the gateway's DNS-over-HTTPS endpoints. Exactly two dotted-decimal addresses.
// - "diagnosticResolversIPv6": the same two resolvers' IPv6 addresses (the exit address-family test's targets).
//   Exactly two IPv6 addresses.
// - "domesticIPv4Resolvers", "domesticIPv6Resolvers": the split DNS's domestic resolvers, each two addresses of
//   their family in fallback order (defaults: two IPv4 resolvers of two domestic operators, two IPv6 resolvers of
//   one).
// - "proxiedResolverAddress": the IPv4 address of the resolver the split DNS asks through the line.
// - "domesticResolverName", "proxiedResolverName": the service names the privacy page gives the first domestic IPv4
//   resolver and the proxied resolver. Absent, a name is given only for the default address (AboutPages), so an
//   address changed here never stands beside the name of another service.
// - "lookupTestNames": the two names the self-check's lookup check asks the system resolver for (defaults:
//   example.com, example.net, reserved for documentation, with public addresses). Exactly two names of letters,
//   digits, "-" and ".", not led by "-" or ".", at most 253 bytes each.
// - "temporaryGatewayHost": the one host name (besides numeric addresses) a temporary exit's gateway may have,
//   checked by the application's profile builder and by the core's relay (default: temporaryGatewayHost). A
//   name of the same form as a lookup test name.
// - "exitEchoURL": the public IP echo service a temporary exit's check asks through the gateway (an https URL
//   whose GET answers the caller's address as plain text; default HostContext::defaultExitEcho).

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Plan/TemporaryGateway.hpp"
#include "GuardDomain/Settings/HostContext.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

// MacError::invalid("INSTALLATION_SETTINGS") with what a person needs to mend the file: which file, the key whose
// value is bad (empty when the file as a whole is refused) and why.
class InstallationSettingsRefusal : public MacError {
public:
    InstallationSettingsRefusal(std::string file, std::string key, std::string reason);

    const std::string& file() const noexcept { return file_; }
    const std::string& key() const noexcept { return key_; }
    const std::string& reason() const noexcept { return reason_; }
    // One line: `/etc/tovek/installation.json: key "diagnosticResolvers": needs two IPv4 addresses`, or
    // `/etc/tovek/installation.json: not owned by root`.
    std::string line() const;
    // The same refusal of the given file.
    InstallationSettingsRefusal of(std::string file) const;

private:
    std::string file_;
    std::string key_;
    std::string reason_;
};

struct InstallationSettings {
    static constexpr std::size_t sizeLimit = 65'536;

    std::vector<std::string> diagnosticResolvers{"1.1.1.1", "8.8.8.8"};
    std::vector<std::string> diagnosticResolversIPv6{"2606:4700:4700::1111", "2001:4860:4860::8888"};
    std::vector<std::string> domesticIPv4Resolvers{"223.5.5.5", "119.29.29.29"};
    std::vector<std::string> domesticIPv6Resolvers{"2400:3200::1", "2400:3200:baba::1"};
    std::string proxiedResolverAddress = "8.8.8.8";
    std::vector<std::string> lookupTestNames{"example.com", "example.net"};
    std::string temporaryGatewayHost{tovek::temporaryGatewayHost};
    std::string exitEchoURL{HostContext::defaultExitEcho};
    std::optional<std::string> domesticResolverName;
    std::optional<std::string> proxiedResolverName;

    // The settings in `path` (the installation's file unless a test names another).
    static InstallationSettings read(const std::filesystem::path& path);
    // The settings of a file's content (the file rules aside); its refusals name no file.
    static InstallationSettings decode(ByteView text);

    // The host's context of these settings: the lookup test names, the temporary gateway host and the exit
    // echo, which the host passes to the parts that read them.
    HostContext context() const;

    // Gives the probes their targets: NodeHealthProbe::resolvers(), and through it DiagnosticResolver, the exit
    // address-family test's destinations and the gateway's resolvers.
    void apply() const;

    // What both programs call first: read the installation's file and apply it. Throws as read does.
    static InstallationSettings loadAtStart();

    friend bool operator==(const InstallationSettings&, const InstallationSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(InstallationSettings, (),
                      (diagnosticResolvers, diagnosticResolversIPv6, domesticIPv4Resolvers, domesticIPv6Resolvers,
                       proxiedResolverAddress, lookupTestNames, temporaryGatewayHost, exitEchoURL, domesticResolverName,
                       proxiedResolverName))
TOVEK_JSON_DEFAULTED(InstallationSettings, *)

}  // namespace tovek
