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

// ---- Temporary exits ----

rt::Awaitable<Bytes> ControlStoreAPI::temporaryProxies(std::string method, std::optional<Pairs> body, Pairs query) {
    co_return co_await api_->request("/api/client/v1/temporary-proxies", std::move(method), std::move(body),
                                     std::move(query), true);
}

}  // namespace tovek
