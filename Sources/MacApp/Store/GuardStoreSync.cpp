// The catalogue sync: the bootstrap and the line catalogue loaded with retries, adopted (published, stored as the
// account snapshot, pushed to a running tunnel) and kept current by the periodic refresh and syncIfDue().

#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Vault/SecureStore.hpp"
#include "MacApp/Store/GuardStore.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

constexpr std::string_view keptCatalogueText = "线路暂未更新，继续使用已保存的线路。";
// How long syncIfDue() holds back after a sync gave up on passing failures.
constexpr double heldBackSeconds = 60;

}  // namespace

std::int64_t GuardStore::refreshSeconds(SubscriptionRefreshInterval interval) noexcept {
    switch (interval) {
        case SubscriptionRefreshInterval::hourly:
            return 3600;
        case SubscriptionRefreshInterval::sixHours:
            return 21600;
        case SubscriptionRefreshInterval::daily:
            return 86400;
    }
    return 3600;
}

double GuardStore::uptimeSeconds() const {
    return std::chrono::duration<double>(configuration_.time->now(rt::ClockKind::monotonic).sinceOrigin).count();
}

rt::Awaitable<bool> GuardStore::sync(bool automatic) {
    auto self = shared_from_this();
    if (busy_ || restoringSession_ || !api_) co_return false;
    publish(busy_, true, StoreField::busy);
    const Uuid epoch = sessionEpoch_;
    auto finish = [this](bool applied) {
        publish(busy_, false, StoreField::busy);
        scheduleRefresh();
        return applied;
    };
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        if (rt::isCancelled() || sessionEpoch_ != epoch) {
            failure = std::make_exception_ptr(rt::CancellationError());
        } else {
            try {
                co_await refreshBootstrap();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) co_return finish(true);
        }
        const bool transient = ControlAPI::isTransient(failure);
        if (transient && sessionEpoch_ != epoch) co_return finish(false);
        if (transient && attempt < 2) {
            // The gateway may be the part that failed: the next attempt discovers it again.
            std::exception_ptr waited;
            try {
                if (api_) co_await api_->revalidateEntrance();
                co_await rt::sleepFor(attempt == 0 ? std::chrono::seconds(1) : std::chrono::seconds(3));
            } catch (...) {
                waited = std::current_exception();
            }
            if (!waited) continue;
            failure = waited;
        } else if (transient) {
            nextAutomaticRefresh_ = uptimeSeconds() + heldBackSeconds;
            if (!automatic) showNotice(std::string(keptCatalogueText), noticeSeconds);
            co_return finish(false);
        }
        // The expiry handling has told the user already.
        if (!failedWith(failure, GuardError::Kind::sessionExpired)) showFailure(failure);
        co_return finish(false);
    }
}

rt::Awaitable<void> GuardStore::syncIfDue() {
    auto self = shared_from_this();
    if (uptimeSeconds() < nextAutomaticRefresh_) co_return;
    if (busy_ || restoringSession_ || !bootstrap_) co_return;
    if (lastSync_ && wallNow().secondsSince(*lastSync_) < static_cast<double>(refreshSeconds(refreshInterval_))) {
        co_return;
    }
    co_await sync(true);
}

rt::Awaitable<void> GuardStore::refreshBootstrap() {
    auto self = shared_from_this();
    if (!api_) co_return;
    const Uuid epoch = sessionEpoch_;
    Bootstrap loaded = co_await api_->bootstrap();
    if (sessionEpoch_ != epoch) throw rt::CancellationError();
    co_await apply(std::move(loaded));
}

// GCC 12 inlines Asio's coroutine-frame allocator far enough into this frame to pair its recycling operator new
// with the frame's sized delete and call them mismatched; they are not (as in Platform/Runtime/Task.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Awaitable<void> GuardStore::apply(Bootstrap loaded) {
    auto self = shared_from_this();
    if (!api_) co_return;
    const Uuid epoch = sessionEpoch_;
    std::vector<NodeEndpoint> lines = co_await api_->profile(loaded.subscription.profileUrl);
    if (sessionEpoch_ != epoch) throw rt::CancellationError();
    publish(bootstrap_, std::optional<Bootstrap>(loaded), StoreField::bootstrap);
    publish(endpoints_, lines, StoreField::endpoints);
    publish(lastSync_, std::optional<Date>(wallNow()), StoreField::lastSync);

    const AccountSnapshot snapshot{std::move(loaded), std::move(lines)};
    SecureStore::write(toBytes(json::encode(snapshot)), AccountSnapshot::vaultRecord,
                       configuration_.api.vaultDirectory);

    // A running core takes the new candidates and failover policy without a restart; a stopped one builds its plan
    // from the new catalogue at the next start.
    if (tunnelRunning()) co_await tunnel_->updateCatalogue(catalogueConfiguration());

    scheduleRefresh();
    queueStartupConnection();
    if (configuration_.checkUpdates) {
        std::weak_ptr<GuardStore> weak = self;
        rt::detach(configuration_.main, [weak]() -> rt::Awaitable<void> {
            auto store = weak.lock();
            if (!store || !store->configuration_.checkUpdates) co_return;
            auto check = store->configuration_.checkUpdates;
            store.reset();
            co_await check(false);
        });
    }
}

#pragma GCC diagnostic pop

void GuardStore::scheduleRefresh() {
    refreshTask_.cancel();
    refreshTask_ = {};
    if (!bootstrap_) return;
    const auto period = std::chrono::seconds(refreshSeconds(refreshInterval_));
    std::weak_ptr<GuardStore> weak = weak_from_this();
    refreshTask_ = rt::spawnIsolated(configuration_.main, [weak, period]() -> rt::Awaitable<void> {
        try {
            co_await rt::sleepFor(period);
        } catch (const rt::CancellationError&) {
            co_return;
        }
        auto store = weak.lock();
        if (!store) co_return;
        store->refreshTask_ = {};
        co_await store->sync(true);
    });
}

}  // namespace tovek
