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

// ---- Session and catalogue ----

rt::Awaitable<bool> ControlStoreAPI::hasSession() { co_return co_await api_->hasSession(); }

rt::Awaitable<void> ControlStoreAPI::login(std::string email, std::string password) {
    co_await api_->login(std::move(email), std::move(password));
}

rt::Awaitable<void> ControlStoreAPI::logout() { co_await api_->logout(); }

rt::Awaitable<Bootstrap> ControlStoreAPI::bootstrap() { co_return co_await api_->bootstrap(); }

rt::Awaitable<std::vector<NodeEndpoint>> ControlStoreAPI::profile(std::string address) {
    co_return co_await api_->profile(std::move(address));
}

rt::Awaitable<void> ControlStoreAPI::revalidateEntrance() { co_await api_->revalidateEntrance(); }
// ---- Diagnostic reports, notifications, account security and usage ----

rt::Awaitable<Bytes> ControlStoreAPI::request(std::string path, std::string method,
                                              std::optional<ControlAPI::Pairs> body, ControlAPI::Pairs query,
                                              bool envelope) {
    co_return co_await api_->request(std::move(path), std::move(method), std::move(body), std::move(query), envelope);
}

rt::Awaitable<ClientUsagePage> ControlStoreAPI::usage(std::int64_t page) { co_return co_await api_->usage(page); }

// ---- Updates ----

rt::Awaitable<std::vector<MacUpdateRelease>> ControlStoreAPI::nativeUpdates() {
    co_return co_await api_->nativeUpdates();
}

rt::Awaitable<std::optional<std::string>> ControlStoreAPI::updateCookie(MacUpdateRelease release) {
    co_return co_await api_->updateCookie(release);
}

}  // namespace tovek
