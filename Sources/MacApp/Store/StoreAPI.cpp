/*
 * Passes the store's calls on to the one ControlAPI it holds, adding no state, retry or error
 * handling, so results and exceptions reach the store unchanged.
 */
#include "MacApp/Store/StoreAPI.hpp"

namespace tovek {

// The ControlAPI is built first, so a failure there is thrown before any StoreAPI exists.
std::shared_ptr<StoreAPI> ControlStoreAPI::make(const rt::any_io_executor& executor,
                                                ControlAPIConfiguration configuration,
                                                SessionExpiredCallback onSessionExpired) {
    return std::make_shared<ControlStoreAPI>(
        ControlAPI::make(executor, std::move(configuration), std::move(onSessionExpired)));
}

// Arguments are taken by value and moved on, so the coroutine owns them while suspended. It does
// not own this object: the caller must hold the shared pointer until the await ends.
rt::Awaitable<ControlAPI::PreparedGeo> ControlStoreAPI::prepareGeo(bool refresh, GeoProgress progress) {
    co_return co_await api_->prepareGeo(refresh, std::move(progress));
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

}  // namespace tovek
