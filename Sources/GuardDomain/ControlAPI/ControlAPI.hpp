#pragma once

// The application's client of the service's control API: an actor that owns the two HTTP sessions, the session
// token, the state of gateway discovery and the expiry callback. Every call goes through one pipeline:
//
//     path check → vault "customer" → entrance() → headers and cookie → send with a byte limit
//       → drop a reply whose session changed → 401 ends the session → other statuses as "HTTP_<n>"
//       → the envelope's success and safe code → a new session cookie into the vault
//
//     auto api = ControlAPI::make(runtime.executor(), onSessionExpired);   // reads the vault; throws on failure
//     co_await api->login("a@b.c", "password1");
//     Bootstrap account = co_await api->bootstrap();
//     auto state = co_await api->value<SecurityState>("/api/user/account-security", "GET");
//     co_await api->logout();
//
// Failures are GuardError server codes ("HTTP_503", the envelope's code when it is fit to show, else
// "REQUEST_FAILED", and the fixed codes of each call), the plain GuardError cases named at each call, URLError for
// what the network did, the vault's AppCredentialError, and rt::CancellationError for a call whose session was
// replaced while it ran. isTransient() tells passing failures from final ones.
//
// The session value (cookie "tovek_customer_session") lives in `token` and the vault record "customer"; the vault
// is the truth and is read at the start and the end of every request, since another instance (the catalogue
// refresh) may change it. Neither the cookie, the password nor the profile address is ever logged or traced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GuardDomain/Catalog/Account.hpp"
#include "GuardDomain/ChinaRules/GeoStorage.hpp"
#include "GuardDomain/ControlAPI/ClientUsage.hpp"
#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Plan/UserDefaults.hpp"
#include "Platform/Encoding/Date.hpp"
#include "Platform/Encoding/Uuid.hpp"
#include "Platform/HTTP/HTTPSession.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Actor.hpp"

namespace tovek {

class SignedControlClock;
class EntranceTrust;
class GatewayEntrance;
struct MacUpdateRelease;

// Told when the service refuses a signed-in session; awaited by the pipeline. Callable from any thread; the store
// holds itself weakly in it.
using SessionExpiredCallback = std::function<rt::Awaitable<void>()>;
// The rule download's progress, 0 to 100, from the transfer's thread; it must not block.
using GeoProgress = std::function<void(int percent)>;

// Everything a ControlAPI is built with besides its trust, token and floors. The application's constructor takes
// the defaults; the test-only inputs (an extra CA, libcurl's resolve and connect-to entries, a scratch vault and
// settings store) come only through here, never from the environment or a file.
struct ControlAPIConfiguration {
    // Request time-out 12 s, resource time-out 90 s (3 s for the bootstrap session), TLS 1.2 or later; the
    // proxy hook and the test inputs of the session layer pass on to both sessions and to the rule download.
    http::SessionConfiguration session{.requestTimeout = std::chrono::seconds(12),
                                       .resourceTimeout = std::chrono::seconds(90),
                                       .minimumTLS = http::TLSVersion::tls12};
    // The vault folder; the application's own (SecureStore) when empty.
    std::optional<std::filesystem::path> vaultDirectory;
    // The settings store; the process's FileDefaults when empty.
    UserDefaults* defaults = nullptr;
    // The storage folder of the rule bundles; MacStorage::directory() when empty.
    std::optional<std::filesystem::path> storageDirectory;
};

class ControlAPI final : public rt::Actor, public std::enable_shared_from_this<ControlAPI> {
    // Actor: its state is touched only on its strand.
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::size_t replyLimit = 4'194'304;
    static constexpr std::string_view sessionCookieName = "tovek_customer_session";
    static constexpr std::string_view customerRecord = "customer";
    static constexpr std::string_view floorsRecord = "entrance-floors";
    static constexpr std::string_view logoutPathText = "/api/auth/logout";

