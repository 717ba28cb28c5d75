#include "MacApp/Store/StoreAPI.hpp"

namespace tovek {

std::shared_ptr<StoreAPI> ControlStoreAPI::make(const rt::any_io_executor& executor,
                                                ControlAPIConfiguration configuration,
                                                SessionExpiredCallback onSessionExpired) {
    return std::make_shared<ControlStoreAPI>(
        ControlAPI::make(executor, std::move(configuration), std::move(onSessionExpired)));
}

rt::Awaitable<ControlAPI::PreparedGeo> ControlStoreAPI::prepareGeo(bool refresh, GeoProgress progress) {
    co_return co_await api_->prepareGeo(refresh, std::move(progress));
}

// ---- Updates ----

rt::Awaitable<std::vector<MacUpdateRelease>> ControlStoreAPI::nativeUpdates() {
    co_return co_await api_->nativeUpdates();
}

rt::Awaitable<std::optional<std::string>> ControlStoreAPI::updateCookie(MacUpdateRelease release) {
    co_return co_await api_->updateCookie(release);
}

}  // namespace tovek
