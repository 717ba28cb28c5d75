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

// ---- Diagnostic reports, notifications, account security and usage ----

rt::Awaitable<Bytes> ControlStoreAPI::request(std::string path, std::string method,
                                              std::optional<ControlAPI::Pairs> body, ControlAPI::Pairs query,
                                              bool envelope) {
    co_return co_await api_->request(std::move(path), std::move(method), std::move(body), std::move(query), envelope);
}

rt::Awaitable<ClientUsagePage> ControlStoreAPI::usage(std::int64_t page) { co_return co_await api_->usage(page); }

}  // namespace tovek