    // The application's constructor: reads the vault records "customer" and "entrance-floors" and builds the
    // built-in trust. Throws the vault's error, or the key's when the built-in key is invalid.
    static std::shared_ptr<ControlAPI> make(const rt::any_io_executor& executor,
                                            SessionExpiredCallback onSessionExpired = {});
    // The same over a configuration: its vault's records and its settings store (the store's scratch ones in tests).
    static std::shared_ptr<ControlAPI> make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                            SessionExpiredCallback onSessionExpired);
    // The designated constructor. `floors`: the generation floor is the first element, the eternal floor the last
    // (both 0 for an empty list).
    static std::shared_ptr<ControlAPI> make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                            EntranceTrust trust, std::optional<std::string> token,
                                            std::vector<std::int64_t> floors, SessionExpiredCallback onSessionExpired);

    ~ControlAPI();

    // ---- Session (token, sign-in, sign-out) ----

    // True while a token is held. On the actor.
    rt::Awaitable<bool> hasSession();

    // Signs in: up to three tries with one login-attempt id, 1 s and 3 s apart, each after a fresh discovery when
    // the failure was transient. GuardError invalidCredentials for a 401 (no retry), "LOGIN_SESSION_MISSING" for a
    // reply without the session cookie; a cancellation when the session ended meanwhile.
    rt::Awaitable<void> login(std::string email, std::string password);

    // Ends the session everywhere: a new epoch first, the sign-out request with the cookie, then the token and the
    // vault records "customer" and "account-snapshot" go whatever the request did. A deletion that fails is thrown
    // (it outranks the request's error, so no caller is told "signed out" while "customer" is still on disk);
    // otherwise the request's error, if any.
    rt::Awaitable<void> logout();

    // The Cookie header for the release archive when the release lies on the verified origin's host and a session
    // is held; nothing otherwise.
    rt::Awaitable<std::optional<std::string>> updateCookie(const MacUpdateRelease& release);

    // ---- Account data ----

    // Refreshes a token that carries an expiry first (a transient failure of that is ignored), then loads the
    // bootstrap. "BOOTSTRAP" (or the envelope's safe code) unless it is version 1 of a managed subscription.
    rt::Awaitable<Bootstrap> bootstrap();
    // The line catalogue from the profile address, checked against the verified origin.
    rt::Awaitable<std::vector<NodeEndpoint>> profile(std::string address);
    // The bootstrap and the catalogue of its profile address (behind a pointer, which keeps the coroutine frames
    // small enough for GCC 12; see fetch).
    rt::Awaitable<std::shared_ptr<std::pair<Bootstrap, std::vector<NodeEndpoint>>>> catalogue();
    // One usage page, 1 to 100000 (GuardError invalidProfile otherwise, nothing sent); "USAGE_REPLY" without data.
    rt::Awaitable<ClientUsagePage> usage(std::int64_t page);
    // The release manifests, not yet verified (at most 16: "UPDATE_COUNT").
    rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates();

    // ---- China rules ----

    struct PreparedGeo {
        GeoReceipt receipt;
        bool downloaded = false;
    };
    // The stored bundle when intact, else one from the shipped files, else (or with `refresh`) both rule files
    // downloaded from the verified gateway, extracted, stored under their digest and recorded in "guard-geo".
    rt::Awaitable<PreparedGeo> prepareGeo(bool refresh, GeoProgress progress);

    // ---- The pipeline ----

    // The reply body of one control-API call. `body` is sent as a JSON object of its string pairs; `query` items
    // are the URL's query in order. With `envelope` the reply is an envelope whose success is judged.
    rt::Awaitable<Bytes> request(std::string path, std::string method,
                                 std::optional<std::vector<std::pair<std::string, std::string>>> body = std::nullopt,
                                 std::vector<std::pair<std::string, std::string>> query = {}, bool envelope = true);

    // The envelope's data decoded as T; "EMPTY_REPLY" when the envelope has none or reports no success.
    template <class T>
    rt::Awaitable<T> value(std::string path, std::string method,
                           std::optional<std::vector<std::pair<std::string, std::string>>> body = std::nullopt) {
        Pairs noQuery;
        Bytes bytes = co_await request(std::move(path), std::move(method), std::move(body), std::move(noQuery), true);
        co_return envelopeData<T>(bytes);
    }
    // The data of an envelope reply decoded as T; "EMPTY_REPLY" when it has none or reports no success, the
    // decoding error when it is no envelope of T.
    template <class T>
    static T envelopeData(const Bytes& bytes) {
        auto envelope = json::decode<APIEnvelope<T>>(toString(bytes));
        if (!envelope.success || !envelope.data) {
            throw GuardError::server(code::EMPTY_REPLY);
        }
        return std::move(*envelope.data);
    }

    // ---- Gateway discovery ----

    // The origin of a verified gateway, "https://<host>", reused while its proof is fresh.
    rt::Awaitable<std::string> entrance();
    // Makes the next entrance() run discovery again; the current origin is probed first.
    rt::Awaitable<void> revalidateEntrance();

    // ---- Static ----

    // True when the failure is expected to pass (a retry or a later sync may succeed). Any thread.
    static bool isTransient(const std::exception_ptr& error) noexcept;
    // The session value of a reply's "Set-Cookie" text (several cookies joined with commas), nothing when it sets
    // none; GuardError untrustedOrigin when it sets it twice, without Secure, or with a value outside
    // ^[A-Za-z0-9._~-]{1,4096}$.
    static std::optional<std::string> sessionCookie(const std::optional<std::string>& header);
    // True for a token of three parts whose middle part is a JSON object with a numeric "exp" before
    // 253402300799 (9999-12-31 23:59:59 UTC): the service is asked for a session without expiry.
    static bool needsSessionUpgrade(std::string_view token);
    // The server's code when it is at most 64 bytes of A-Z, 0-9 and "_"; "REQUEST_FAILED" otherwise.
    static std::string safeCode(const std::optional<std::string>& code);

