#include "MacSupport/Network/DesktopProxyMirror.hpp"

#include <optional>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek::DesktopProxyMirror {

namespace {

using Values = std::map<std::string, std::string>;

const Values& schemaDefaults() {
    // As GNOME's schemas ship them (the HTTP port's is 8080, the HTTPS port's 0).
    static const Values defaults{{"mode", "'none'"},    {"http.host", "''"},
                                 {"http.port", "8080"}, {"https.host", "''"},
                                 {"https.port", "0"},   {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}};
    return defaults;
}

// An exceptions entry fit to put between quotes of a GVariant string as it is.
bool plainEntry(const std::string& entry) {
    if (entry.empty()) return false;
    for (unsigned char c : entry) {
        if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
    }
    return true;
}

std::string bypassList(const ProxyLeaseRecord& takeover) {
    const auto settings = ProxyPreferencesRecord::dictionary(takeover.assigned);
    const auto found = settings.find("ExceptionsList");
    const auto* list = found == settings.end() ? nullptr : found->second.get<plist::Value::Array>();
    if (!list) return schemaDefaults().at("ignore-hosts");
    std::vector<std::string> entries;
    for (const auto& item : *list) {
        if (const auto* text = item.get<std::string>(); text && plainEntry(*text)) entries.push_back(*text);
    }
    return stringList(entries);
}

Values readAll(HostNetwork& host, std::uint32_t uid, bool privateBus) {
    Values values;
    for (const auto& key : DesktopMirrorRecord::keys())
        values[key] = host.readDesktopProxy(uid, key, privateBus);
    return values;
}

}  // namespace

std::string stringList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? ", '" : "'") + items[i] + "'";
    return text + "]";
}

DesktopMirrorRecord prepare(HostNetwork& host, std::uint32_t uid, const ProxyLeaseRecord& takeover) {
    DesktopMirrorRecord mirror{.uid = uid};
    const auto skipped = [&](std::string reason) {
        mirror.state = "skipped";
        mirror.reason = std::move(reason);
        return mirror;
    };
    if (auto reason = host.desktopProxyUnavailable(uid)) return skipped(*reason);
    Values previous;
    try {
        if (host.readDesktopProxy(uid, "http.use-authentication", false) == "true" ||
            host.readDesktopProxy(uid, "http.authentication-user", false) != "''") {
            throw MacError::invalid(code::AUTHENTICATED_PROXY_ALREADY_CONFIGURED);
        }
        previous = readAll(host, uid, false);
    } catch (const MacError& error) {
        if (error.code() == "DESKTOP_PROXY_SCHEMA_MISSING") return skipped(error.code());
        throw;
    }
    const std::string host4 = "'127.0.0.1'", port = std::to_string(takeover.port);
    mirror.state = "mirrored";
    mirror.previous = std::move(previous);
    mirror.assigned = Values{{"mode", "'manual'"},  {"http.host", host4}, {"http.port", port},
                             {"https.host", host4}, {"https.port", port}, {"ignore-hosts", bypassList(takeover)}};
    return mirror;
}

void apply(HostNetwork& host, const DesktopMirrorRecord& mirror) {
    if (mirror.state != "mirrored") return;
    const auto& assigned = *mirror.assigned;
    for (const auto& key : DesktopMirrorRecord::keys()) {
        if (key == "mode") continue;
        if (host.writeDesktopProxy(mirror.uid, key, assigned.at(key), false) != 0) {
            throw MacError::system(code::PROXY_DESKTOP_MIRROR);
        }
    }
    if (host.writeDesktopProxy(mirror.uid, "mode", assigned.at("mode"), false) != 0) {
        throw MacError::system(code::PROXY_DESKTOP_MIRROR);
    }
    // gsettings reports success even when dconf never took the change: only a read shows it did.
    if (readAll(host, mirror.uid, false) != assigned) throw MacError::system(code::PROXY_DESKTOP_MIRROR);
}

bool restore(HostNetwork& host, const DesktopMirrorRecord& mirror) {
    if (mirror.state != "mirrored") return true;
    try {
        // A logout may have taken the user's bus, or the user's whole runtime folder, away before the core got here.
        const bool privateBus = host.desktopProxyUnavailable(mirror.uid) == "DESKTOP_SESSION_BUS_MISSING";
        const auto current = readAll(host, mirror.uid, privateBus);
        const auto& assigned = *mirror.assigned;
        const auto& previous = *mirror.previous;
        bool done = true;
        // Key by key, mode first: one the user changed while connected (or that a takeover cut short never set)
        // keeps what it holds, and the others of its group still go back, so none is left at the dead local proxy.
        for (const auto& key : DesktopMirrorRecord::keys()) {
            if (current.at(key) != assigned.at(key)) continue;
            const auto& text = previous.at(key);
            const auto value = schemaDefaults().at(key) == text ? std::nullopt : std::optional<std::string>(text);
            // gsettings exits 0 even when dconf never took the change: only the read shows it did.
            if (host.writeDesktopProxy(mirror.uid, key, value, privateBus) != 0 ||
                host.readDesktopProxy(mirror.uid, key, privateBus) != text) {
                done = false;
            }
        }
        return done;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tovek::DesktopProxyMirror
