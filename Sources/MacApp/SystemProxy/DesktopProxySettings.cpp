/*
 * Finds the proxy the desktop user has chosen and answers, for one URL, which proxy a request
 * should use. Three sources are asked in turn, the GNOME settings, the process environment and the
 * system proxy store, and the first that yields a configuration wins. Each source reduces its own
 * format to the same Configuration, which proxiesFor then evaluates through GIO's resolver.
 * Throughout, an empty optional from a source means it has no say, while a configuration marked
 * unreadable means a choice exists that cannot be followed, and it still stops the search.
 */
#include "MacApp/SystemProxy/DesktopProxySettings.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "MacApp/SystemProxy/GSettingsHandles.hpp"
#include "MacSupport/Network/SystemProxyPreferences.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Net/HostText.hpp"
#include "Platform/Net/Netlink.hpp"

extern char** environ;

namespace tovek {
namespace {

constexpr const char* proxySchema = "org.gnome.system.proxy";

// A child's host and port ("https", "socks"): an endpoint when the host is set and the port is.
std::optional<DesktopProxySettings::Endpoint> endpointOf(GSettings* settings, const char* child) {
    // The child settings object is owned here and released on return, so the host is copied out as
    // a string. Port 0 counts as unset, which makes a host without a port no endpoint.
    GObjectPtr<GSettings> part(g_settings_get_child(settings, child));
    if (!part) return std::nullopt;
    std::string host = stringKey(part.get(), "host");
    const gint port = g_settings_get_int(part.get(), "port");
    if (host.empty() || port <= 0) return std::nullopt;
    return DesktopProxySettings::Endpoint{std::move(host), port};
}

// The buffer has 16 bytes because an IPv6 address fills all of them; the bytes themselves are not
// used.
bool isAddress(const std::string& text) {
    std::uint8_t bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// "scheme://host:port", the host in brackets when it is an IPv6 address.
std::string proxyURI(std::string_view scheme, const DesktopProxySettings::Endpoint& endpoint) {
    return std::string(scheme) + "://" + platform::net::bracketedHost(endpoint.host) + ":" +
           std::to_string(endpoint.port);
}

// One entry of the resolver's answer ("direct://", "http://host:port", "socks://host:port").
std::optional<ProxyEntry> entryOf(const char* proxy) {
    // The direct answer is compared as text first, since it has no host or port and would fail the
    // check below.
    if (std::string_view(proxy) == "direct://") return ProxyEntry{ProxyEntry::Type::none, {}, {}};
    std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(proxy, G_URI_FLAGS_NONE, nullptr));
    if (!uri || g_uri_get_host(uri.get()) == nullptr || g_uri_get_port(uri.get()) <= 0) return std::nullopt;
    const std::string scheme = asciiLowercased(g_uri_get_scheme(uri.get()));
    ProxyEntry entry{.host = std::string(g_uri_get_host(uri.get())), .port = g_uri_get_port(uri.get())};
    if (scheme == "http" || scheme == "https") {
        entry.type = ProxyEntry::Type::https;
    } else if (scheme.starts_with("socks")) {
        entry.type = ProxyEntry::Type::socks;
    } else {
        entry.type = ProxyEntry::Type::other;
    }
    return entry;
}

// The lower-case spelling is looked for in all entries before the upper-case one. An empty value
// counts as unset: with "https_proxy=" and "HTTPS_PROXY=proxy:3128" the result is "proxy:3128".
std::optional<std::string> environmentValue(const std::vector<std::string>& entries, std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    for (const std::string& spelling : {std::string(name), upper}) {
        for (const auto& entry : entries) {
            if (entry.size() > spelling.size() && entry.compare(0, spelling.size(), spelling) == 0 &&
                entry[spelling.size()] == '=') {
                std::string value = entry.substr(spelling.size() + 1);
                if (!value.empty()) return value;
            }
        }
    }
    return std::nullopt;
}

// no_proxy's entries in the resolver's terms: a name matches itself and its subdomains, as curl matches it.
std::vector<std::string> ignoredHosts(const std::string& list) {
    std::vector<std::string> hosts;
    std::size_t at = 0;
    // The bound includes list.size() so that the last entry, which has no comma after it, is still
    // handled. An empty list gives one empty entry, which is skipped, and then the loop ends.
    while (at <= list.size()) {
        auto end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(at, end - at);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        at = end + 1;
        if (entry.empty()) continue;
        // Ranges, addresses and ready-made wildcards are passed on as they are, as a subdomain
        // form of them would mean nothing.
        if (entry.find('/') != std::string::npos || isAddress(entry) || entry.starts_with("*.")) {
            hosts.push_back(entry);
            continue;
        }
        // Both "example.com" and ".example.com" end up as the pair "example.com" and
        // "*.example.com".
        if (entry.front() == '.') entry.erase(0, 1);
        hosts.push_back(entry);
        hosts.push_back("*." + entry);
    }
    return hosts;
}

// The interface of the main table's IPv4 default route with the lowest metric, from rtnetlink (no tool run).
std::optional<std::string> defaultRouteInterface() {
    try {
        platform::net::NetlinkSocket socket(false);
        const auto snapshot = socket.dump();
        const platform::net::NetlinkRoute* chosen = nullptr;
        for (const auto& route : snapshot.routes) {
            // A route with several next hops is left out, because it names no single interface
            // whose settings could be read.
            if (route.family != AF_INET || route.destinationLength != 0 || route.table != RT_TABLE_MAIN ||
                route.type != RTN_UNICAST || route.outputInterfaces.size() != 1) {
                continue;
            }
            // The comparison is strict, so of two routes with equal metric the first in the dump
            // stays; with metrics 600 and 100 the second is taken.
            if (chosen == nullptr || route.priority < chosen->priority) chosen = &route;
        }
        if (chosen == nullptr) return std::nullopt;
        for (const auto& link : snapshot.links) {
            if (link.index == chosen->outputInterfaces.front()) return link.name;
        }
    } catch (const platform::net::NetlinkError&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<DesktopProxySettings::Configuration> DesktopProxySettings::gnome(
    const std::optional<std::filesystem::path>& keyfile) {
    GObjectPtr<GSettings> settings = openSettings(proxySchema, keyfile);
    if (!settings) return std::nullopt;
    // Only a value the user has set counts. The schema's default would otherwise pass for a choice
    // of no proxy on every desktop with GNOME's schemas and hide the environment and the store.
    std::unique_ptr<GVariant, VariantDeleter> mode(g_settings_get_user_value(settings.get(), "mode"));
    if (!mode) return std::nullopt;

    Configuration configuration;
    // The view points into the variant, which therefore has to live as long as name is used. A
    // value of another type reads as "" and ends up as unreadable.
    const std::string_view name =
        g_variant_is_of_type(mode.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(mode.get(), nullptr) : "";
    if (name == "none") return configuration;
    if (name == "auto") {
        configuration.mode = Configuration::Mode::automatic;
        configuration.autoConfigURL = stringKey(settings.get(), "autoconfig-url");
        return configuration;
    }
    if (name != "manual") {
        configuration.unreadable = true;
        return configuration;
    }
    configuration.mode = Configuration::Mode::manual;
    configuration.https = endpointOf(settings.get(), "https");
    configuration.socks = endpointOf(settings.get(), "socks");
    // The list comes back null-terminated and owned by the caller; its strings are copied before
    // the deleter frees it.
    std::unique_ptr<gchar*, StrvDeleter> ignored(g_settings_get_strv(settings.get(), "ignore-hosts"));
    for (gchar** host = ignored.get(); host != nullptr && *host != nullptr; ++host) {
        configuration.ignoreHosts.emplace_back(*host);
    }
    return configuration;
}

std::optional<DesktopProxySettings::Configuration> DesktopProxySettings::environment(
    const std::vector<std::string>& entries) {
    // The variable for HTTPS goes before the general one, and no_proxy alone does not make the
    // environment a source.
    auto proxy = environmentValue(entries, "https_proxy");
    if (!proxy) proxy = environmentValue(entries, "all_proxy");
    if (!proxy) return std::nullopt;
    Configuration configuration;
    const auto ignored = ignoredHosts(environmentValue(entries, "no_proxy").value_or(""));
    // This is decided before the proxy's address is parsed, so with "*" even a malformed address
    // gives direct connections and not an unreadable configuration.
    if (std::find(ignored.begin(), ignored.end(), "*") != ignored.end()) return configuration;  // all direct
    configuration.mode = Configuration::Mode::manual;
    configuration.ignoreHosts = ignored;
    // A value without a scheme is an HTTP proxy; without a port, curl's default 1080 (443 for an HTTPS proxy).
    const std::string text = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
    std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
    if (host == nullptr || *host == '\0') {
        configuration.unreadable = true;
        return configuration;
    }
    const std::string scheme = asciiLowercased(g_uri_get_scheme(uri.get()));
    const int port = g_uri_get_port(uri.get());
    Endpoint endpoint{host, port > 0 ? port : scheme == "https" ? 443 : 1080};
    if (scheme == "http" || scheme == "https") {
        configuration.https = std::move(endpoint);
    } else if (scheme.starts_with("socks")) {
        configuration.socks = std::move(endpoint);
    } else {
        configuration.unreadable = true;
    }
    return configuration;
}

std::optional<DesktopProxySettings::Configuration> DesktopProxySettings::environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return environment(entries);
}

std::optional<DesktopProxySettings::Configuration> DesktopProxySettings::store(
    const std::optional<std::filesystem::path>& store) {
    // The store keeps its proxies per network service, so the interface carrying the default route
    // has to be known first. Without one this source has no say.
    const auto interface = defaultRouteInterface();
    if (!interface) return std::nullopt;
    SystemProxyPreferences preferences = store ? SystemProxyPreferences(*store) : SystemProxyPreferences();
    std::optional<SystemProxyPreferences::ProxyEntry> first;
    try {
        first = preferences.firstProxy(SystemProxyPreferences::serviceID(*interface), "https");
    } catch (const std::exception&) {
        return std::nullopt;  // a file that is not root's alone, or not readable: no source
    }
    if (!first) return std::nullopt;
    Configuration configuration;
    if (first->type == SystemProxyPreferences::proxyTypeNone) return configuration;
    if (first->type == SystemProxyPreferences::proxyTypeAutoConfiguration) {
        // Automatic configuration is not evaluated, so its URL is not needed: the choice reads as automatic.
        configuration.mode = Configuration::Mode::automatic;
        return configuration;
    }
    configuration.mode = Configuration::Mode::manual;
    if ((first->type == SystemProxyPreferences::proxyTypeHTTPS ||
         first->type == SystemProxyPreferences::proxyTypeHTTP) &&
        first->host && first->port) {
        configuration.https = Endpoint{*first->host, *first->port};
    } else {
        // A type other than HTTP or HTTPS, or one lacking host or port, is marked unreadable, so
        // that proxiesFor reports no answer instead of a direct connection.
        configuration.unreadable = true;
    }
    return configuration;
}

// Nothing is cached: every call reads the sources afresh. Even a configuration that says direct
// ends the search, so a user's "none" in GNOME overrides a proxy variable. Null means no source
// had a choice.
std::shared_ptr<const DesktopProxySettings> DesktopProxySettings::current() {
    if (auto configuration = gnome()) return std::make_shared<DesktopProxySettings>(Source::gnome, *configuration);
    if (auto configuration = environment()) {
        return std::make_shared<DesktopProxySettings>(Source::environment, *configuration);
    }
    if (auto configuration = store()) return std::make_shared<DesktopProxySettings>(Source::store, *configuration);
    return nullptr;
}

// The settings are read for each request, so a change on the desktop applies to the next one
// without a new hook. The pointer handed to requestProxy may be null and is valid only for that
// call.
http::ProxyHook DesktopProxySettings::proxyHook() {
    return [](const std::string& url) {
        const auto settings = current();
        return requestProxy(url, settings.get());
    };
}

// An empty optional means the proxy could not be determined; a list holding one entry of type none
// means connect directly. Callers must keep the two apart.
std::optional<std::vector<ProxyEntry>> DesktopProxySettings::proxiesFor(const std::string& url) const {
    using Mode = Configuration::Mode;
    const auto& c = configuration_;
    if (c.unreadable) return std::nullopt;
    if (c.mode == Mode::none) return std::vector<ProxyEntry>{{ProxyEntry::Type::none, {}, {}}};
    if (c.mode == Mode::automatic) {
        if (c.autoConfigURL.empty()) return std::vector<ProxyEntry>{{ProxyEntry::Type::none, {}, {}}};
        return std::vector<ProxyEntry>{{ProxyEntry::Type::autoConfigurationURL, {}, {}}};
    }
    // Manual mode with neither endpoint set, for example a host whose port is 0, is treated as
    // direct.
    if (!c.https && !c.socks) return std::vector<ProxyEntry>{{ProxyEntry::Type::none, {}, {}}};
    // GIO's own resolver matches the ignored hosts as GNOME does: names, "*." suffixes, addresses, CIDR ranges.
    std::vector<const gchar*> ignored;
    for (const auto& host : c.ignoreHosts)
        ignored.push_back(host.c_str());
    ignored.push_back(nullptr);
    // The SOCKS proxy is the fallback for URLs the HTTPS proxy does not cover. With both set, an
    // https URL gets the HTTPS proxy and an http URL the SOCKS one; with only the HTTPS proxy set,
    // an http URL goes direct. An ignored host goes direct in each case.
    const std::string fallback = c.socks ? proxyURI("socks", *c.socks) : std::string();
    GObjectPtr<GProxyResolver> resolver(
        g_simple_proxy_resolver_new(c.socks ? fallback.c_str() : nullptr, const_cast<gchar**>(ignored.data())));
    if (c.https) {
        g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver.get()), "https",
                                              proxyURI("http", *c.https).c_str());
    }
    std::unique_ptr<gchar*, StrvDeleter> answer(g_proxy_resolver_lookup(resolver.get(), url.c_str(), nullptr, nullptr));
    // A failed lookup returns null and is no answer. Of several answers only the first is used.
    if (!answer || answer.get()[0] == nullptr) return std::nullopt;
    auto entry = entryOf(answer.get()[0]);
    if (!entry) return std::nullopt;
    return std::vector<ProxyEntry>{*entry};
}

// Empty unless the mode is automatic; then true exactly when the configuration carries no script
// URL.
std::optional<bool> DesktopProxySettings::autoDiscovery() const {
    if (configuration_.mode != Configuration::Mode::automatic) return std::nullopt;
    return configuration_.autoConfigURL.empty();
}

}  // namespace tovek
