#pragma once

// The calls the store makes on the control API, as one small face: the application's store holds the real
// ControlAPI behind it (ControlStoreAPI), a test a scripted one whose calls it settles in any order. Each call keeps
// the contract of the ControlAPI member of the same name (ControlAPI.hpp), its failures included.
//
//     auto api = ControlStoreAPI::make(executor, configuration, onSessionExpired);   // reads the vault; may throw
//     auto prepared = co_await api->prepareGeo(false, progress);

#include <memory>
#include <optional>
#include <string>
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

    // ---- Updates ----
    rt::Awaitable<std::vector<MacUpdateRelease>> nativeUpdates() override;
    rt::Awaitable<std::optional<std::string>> updateCookie(MacUpdateRelease release) override;

    const std::shared_ptr<ControlAPI>& client() const noexcept { return api_; }

private:
    std::shared_ptr<ControlAPI> api_;
};

}  // namespace tovek
