/*
 * Turns the installation's JSON file into checked settings and derives the host context from them.
 * read() checks the file's type, owner and permissions, reads it under a size limit, confirms that
 * it was not replaced meanwhile and passes the text to decode(), which checks the values. decode()
 * refuses a bad value by its key without naming a file, and read() adds the path. resolversOf()
 * serves as a check in decode() and as the conversion in context().
 */
#include "MacSupport/Settings/InstallationSettings.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "GuardDomain/Gateway/TemporaryGatewayHTTP.hpp"
#include "MacSupport/Diagnostics/DiagnosticNetwork.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Install/TrustedPath.hpp"
#include "Platform/Files/FileAccess.hpp"

namespace tovek {

namespace {

[[noreturn]] void refuse(std::string key, std::string reason) {
    throw InstallationSettingsRefusal({}, std::move(key), std::move(reason));
}

// Device and inode tell which file it is; owner and mode are compared too, so a change of rights
// between the two lstat() calls also counts as a replacement.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

constexpr const char* twoIPv4 = "needs two IPv4 addresses";
constexpr const char* twoIPv6 = "needs two IPv6 addresses";
constexpr const char* hostName = "needs a name of letters, digits, \"-\" and \".\", at most 253 bytes";

// N must match the family, because inet_pton() writes 4 bytes for AF_INET and 16 for AF_INET6. On
// false, `out` may already hold the first address, so the callers refuse instead of using it.
template <std::size_t N>
bool parseAddresses(const std::vector<std::string>& texts, int family,
                    std::array<std::array<std::uint8_t, N>, 2>& out) {
    if (texts.size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (::inet_pton(family, texts[i].c_str(), out[i].data()) != 1) return false;
    }
    return true;
}

PublicResolvers resolversOf(const InstallationSettings& settings) {
    std::array<std::array<std::uint8_t, 4>, 2> v4{};
    std::array<std::array<std::uint8_t, 16>, 2> v6{};
    if (!parseAddresses(settings.diagnosticResolvers, AF_INET, v4)) refuse("diagnosticResolvers", twoIPv4);
    if (!parseAddresses(settings.diagnosticResolversIPv6, AF_INET6, v6)) refuse("diagnosticResolversIPv6", twoIPv6);
    PublicResolvers resolvers;
    resolvers.all = {{{v4[0], v6[0]}, {v4[1], v6[1]}}};
    return resolvers;
}

}  // namespace

InstallationSettingsRefusal::InstallationSettingsRefusal(std::string file, std::string key, std::string reason)
    : MacError(MacError::invalid(code::INSTALLATION_SETTINGS)),
      file_(std::move(file)),
      key_(std::move(key)),
      reason_(std::move(reason)) {}

std::string InstallationSettingsRefusal::line() const {
    return (file_.empty() ? std::string("the installation settings") : file_) + ": " +
           (key_.empty() ? "" : "key \"" + key_ + "\": ") + reason_;
}

InstallationSettingsRefusal InstallationSettingsRefusal::of(std::string file) const {
    return InstallationSettingsRefusal(std::move(file), key_, reason_);
}

InstallationSettings InstallationSettings::decode(ByteView text) {
    InstallationSettings settings;
    try {
        // The limit is set here as well as in read(), since decode() can be called directly with
        // text.
        settings = json::decode<InstallationSettings>(toString(text), json::DecodeLimits{.maxBytes = sizeLimit});
    } catch (const json::DecodeError& error) {
        if (error.path().empty()) refuse({}, "not a JSON object of settings: " + error.reason());
        // The key of a path such as "diagnosticResolvers[1]".
        const std::string& path = error.path();
        // Cuts at the first "." or "[", which in the example is position 19 and leaves
        // "diagnosticResolvers". A path with neither is kept whole, because substr() then runs to
        // the end.
        refuse(path.substr(0, path.find_first_of(".[")), error.reason());
    }
    resolversOf(settings);  // the addresses must be usable as well as well-typed
    // These arrays serve the checks below and are then dropped; the settings keep their addresses
    // as text.
    std::array<std::array<std::uint8_t, 4>, 2> v4{};
    std::array<std::array<std::uint8_t, 16>, 2> v6{};
    std::array<std::uint8_t, 4> proxied{};
    if (!parseAddresses(settings.domesticIPv4Resolvers, AF_INET, v4)) refuse("domesticIPv4Resolvers", twoIPv4);
    if (!parseAddresses(settings.domesticIPv6Resolvers, AF_INET6, v6)) refuse("domesticIPv6Resolvers", twoIPv6);
    if (::inet_pton(AF_INET, settings.proxiedResolverAddress.c_str(), proxied.data()) != 1) {
        refuse("proxiedResolverAddress", "needs an IPv4 address");
    }
    if (settings.lookupTestNames.size() != 2 ||
        !std::all_of(settings.lookupTestNames.begin(), settings.lookupTestNames.end(),
                     [](const std::string& name) { return DiagnosticNetwork::usableTestName(name); })) {
        refuse("lookupTestNames", "needs two names, each of letters, digits, \"-\" and \".\", at most 253 bytes");
    }
    if (!DiagnosticNetwork::usableTestName(settings.temporaryGatewayHost)) refuse("temporaryGatewayHost", hostName);
    if (!TemporaryGatewayHTTP::usableExitEcho(settings.exitEchoURL)) refuse("exitEchoURL", "needs an https URL");
    return settings;
}

InstallationSettings InstallationSettings::read(const std::filesystem::path& path) {
    const auto refuseFile = [&path](std::string reason) {
        throw InstallationSettingsRefusal(path.string(), {}, std::move(reason));
    };
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        // ENOENT also covers a missing folder on the path. Other errors are refused, because a
        // file may exist there whose values would otherwise be silently ignored.
        if (errno == ENOENT) return InstallationSettings();
        refuseFile(std::string("cannot be examined: ") + std::strerror(errno));
    }
    // lstat() describes a link itself, so a link fails this test even when it points to a regular
    // file.
    if (!S_ISREG(before.st_mode)) refuseFile("not a regular file (a symbolic link is not followed)");
    if (before.st_uid != 0) refuseFile("not owned by root");
    // Root's own values: a file that another user could write or replace (the file, or a folder above it, not
    // root's or writable by group or others) could aim the root core's resolvers and probes anywhere.
    if (!layout::isRootControlled(std::filesystem::absolute(path).lexically_normal()))
        refuseFile("writable, or replaceable, by a user other than root (the file or a folder above it)");
    Bytes text;
    try {
        text = files::readRegularFile(path, sizeLimit);
    } catch (const std::system_error& error) {
        refuseFile(error.code() == std::errc::file_too_large ? "larger than " + std::to_string(sizeLimit) + " bytes"
                                                             : "cannot be read: " + error.code().message());
    }
    // The file read must be the one checked: a replacement between the two looks like a broken installation.
    struct stat after {};
    // Compared after the read, so that a swap during it is noticed; a file that has vanished by
    // now is refused in the same way.
    if (::lstat(path.c_str(), &after) != 0 || !sameFile(before, after)) refuseFile("replaced while it was read");
    try {
        return decode(text);
    } catch (const InstallationSettingsRefusal& refusal) {
        // Key and reason are kept and the path is added, so line() can give the path followed by:
        // key "exitEchoURL": needs an https URL.
        throw refusal.of(path.string());
    }
}

// The addresses are parsed again from their text, so settings changed after decode() can still be
// refused here, without a file name. The domestic and proxied resolvers are not carried into the
// context.
HostContext InstallationSettings::context() const {
    HostContext context;
    context.publicResolvers = resolversOf(*this);
    context.testNames = lookupTestNames;
    context.temporaryGatewayHost = temporaryGatewayHost;
    context.exitEcho = exitEchoURL;
    return context;
}

// A refusal is not caught here and reaches the caller, while a missing file yields the defaults.
InstallationSettings InstallationSettings::loadAtStart() { return read(std::string(layout::installationSettings)); }

}  // namespace tovek