private:
    ControlAPI(const rt::any_io_executor& executor, ControlAPIConfiguration configuration, EntranceTrust trust,
               std::optional<std::string> token, std::vector<std::int64_t> floors,
               SessionExpiredCallback onSessionExpired);

    struct Fetched {
        Bytes body;
        http::Response response;
    };

    rt::Awaitable<Bytes> pipeline(std::string path, std::string method, std::optional<Pairs> body, Pairs query,
                                  bool envelope, std::optional<std::string> loginAttempt, bool acceptSessionCookie);
    // Records travel behind pointers through these frames: GCC 12 pairs Asio's frame allocator with a mismatched
    // delete (a false -Wmismatched-new-delete) in frames that hold whole requests and responses.
    rt::Awaitable<std::shared_ptr<Fetched>> fetch(std::shared_ptr<http::Request> request, std::size_t limit,
                                                  bool useBootstrap);
    static std::shared_ptr<http::Request> makeRequest(const std::string& origin, const std::string& path,
                                                      const std::string& method, const std::optional<Pairs>& body,
                                                      const Pairs& query,
                                                      const std::optional<std::string>& loginAttempt,
                                                      const std::optional<std::string>& token0);
    rt::Awaitable<std::string> currentOrigin();
    rt::Awaitable<Bytes> profileData(std::string address);
    rt::Awaitable<void> refreshSession();
    rt::Awaitable<Bytes> downloadRuleFile(std::string origin, std::string name, int offset, GeoProgress progress);

    // The vault over this instance's folder.
    std::optional<Bytes> vaultRead(std::string_view name) const;
    void vaultWrite(const std::optional<Bytes>& bytes, std::string_view name) const;
    std::optional<std::string> storedToken() const;
    UserDefaults& defaults() const;

    ControlAPIConfiguration configuration_;
    std::shared_ptr<SignedControlClock> clock_;
    std::shared_ptr<const http::Session> bootstrapTransport_;
    std::shared_ptr<const http::Session> session_;
    // The origin, its proof's end, the floors, the sister domains and the trust: gateway discovery's state.
    std::unique_ptr<GatewayEntrance> gateway_;
    std::optional<std::string> token_;
    Uuid sessionEpoch_;
    SessionExpiredCallback onSessionExpired_;
};

}  // namespace tovek
