#include "MacSupport/Network/SystemProxyPreferences.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"
#include "MacSupport/Install/InstallLayout.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Errors/DarwinErrno.hpp"
#include "Platform/Files/FileAccess.hpp"
#include "Platform/Json/Json.hpp"

namespace tovek {

namespace {

using Dictionary = plist::Value::Dictionary;

void requireServiceID(const std::string& serviceID) {
    if (!Uuid::parse(serviceID)) throw MacError::invalid(code::PROXY_SERVICE);
}

// Held for one write; another writer fails at once instead of waiting.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& store) {
        fd_ = ::open((store / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) fail(errno);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd_);
            if (error == EWOULDBLOCK) throw MacError::system(code::PROXY_PREFERENCES_BUSY);
            fail(error);
        }
    }
    ~StoreLock() { ::close(fd_); }  // closing releases the lock
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    [[noreturn]] static void fail(int) { throw MacError::system(code::PROXY_PREFERENCES_OPEN); }

private:
    int fd_ = -1;
};

void commitFailed(int error, std::int64_t since) {
    if (auto trace = AttemptTrace::current()) {
        trace->record(TraceStep::proxyCommit, TraceOutcome::failed, since,
                      TraceCause{.domain = TraceDomain::posix, .number = platform::darwinErrno(error)});
    }
    throw MacError::system(code::PROXY_CONFIGURATION_APPLY);
}

std::optional<std::int64_t> integerOf(const Dictionary& settings, std::string_view key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    if (auto* number = found->second.get<std::int64_t>()) return *number;
    if (auto* real = found->second.get<double>()) return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

std::optional<std::string> stringOf(const Dictionary& settings, std::string_view key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    if (auto* text = found->second.get<std::string>()) return *text;
    return std::nullopt;
}

}  // namespace

SystemProxyPreferences::SystemProxyPreferences(std::filesystem::path store) : store_(std::move(store)) {}

SystemProxyPreferences::SystemProxyPreferences() : store_(std::string(layout::proxySettings)) {}

std::string SystemProxyPreferences::serviceID(std::string_view interface) {
    static constexpr std::string_view space = "tovek.network-service:";
    std::string name(space);
    name += interface;
    const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    Uuid::Storage bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Uuid(bytes).string();
}

std::filesystem::path SystemProxyPreferences::fileOf(const std::string& serviceID) const {
    // Upper-case text, so one service has one file whatever case its identifier came in.
    return store_ / (Uuid::parse(serviceID)->string() + ".plist");
}

ProxyPreferencesRecord SystemProxyPreferences::snapshot(const PhysicalPath& physical) {
    if (::if_nametoindex(physical.interface().c_str()) == 0) throw MacError::system(code::PROXY_SERVICE_MISSING);
    const auto id = serviceID(physical.interface());
    return ProxyPreferencesRecord{id, read(id)};
}

std::optional<Bytes> SystemProxyPreferences::read(const std::string& serviceID) {
    requireServiceID(serviceID);
    const auto path = fileOf(serviceID);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw MacError::system(code::PROXY_PREFERENCES_OPEN);
    }
    // Only a file that nobody but root or this process's user could have written counts as the system's settings:
    // the core writes the store as root, and the application reads it as the desktop's user.
    if (!S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != ::geteuid()) ||
        (status.st_mode & 022) != 0) {
        throw MacError::system(code::PROXY_PREFERENCES_OPEN);
    }
    Bytes bytes;
    try {
        bytes = files::readRegularFile(path, ProxyPreferencesRecord::configurationLimit + 1);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return std::nullopt;
        if (error.code().value() == EFBIG) throw MacError::invalid(code::PROXY_PREFERENCES);
        throw MacError::system(code::PROXY_PREFERENCES_OPEN);
    }
    if (bytes.size() > ProxyPreferencesRecord::configurationLimit) throw MacError::invalid(code::PROXY_PREFERENCES);
    auto value = plist::read(bytes, ProxyPreferencesRecord::configurationLimit);
    auto* dictionary = value.get<Dictionary>();
    if (!dictionary) return std::nullopt;
    return ProxyPreferencesRecord::encode(*dictionary);
}

void SystemProxyPreferences::write(const std::string& serviceID, const std::optional<Bytes>& configuration) {
    requireServiceID(serviceID);
    if (::mkdir(store_.c_str(), layout::proxySettingsMode) != 0 && errno != EEXIST) {
        throw MacError::system(code::PROXY_PREFERENCES_OPEN);
    }
    StoreLock lock(store_);
    const auto path = fileOf(serviceID);
    const std::int64_t since = systemUptimeMilliseconds();
    if (!configuration) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) commitFailed(errno, since);
        // The removal must survive a power loss as the replacement does.
        const int directory = ::open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) commitFailed(errno, since);
        const int synced = ::fsync(directory);
        const int error = errno;
        ::close(directory);
        if (synced != 0) commitFailed(error, since);
        return;
    }
    const auto settings = ProxyPreferencesRecord::dictionary(*configuration);
    try {
        files::writeFileAtomically(path, ProxyPreferencesRecord::encode(settings), layout::proxySettingsFileMode);
    } catch (const std::system_error& error) {
        commitFailed(error.code().value(), since);
    }
}

