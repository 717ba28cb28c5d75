#include "MacSupport/Install/InstallationSettings.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Files/FileAccess.hpp"
#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/TrustedPath.hpp"

namespace tovek {

namespace {

[[noreturn]] void refuse() { throw MacError::invalid("INSTALLATION_SETTINGS"); }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

template <std::size_t N>
bool parseAddresses(const std::vector<std::string>& texts, int family,
                    std::array<std::array<std::uint8_t, N>, 2>& out) {
    if (texts.size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (::inet_pton(family, texts[i].c_str(), out[i].data()) != 1) return false;
    }
    return true;
}

std::array<NodeHealthProbe::Resolver, 2> resolversOf(const InstallationSettings& settings) {
    std::array<std::array<std::uint8_t, 4>, 2> v4{};
    std::array<std::array<std::uint8_t, 16>, 2> v6{};
    if (!parseAddresses(settings.diagnosticResolvers, AF_INET, v4)) refuse();
    if (!parseAddresses(settings.diagnosticResolversIPv6, AF_INET6, v6)) refuse();
    return {{{v4[0], v6[0]}, {v4[1], v6[1]}}};
}

}  // namespace

InstallationSettings InstallationSettings::decode(ByteView text) {
    InstallationSettings settings;
    try {
        settings = json::decode<InstallationSettings>(toString(text), json::DecodeLimits{.maxBytes = sizeLimit});
    } catch (const json::DecodeError&) {
        refuse();
    }
    resolversOf(settings);  // the addresses must be usable as well as well-typed
    std::array<std::array<std::uint8_t, 4>, 2> v4{};
    std::array<std::array<std::uint8_t, 16>, 2> v6{};
    std::array<std::uint8_t, 4> proxied{};
    if (!parseAddresses(settings.domesticIPv4Resolvers, AF_INET, v4) ||
        !parseAddresses(settings.domesticIPv6Resolvers, AF_INET6, v6) ||
        ::inet_pton(AF_INET, settings.proxiedResolverAddress.c_str(), proxied.data()) != 1) {
        refuse();
    }
    if (settings.lookupTestNames.size() != 2 ||
        !std::all_of(settings.lookupTestNames.begin(), settings.lookupTestNames.end(),
                     [](const std::string& name) { return DiagnosticNetwork::usableTestName(name); })) {
        refuse();
    }
    if (!DiagnosticNetwork::usableTestName(settings.temporaryGatewayHost)) refuse();
    if (!TemporaryGatewayHTTP::usableExitEcho(settings.exitEchoURL)) refuse();
    return settings;
}

InstallationSettings InstallationSettings::read(const std::filesystem::path& path) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) return InstallationSettings();
        refuse();
    }
    // Root's own values: a file that another user could write or replace (the file, or a folder above it, not
    // root's or writable by group or others) could aim the root core's resolvers and probes anywhere.
    if (!S_ISREG(before.st_mode) || before.st_uid != 0 ||
        !layout::isRootControlled(std::filesystem::absolute(path).lexically_normal()))
        refuse();
    Bytes text;
    try {
        text = files::readRegularFile(path, sizeLimit);
    } catch (const std::system_error&) {
        refuse();
    }
    // The file read must be the one checked: a replacement between the two looks like a broken installation.
    struct stat after {};
    if (::lstat(path.c_str(), &after) != 0 || !sameFile(before, after)) refuse();
    return decode(text);
}

void InstallationSettings::apply() const {
    NodeHealthProbe::useResolvers(resolversOf(*this));
    DiagnosticNetwork::useTestNames(lookupTestNames);
    useTemporaryGatewayHost(temporaryGatewayHost);
    TemporaryGatewayHTTP::useExitEcho(exitEchoURL);
}

InstallationSettings InstallationSettings::loadAtStart() {
    InstallationSettings settings = read(std::string(layout::installationSettings));
    settings.apply();
    return settings;
}

}  // namespace tovek
