// The reaction to a series of proxied requests that got no answer: a recovery at once, without waiting for the
// health check to notice.

#include <utility>

#include "GuardDomain/Trace/AttemptTrace.hpp"
#include "NativeCore/Recovery/NativeRecoveryRuntime.hpp"

namespace tovek {

ProxyReadActivity::ThresholdHandler NativeRecoveryRuntime::requestThresholdHandler(const Uuid& token) {
    if (plan_.policy.reconnect == ReconnectMode::off) return nullptr;
    std::shared_ptr<AttemptTrace> trace = AttemptTrace::current();
    std::weak_ptr<NativeRecoveryRuntime> weak = weak_from_this();
    std::int64_t path = pathRevision_;
    rt::any_io_executor executor = strand().get_inner_executor();
    // The watchdog calls this with its lock held, from its timer's task: it only starts a task, bound to no
    // actor, which hops onto the runtime.
    return [trace, weak, token, path, executor](const FailureBatch& batch) {
        auto react = [trace, weak, token, path, batch]() -> rt::Awaitable<void> {
            auto hop = [weak, token, path, batch]() -> rt::Awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto body = [self, token, path, batch]() -> rt::Awaitable<void> {
                    co_await self->businessThreshold(token, path, batch);
                };
                co_await self->onRuntime(std::move(body));
            };
            co_await AttemptTrace::bind(trace, hop());
        };
        detachLater(executor, std::move(react));
    };
}

rt::Awaitable<void> NativeRecoveryRuntime::businessThreshold(Uuid token, std::int64_t path, FailureBatch batch) {
    ProxyReadActivity* activity = host_.activity.get();
    if (!activity) co_return;
    bool allowed = token == epoch_ && path == pathRevision_ && activity->current(batch) && captured_ &&
                   physicalOnline_ && plan_.policy.reconnect != ReconnectMode::off && permitRecovery_ &&
                   !storageBlocked_ && !state_.needsManualResume();
    auto idOf = [](const std::optional<TunnelCandidate>& candidate) {
        return candidate ? std::optional<std::string>(candidate->id) : std::nullopt;
    };
    // An activation of another line is under way: that line's own reads will judge it.
    bool otherLineStarting = changing() && !election_ && idOf(startingCandidate_) != idOf(activeCandidate_);
    if (!allowed || otherLineStarting) {
        activity->finish(batch);
        co_return;
    }
    cancelElection();
    activation_.reset();
    ++businessRevision_;
    co_await recover(batch);
    activity->finish(batch);
}

}  // namespace tovek
