#pragma once

// The proxy settings of the host's network services. Linux has no system-wide proxy configuration of its own, so
// this system keeps one: the proxy store, a directory of root-owned binary property lists "<serviceID>.plist",
// mode 0644 so the application reads them for its checks, replaced atomically under a non-waiting lock. A
// service is a physical interface, its identifier a name-based UUID of the interface's name. What the system
// resolves for a URL (the readiness check) is resolved from the same store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "MacSupport/Network/ProxyLease.hpp"

namespace tovek {

// The core's last desktop mirror outcome as "desktop-mirror.json" holds it: "mirrored", or "skipped" with the
// reason code as it stands ("DESKTOP_SESSION_BUS_MISSING" …).
struct DesktopMirrorStatus {
    std::string serviceID;
    std::int64_t uid = 0;
    std::string state;
    std::optional<std::string> reason;
    friend bool operator==(const DesktopMirrorStatus&, const DesktopMirrorStatus&) = default;
};

class SystemProxyPreferences final : public ProxyPreferences {
public:
    // What the settings yield for one probe URL, in this order; the names are the trace's texts.
    enum class EffectiveProxy { noSettings, noEntry, direct, differentType, differentHost, differentPort, match };

    // The first proxy entry the settings give for a URL.
    struct ProxyEntry {
        std::optional<std::string> type;  // proxyTypeNone, proxyTypeHTTP, proxyTypeHTTPS or another
        std::optional<std::string> host;
        std::optional<std::int64_t> port;
    };
    static constexpr std::string_view proxyTypeNone = "kCFProxyTypeNone";
    static constexpr std::string_view proxyTypeHTTP = "kCFProxyTypeHTTP";
    static constexpr std::string_view proxyTypeHTTPS = "kCFProxyTypeHTTPS";
    static constexpr std::string_view proxyTypeAutoConfiguration = "kCFProxyTypeAutoConfigurationURL";

    // The store directory, the install layout's by default; it is made (0755) on the first write.
    explicit SystemProxyPreferences(std::filesystem::path store);
    SystemProxyPreferences();

    // The service of the path's interface: MacError system "PROXY_SERVICE_MISSING" when that interface does not
    // exist in this network namespace.
    ProxyPreferencesRecord snapshot(const PhysicalPath& physical) override;
    // MacError invalid "PROXY_SERVICE" (not a UUID); system "PROXY_PREFERENCES_OPEN" when the stored file
    // cannot be read, or is not this process's user's (root's) alone to write; absent when there is none or it holds no
    // dictionary.
    std::optional<Bytes> read(const std::string& serviceID) override;
    // MacError system "PROXY_PREFERENCES_BUSY" while another writer holds the lock, "PROXY_CONFIGURATION_APPLY"
    // when the file cannot be replaced or removed (a failed proxyCommit trace event with the Darwin errno).
    void write(const std::string& serviceID, const std::optional<Bytes>& configuration) override;
    // "desktop-mirror.json" in the store (root, 0644, replaced atomically): {"serviceID", "uid", "state",
    // "reason"}; removed with none.
    void mirrorStatus(const std::string& serviceID, const std::optional<DesktopMirrorRecord>& mirror) override;
    // What mirrorStatus last wrote in `store`, read by the application (the file is world-readable): none when it
    // is missing, unreadable, larger than 4 KiB, or not an object with text "serviceID" and "state" and an
    // integer "uid".
    static std::optional<DesktopMirrorStatus> readMirrorStatus(const std::filesystem::path& store);

    // "XXXXXXXX-…" of an interface name: version 8 (name-based), the first bytes of SHA-256 over a fixed
    // namespace and the name.
    static std::string serviceID(std::string_view interface);
    const std::filesystem::path& store() const noexcept { return store_; }

    // The first entry the stored settings of a service give for the scheme ("http" or "https"): none without
    // settings; the no-proxy type when the scheme's proxy is off.
    std::optional<ProxyEntry> firstProxy(const std::string& serviceID, std::string_view scheme);
    // Returns once both schemes resolve to the local proxy on `port`; polls every 20 ms up to `timeout` seconds
    // (0 < timeout <= 5, port 1024 to 65535, else MacError invalid "PROXY_PORT"), then records the readiness
    // time-out in the current trace and throws MacError system "PROXY_APPLY_TIMEOUT".
    void waitForLocalProxy(const std::string& serviceID, int port, double timeout);

    static EffectiveProxy effective(const std::optional<ProxyEntry>& entry, int port);
    static void recordTimeout(EffectiveProxy http, EffectiveProxy https, std::int64_t since);
    static std::string_view name(EffectiveProxy effective);

private:
    std::filesystem::path fileOf(const std::string& serviceID) const;
    std::filesystem::path store_;
};

}  // namespace tovek
