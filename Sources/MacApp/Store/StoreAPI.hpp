#pragma once

// The calls the store makes on the control API, as one small face: the application's store holds the real
// ControlAPI behind it (ControlStoreAPI), a test a scripted one whose calls it settles in any order. Each call keeps
// the contract of the ControlAPI member of the same name (ControlAPI.hpp), its failures included.
//
//     auto api = ControlStoreAPI::make(executor, configuration, onSessionExpired);   // reads the vault; may throw
//     auto prepared = co_await api->prepareGeo(false, progress);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "GuardDomain/ControlAPI/MacUpdateRelease.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

class StoreAPI {
public:
    virtual ~StoreAPI() = default;

    // ControlAPI::prepareGeo: the rule bundle ready, "guard-geo" written before it returns.
    virtual rt::Awaitable<ControlAPI::PreparedGeo> prepareGeo(bool refresh, GeoProgress progress) = 0;

    // ---- Temporary exits ----
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // ControlAPI::request on "/api/client/v1/temporary-proxies" with the envelope judged: the reply body.
    virtual rt::Awaitable<Bytes> temporaryProxies(std::string method, std::optional<Pairs> body, Pairs query) = 0;
    // ---- Session and catalogue ----
    // ControlAPI::hasSession: a session token is held.
    virtual rt::Awaitable<bool> hasSession() = 0;
    // ControlAPI::login: the session cookie into the vault record "customer".
    virtual rt::Awaitable<void> login(std::string email, std::string password) = 0;
    // ControlAPI::logout: the session and the records "customer" and "account-snapshot" go whatever the service says.
    virtual rt::Awaitable<void> logout() = 0;
    // ControlAPI::bootstrap: the account's bootstrap.
    virtual rt::Awaitable<Bootstrap> bootstrap() = 0;
    // ControlAPI::profile: the line catalogue from the bootstrap's profile address.
    virtual rt::Awaitable<std::vector<NodeEndpoint>> profile(std::string address) = 0;
    // ControlAPI::revalidateEntrance: the next request runs gateway discovery again.
    virtual rt::Awaitable<void> revalidateEntrance() = 0;
    // ---- Diagnostic reports, notifications, account security and usage ----

    // ControlAPI::request: the whole reply body of one call; with `envelope` its success is judged.
    virtual rt::Awaitable<Bytes> request(std::string path, std::string method,
                                         std::optional<ControlAPI::Pairs> body = std::nullopt,
                                         ControlAPI::Pairs query = {}, bool envelope = true) = 0;
    // ControlAPI::usage: one usage page.
    virtual rt::Awaitable<ClientUsagePage> usage(std::int64_t page) = 0;
    // ControlAPI::value over request: the envelope's data as T.
    template <class T>
    rt::Awaitable<T> value(std::string path, std::string method, std::optional<ControlAPI::Pairs> body = std::nullopt) {
        ControlAPI::Pairs noQuery;
        Bytes bytes = co_await request(std::move(path), std::move(method), std::move(body), std::move(noQuery), true);
        co_return ControlAPI::envelopeData<T>(bytes);
    }
    // ---- Updates ----
    // ControlAPI::nativeUpdates: the release manifests as listed, unverified ("UPDATE_COUNT" past 16).
    virtual rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates() = 0;
    // ControlAPI::updateCookie: the session cookie for a download on the verified control host, else none.
    virtual rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease release) = 0;
};

// The real client behind the store's face.
class ControlStoreAPI final : public StoreAPI {
public:
    explicit ControlStoreAPI(std::shared_ptr<ControlAPI> api) : api_(std::move(api)) {}

    // ControlAPI::make over the built-in trust and the configuration's vault and settings; throws what it throws.
    static std::shared_ptr<StoreAPI> make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                          SessionExpiredCallback onSessionExpired);

    rt::Awaitable<ControlAPI::PreparedGeo> prepareGeo(bool refresh, GeoProgress progress) override;

    // ---- Temporary exits ----
    rt::Awaitable<Bytes> temporaryProxies(std::string method, std::optional<Pairs> body, Pairs query) override;
    // ---- Session and catalogue ----
    rt::Awaitable<bool> hasSession() override;
    rt::Awaitable<void> login(std::string email, std::string password) override;
    rt::Awaitable<void> logout() override;
    rt::Awaitable<Bootstrap> bootstrap() override;
    rt::Awaitable<std::vector<NodeEndpoint>> profile(std::string address) override;
    rt::Awaitable<void> revalidateEntrance() override;
    // ---- Diagnostic reports, notifications, account security and usage ----
    rt::Awaitable<Bytes> request(std::string path, std::string method, std::optional<ControlAPI::Pairs> body,
                                 ControlAPI::Pairs query, bool envelope) override;
    rt::Awaitable<ClientUsagePage> usage(std::int64_t page) override;
    // ---- Updates ----
    rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates() override;
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease release) override;

    const std::shared_ptr<ControlAPI>& client() const noexcept { return api_; }

private:
    std::shared_ptr<ControlAPI> api_;
};

}  // namespace tovek
