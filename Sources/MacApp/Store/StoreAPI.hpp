#pragma once

// The calls the store makes on the control API, as one small face: the application's store holds the real
// ControlAPI behind it (ControlStoreAPI), a test a scripted one whose calls it settles in any order. Each call keeps
// the contract of the ControlAPI member of the same name (ControlAPI.hpp), its failures included.
//
//     auto api = ControlStoreAPI::make(executor, configuration, onSessionExpired);   // reads the vault; may throw
//     auto prepared = co_await api->prepareGeo(false, progress);

#include <memory>

#include "GuardDomain/ControlAPI/ControlAPI.hpp"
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

    const std::shared_ptr<ControlAPI>& client() const noexcept { return api_; }

private:
    std::shared_ptr<ControlAPI> api_;
};

}  // namespace tovek