void SystemProxyPreferences::mirrorStatus(const std::string& serviceID,
                                          const std::optional<DesktopMirrorRecord>& mirror) {
    const auto path = store_ / "desktop-mirror.json";
    if (!mirror) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw MacError::system(code::PROXY_CONFIGURATION_APPLY);
        return;
    }
    boost::json::object status;
    status["serviceID"] = serviceID;
    status["uid"] = mirror->uid;
    status["state"] = mirror->state;
    if (mirror->reason) status["reason"] = *mirror->reason;
    const auto text = json::serialize(status);
    try {
        files::writeFileAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                   layout::proxySettingsFileMode);
    } catch (const std::system_error&) {
        throw MacError::system(code::PROXY_CONFIGURATION_APPLY);
    }
}

std::optional<SystemProxyPreferences::ProxyEntry> SystemProxyPreferences::firstProxy(const std::string& serviceID,
                                                                                     std::string_view scheme) {
    const auto stored = read(serviceID);
    if (!stored) return std::nullopt;
    const auto settings = ProxyPreferencesRecord::dictionary(*stored);
    if (integerOf(settings, "ProxyAutoConfigEnable").value_or(0) != 0) {
        return ProxyEntry{.type = std::string(proxyTypeAutoConfiguration)};
    }
    const bool secure = scheme == "https";
    const std::string prefix = secure ? "HTTPS" : "HTTP";
    const auto host = stringOf(settings, prefix + "Proxy");
    if (integerOf(settings, prefix + "Enable").value_or(0) == 0 || !host || host->empty()) {
        return ProxyEntry{.type = std::string(proxyTypeNone)};
    }
    return ProxyEntry{.type = std::string(secure ? proxyTypeHTTPS : proxyTypeHTTP),
                      .host = host,
                      .port = integerOf(settings, prefix + "Port")};
}

SystemProxyPreferences::EffectiveProxy SystemProxyPreferences::effective(const std::optional<ProxyEntry>& entry,
                                                                         int port) {
    if (!entry) return EffectiveProxy::noEntry;
    if (entry->type == proxyTypeNone) return EffectiveProxy::direct;
    if (entry->type != proxyTypeHTTP && entry->type != proxyTypeHTTPS) return EffectiveProxy::differentType;
    if (entry->host != "127.0.0.1") return EffectiveProxy::differentHost;
    if (entry->port != port) return EffectiveProxy::differentPort;
    return EffectiveProxy::match;
}

void SystemProxyPreferences::waitForLocalProxy(const std::string& serviceID, int port, double timeout) {
    if (port < 1024 || port > 65535 || !(timeout > 0) || timeout > 5) throw MacError::invalid(code::PROXY_PORT);
    const std::int64_t since = systemUptimeMilliseconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    EffectiveProxy http = EffectiveProxy::noSettings, https = EffectiveProxy::noSettings;
    for (;;) {
        if (read(serviceID)) {
            http = effective(firstProxy(serviceID, "http"), port);
            https = effective(firstProxy(serviceID, "https"), port);
        } else {
            http = https = EffectiveProxy::noSettings;
        }
        if (http == EffectiveProxy::match && https == EffectiveProxy::match) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    recordTimeout(http, https, since);
    throw MacError::system(code::PROXY_APPLY_TIMEOUT);
}

void SystemProxyPreferences::recordTimeout(EffectiveProxy http, EffectiveProxy https, std::int64_t since) {
    if (auto trace = AttemptTrace::current()) {
        trace->record(TraceStep::effectiveProxy, TraceOutcome::timeout, since,
                      TraceCause::httpProxy(name(http), name(https)));
    }
}

std::string_view SystemProxyPreferences::name(EffectiveProxy effective) {
    switch (effective) {
        case EffectiveProxy::noSettings:
            return "noSettings";
        case EffectiveProxy::noEntry:
            return "noEntry";
        case EffectiveProxy::direct:
            return "direct";
        case EffectiveProxy::differentType:
            return "differentType";
        case EffectiveProxy::differentHost:
            return "differentHost";
        case EffectiveProxy::differentPort:
            return "differentPort";
        case EffectiveProxy::match:
            return "match";
    }
    return "noEntry";
}

}  // namespace tovek

namespace tovek {

std::optional<DesktopMirrorStatus> SystemProxyPreferences::readMirrorStatus(const std::filesystem::path& store) {
    try {
        const Bytes bytes = files::readRegularFile(store / "desktop-mirror.json", 4096);
        const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const auto* object = value.if_object();
        if (!object) return std::nullopt;
        const auto* service = object->if_contains("serviceID");
        const auto* uid = object->if_contains("uid");
        const auto* state = object->if_contains("state");
        const auto* reason = object->if_contains("reason");
        if (!service || !service->is_string() || !state || !state->is_string() || !uid || !uid->is_int64()) {
            return std::nullopt;
        }
        DesktopMirrorStatus status{std::string(service->get_string()), uid->get_int64(),
                                   std::string(state->get_string()), std::nullopt};
        if (reason && reason->is_string()) status.reason = std::string(reason->get_string());
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovek
