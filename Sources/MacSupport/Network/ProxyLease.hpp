#pragma once

// The system proxy takeover as the lease journal keeps it. A service's proxy settings travel as one opaque
// value, its proxies dictionary as a binary property list; every comparison decodes and compares dictionaries,
// never bytes.
//
// The takeover points HTTP and HTTPS at the local proxy on 127.0.0.1 and switches automatic configuration and
// discovery off, keeping every other key. Restore gives back, group by group, only what still holds what the
// takeover wrote: a group someone changed meanwhile stays as they left it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bytes.hpp"
#include "Platform/Encoding/PropertyList.hpp"

namespace tovek {

class PhysicalPath;

// The proxy settings of one network service as they were found.
struct ProxyPreferencesRecord {
    std::string serviceID;               // a UUID in text form
    std::optional<Bytes> configuration;  // absent: the service had no proxy settings

    // MacError invalid "PROXY_PREFERENCES": not a UUID, over 16,384 bytes, not a dictionary; reader errors pass.
    void validate() const;

    static constexpr std::size_t configurationLimit = 16384;
    // The dictionary of serialised settings (any property-list form, at most 16,384 bytes, checked before
    // parsing): MacError invalid "PROXY_PREFERENCES", or the reader's plist::PropertyListError.
    static plist::Value::Dictionary dictionary(ByteView bytes);
    // The binary property list of a dictionary.
    static Bytes encode(const plist::Value::Dictionary& dictionary);
    // Both absent, or both present with deeply equal dictionaries.
    static bool equal(const std::optional<Bytes>& a, const std::optional<Bytes>& b);

    friend bool operator==(const ProxyPreferencesRecord&, const ProxyPreferencesRecord&) = default;
};

// The desktop user's GNOME proxy settings pointed at the local proxy with the takeover (Linux, system-proxy
// mode), or why they were not. Texts are GVariant text as gsettings prints them, by key: "mode", "http.host",
// "http.port", "https.host", "https.port", "ignore-hosts".
struct DesktopMirrorRecord {
    std::uint32_t uid = 0;
    std::string state;                                           // "mirrored" or "skipped"
    std::optional<std::string> reason;                           // skipped only
    std::optional<std::map<std::string, std::string>> previous;  // mirrored only
    std::optional<std::map<std::string, std::string>> assigned;  // mirrored only

    static const std::vector<std::string>& keys();
    // MacError invalid "PROXY_DESKTOP": uid 0, another state, a reason on a mirrored record (or none on a skipped
    // one), keys other than the six, texts not of 1 to 4,096 bytes or holding control characters.
    void validate() const;

    friend bool operator==(const DesktopMirrorRecord&, const DesktopMirrorRecord&) = default;
};

// One system proxy takeover.
struct ProxyLeaseRecord {
    ProxyPreferencesRecord previous;
    Bytes assigned;                              // what the takeover writes, computed from previous and port
    int port = 0;                                // the local proxy's, 1024 to 65535
    std::optional<DesktopMirrorRecord> desktop;  // the desktop mirror (Linux only)

    ProxyLeaseRecord() = default;
    // MacError invalid "PROXY_PORT", "AUTHENTICATED_PROXY_ALREADY_CONFIGURED" (a previous key whose lower-cased
    // name holds "password" or "username"), or previous's validation errors.
    ProxyLeaseRecord(ProxyPreferencesRecord previous, int port);

    // The stored takeover is what previous and port give: else MacError invalid "PROXY_LEASE".
    void validate() const;

    // What to put back, given what the service holds now (absent: nothing to write).
    std::optional<Bytes> restoredConfiguration(const std::optional<Bytes>& current) const;

    friend bool operator==(const ProxyLeaseRecord&, const ProxyLeaseRecord&) = default;
};

// The access to the services' proxy settings that the lease holds.
class ProxyPreferences {
public:
    virtual ~ProxyPreferences() = default;
    // The settings of the path's service.
    virtual ProxyPreferencesRecord snapshot(const PhysicalPath& physical) = 0;
    virtual std::optional<Bytes> read(const std::string& serviceID) = 0;
    // Absent removes the service's proxy settings.
    virtual void write(const std::string& serviceID, const std::optional<Bytes>& configuration) = 0;
    // What the application shows of the desktop mirror of a service: written after the mirror step, removed
    // (none) when the takeover is restored. Nothing by default.
    virtual void mirrorStatus(const std::string& serviceID, const std::optional<DesktopMirrorRecord>& mirror) {
        (void)serviceID, (void)mirror;
    }
};

}  // namespace tovek
