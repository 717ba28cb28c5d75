/*
 * A proxy takeover is computed from the settings found earlier, checked again when read from a
 * record, and undone without losing later edits. The ProxyLeaseRecord constructor lays the local
 * proxy's keys over the previous dictionary and encodes the result as the assigned value.
 * validate() repeats that computation and compares, while restoredConfiguration() sets current,
 * previous and assigned settings against each other. Comparisons of settings go through decoded
 * dictionaries, because equal settings may be serialised differently.
 */
#include "MacSupport/Network/ProxyLease.hpp"

#include <algorithm>
#include <array>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Encoding/Uuid.hpp"

namespace tovek {

namespace {

using Dictionary = plist::Value::Dictionary;

// The keys of each restore group, in order.
const std::array<std::vector<std::string_view>, 4> restoreGroups{{
    {"HTTPEnable", "HTTPProxy", "HTTPPort"},
    {"HTTPSEnable", "HTTPSProxy", "HTTPSPort"},
    {"ProxyAutoConfigEnable", "ProxyAutoConfigURLString"},
    {"ProxyAutoDiscoveryEnable"},
}};

// Absent keys are simply left out, so a key that was deleted makes two subsets differ just as a
// changed value does.
Dictionary subset(const Dictionary& dictionary, const std::vector<std::string_view>& keys) {
    Dictionary part;
    for (auto key : keys) {
        if (auto found = dictionary.find(key); found != dictionary.end()) part.emplace(found->first, found->second);
    }
    return part;
}

Dictionary decodedOrEmpty(const std::optional<Bytes>& bytes) {
    return bytes ? ProxyPreferencesRecord::dictionary(*bytes) : Dictionary{};
}

}  // namespace

Dictionary ProxyPreferencesRecord::dictionary(ByteView bytes) {
    if (bytes.size() > configurationLimit) throw MacError::invalid(code::PROXY_PREFERENCES);
    auto value = plist::read(bytes, configurationLimit);
    auto* dictionary = value.get<Dictionary>();
    if (!dictionary) throw MacError::invalid(code::PROXY_PREFERENCES);
    return std::move(*dictionary);
}

Bytes ProxyPreferencesRecord::encode(const Dictionary& dictionary) {
    return plist::write(plist::Value(dictionary), plist::Format::binary);
}

bool ProxyPreferencesRecord::equal(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
    // Absent settings equal only absent settings; an empty dictionary is a different state.
    if (!a || !b) return !a && !b;
    return plist::equal(plist::Value(dictionary(*a)), plist::Value(dictionary(*b)));
}

void ProxyPreferencesRecord::validate() const {
    if (!Uuid::parse(serviceID)) throw MacError::invalid(code::PROXY_PREFERENCES);
    if (configuration) {
        if (configuration->size() > configurationLimit) throw MacError::invalid(code::PROXY_PREFERENCES);
        (void)dictionary(*configuration);
    }
}

ProxyLeaseRecord::ProxyLeaseRecord(ProxyPreferencesRecord previousSettings, int localPort)
    : previous(std::move(previousSettings)), port(localPort) {
    previous.validate();
    if (port < 1024 || port > 65535) throw MacError::invalid(code::PROXY_PORT);
    auto settings = decodedOrEmpty(previous.configuration);
    // The scan covers the previous settings before any key is overwritten, and a match on part of
    // the name is enough: "HTTPProxyUsername" is refused through its lower-cased form.
    for (const auto& [key, value] : settings) {
        const auto lower = asciiLowercased(key);
        if (lower.find("password") != std::string::npos || lower.find("username") != std::string::npos) {
            throw MacError::invalid(code::AUTHENTICATED_PROXY_ALREADY_CONFIGURED);
        }
    }
    const auto set = [&](const char* key, plist::Value value) { settings.insert_or_assign(key, std::move(value)); };
    set("HTTPEnable", plist::Value::integer(1));
    set("HTTPProxy", plist::Value::string("127.0.0.1"));
    set("HTTPPort", plist::Value::integer(port));
    set("HTTPSEnable", plist::Value::integer(1));
    set("HTTPSProxy", plist::Value::string("127.0.0.1"));
    set("HTTPSPort", plist::Value::integer(port));
    set("ProxyAutoConfigEnable", plist::Value::integer(0));
    set("ProxyAutoDiscoveryEnable", plist::Value::integer(0));
    assigned = ProxyPreferencesRecord::encode(settings);
}

void ProxyLeaseRecord::validate() const {
    // Building the expected record also repeats the checks on the previous settings and the port,
    // so their errors can surface here ahead of the lease error.
    const ProxyLeaseRecord expected(previous, port);
    if (!ProxyPreferencesRecord::equal(expected.assigned, assigned)) throw MacError::invalid(code::PROXY_LEASE);
    if (desktop) desktop->validate();
}

const std::vector<std::string>& DesktopMirrorRecord::keys() {
    static const std::vector<std::string> six{"mode",       "http.host",  "http.port",
                                              "https.host", "https.port", "ignore-hosts"};
    return six;
}

void DesktopMirrorRecord::validate() const {
    const auto refuse = [] { return MacError::invalid(code::PROXY_DESKTOP); };
    if (uid == 0) throw refuse();
    const auto texts = [&](const std::optional<std::map<std::string, std::string>>& values) {
        // With map keys unique, the right count plus the membership test below means that exactly
        // the expected keys are present.
        if (!values || values->size() != keys().size()) throw refuse();
        for (const auto& [key, text] : *values) {
            if (std::find(keys().begin(), keys().end(), key) == keys().end()) throw refuse();
            if (text.empty() || text.size() > 4096) throw refuse();
            // Reading bytes as unsigned lets UTF-8 bytes from 0x80 up pass; as signed values they
            // would fall below 0x20 and be refused.
            for (unsigned char c : text) {
                if (c < 0x20 || c == 0x7f) throw refuse();
            }
        }
    };
    if (state == "mirrored") {
        if (reason) throw refuse();
        texts(previous);
        texts(assigned);
    } else if (state == "skipped") {
        if (!reason || reason->empty() || previous || assigned) throw refuse();
    } else {
        throw refuse();
    }
}

std::optional<Bytes> ProxyLeaseRecord::restoredConfiguration(const std::optional<Bytes>& current) const {
    // Settings that were removed since the takeover are not created again.
    if (!current) return std::nullopt;
    // When nothing changed, the original bytes go back as they were, or absence if there were no
    // settings.
    if (ProxyPreferencesRecord::equal(current, assigned)) return previous.configuration;
    auto now = ProxyPreferencesRecord::dictionary(*current);
    const auto before = decodedOrEmpty(previous.configuration);
    const auto ours = ProxyPreferencesRecord::dictionary(assigned);
    for (const auto& group : restoreGroups) {
        // A group is restored only as a whole. If someone changed HTTPPort from 8080 to 3128, all
        // three HTTP keys stay as they are now, while an untouched HTTPS group still goes back.
        // The takeover leaves ProxyAutoConfigURLString as found, so a new URL also counts as a
        // change to its group.
        if (!plist::equal(plist::Value(subset(now, group)), plist::Value(subset(ours, group)))) continue;
        for (auto key : group) {
            if (auto found = before.find(key); found != before.end()) {
                now.insert_or_assign(std::string(key), found->second);
            } else if (auto held = now.find(key); held != now.end()) {
                // The key did not exist before the takeover, so putting the group back means
                // removing it.
                now.erase(held);
            }
        }
    }
    // A service that had no settings and has none left returns to absence rather than to an empty
    // dictionary. A key added by someone else meanwhile keeps the dictionary alive.
    if (!previous.configuration && now.empty()) return std::nullopt;
    return ProxyPreferencesRecord::encode(now);
}

}  // namespace tovek
