#pragma once

// The system proxy settings as an application of the Linux desktop session sees them: one snapshot of the first
// configured source, in this order:
//   1. GNOME's "org.gnome.system.proxy" through GSettings, configured when its "mode" has a user value (the
//      core's desktop mirror writes one): "manual" gives the HTTPS proxy, else the SOCKS one, honouring
//      "ignore-hosts" (names, "*." suffixes, addresses and CIDR ranges, as GNOME itself matches them); "auto"
//      gives its configuration URL, or automatic discovery without one; "none" is direct. No installed schema
//      means not configured (GSettings would abort the process on an unknown schema).
//   2. The session's https_proxy, else all_proxy, with no_proxy (either case).
//   3. The lease's proxy store: the file of the service of the interface of the IPv4 default route.
// With the core's mirror in place the guard's own capture reads as GNOME's manual 127.0.0.1 endpoint; other
// Linux clients set (1) or (2). Other desktops' own settings are not read. GIO reads dconf's database without a
// process, so a snapshot runs no tool.
//
//     std::shared_ptr<const ProxySettings> settings = DesktopProxySettings::current();   // null: none configured
//     auto choice = NetworkCoexistence::proxyChoice(url, settings.get());

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacSupport/Diagnostics/NetworkCoexistence.hpp"

namespace tovek {

class DesktopProxySettings final : public ProxySettings {
public:
    enum class Source : std::uint8_t { gnome, environment, store };

    struct Endpoint {
        std::string host;
        std::int64_t port = 0;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };

    // What a source says, read once.
    struct Configuration {
        enum class Mode : std::uint8_t { none, manual, automatic };
        Mode mode = Mode::none;
        std::optional<Endpoint> https;  // the proxy of https URLs (HTTP CONNECT)
        std::optional<Endpoint> socks;  // used when there is no HTTPS proxy
        std::string autoConfigURL;      // automatic mode: empty asks for automatic discovery
        std::vector<std::string> ignoreHosts;
        bool unreadable = false;  // configured, but in a form this reader does not know: every answer unknown
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    DesktopProxySettings(Source source, Configuration configuration)
        : source_(source), configuration_(std::move(configuration)) {}

    // The snapshot of the session's current settings; null when no source is configured.
    static std::shared_ptr<const DesktopProxySettings> current();

    // Source 1 from the default GSettings backend, or from a keyfile backend over `keyfile` (tests). Nothing
    // when the schema is not installed or "mode" has no user value.
    static std::optional<Configuration> gnome(const std::optional<std::filesystem::path>& keyfile = std::nullopt);
    // Source 2 from environment entries ("NAME=value"). Nothing when neither https_proxy nor all_proxy is set.
    static std::optional<Configuration> environment(const std::vector<std::string>& entries);
    static std::optional<Configuration> environment();  // the process's own
    // Source 3: the proxy store's settings of the IPv4 default route's interface (`store` the install layout's
    // by default). Nothing when there is no such route or no readable stored settings.
    static std::optional<Configuration> store(const std::optional<std::filesystem::path>& store = std::nullopt);

    // The HTTP sessions' proxy hook (the control API, the bounded transfer, the update download): each request
    // takes the proxy a fresh snapshot chooses for its URL.
    static http::ProxyHook proxyHook();

    Source source() const noexcept { return source_; }
    const Configuration& configuration() const noexcept { return configuration_; }

    // One entry: none (direct, or ignored), https with the endpoint, socks with the endpoint, or the automatic
    // configuration URL; nothing when the configuration is unreadable or the URL cannot be parsed.
    std::optional<std::vector<ProxyEntry>> proxiesFor(const std::string& url) const override;
    // True in automatic mode without a configuration URL; nothing in the other modes.
    std::optional<bool> autoDiscovery() const override;

private:
    Source source_;
    Configuration configuration_;
};

}  // namespace tovek
