#pragma once

// The calls the store makes on the control API, as one small face: the application's store holds the real
// ControlAPI behind it (ControlStoreAPI), a test a scripted one whose calls it settles in any order. Each call keeps
// the contract of the ControlAPI member of the same name (ControlAPI.hpp), its failures included.
//
//     auto api = ControlStoreAPI::make(executor, configuration, onSessionExpired);   // reads the vault; may throw
//     auto prepared = co_await api->prepareGeo(false, progress);

#include <memory>
#include <string>
#include <vector>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
#include "Platform/Runtime/Task.hpp"

namespace tovek {

class StoreAPI {
public:
    virtual ~StoreAPI() = default;

    // ControlAPI::prepareGeo: the rule bundle ready, "guard-geo" written before it returns.
    virtual rt::Awaitable<ControlAPI::PreparedGeo> prepareGeo(bool refresh, GeoProgress progress) = 0;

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
};

// The real client behind the store's face.
class ControlStoreAPI final : public StoreAPI {
public:
    explicit ControlStoreAPI(std::shared_ptr<ControlAPI> api) : api_(std::move(api)) {}

    // ControlAPI::make over the built-in trust and the configuration's vault and settings; throws what it throws.
    static std::shared_ptr<StoreAPI> make(const rt::any_io_executor& executor, ControlAPIConfiguration configuration,
                                          SessionExpiredCallback onSessionExpired);

    rt::Awaitable<ControlAPI::PreparedGeo> prepareGeo(bool refresh, GeoProgress progress) override;

    // ---- Session and catalogue ----
    rt::Awaitable<bool> hasSession() override;
    rt::Awaitable<void> login(std::string email, std::string password) override;
    rt::Awaitable<void> logout() override;
    rt::Awaitable<Bootstrap> bootstrap() override;
    rt::Awaitable<std::vector<NodeEndpoint>> profile(std::string address) override;
    rt::Awaitable<void> revalidateEntrance() override;

    const std::shared_ptr<ControlAPI>& client() const noexcept { return api_; }

private:
    std::shared_ptr<ControlAPI> api_;
};

}  // namespace tovek
