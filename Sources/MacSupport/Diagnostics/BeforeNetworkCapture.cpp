#include "MacSupport/Diagnostics/BeforeNetworkCapture.hpp"

#include <utility>

#include "MacSupport/Network/SystemCommands.hpp"

namespace tovek {
namespace {

// The full sample on the worker pool: a task of its own, so that only its result, never its work, depends on
// the object.
rt::Awaitable<NetworkCoexistence> collected(BeforeNetworkCapture::Collect collect) {
    auto work = [collect = std::move(collect)](const rt::CancelFlag&) { return collect(); };
    co_return co_await rt::runBlocking(std::move(work));
}

// Applies the sample on the object's executor unless the refinement was stopped or the object is gone.
rt::Awaitable<void> refine(std::weak_ptr<BeforeNetworkCapture> weak, rt::Task<NetworkCoexistence> sample,
                           std::function<void(BeforeNetworkCapture&, NetworkCoexistence)> apply) {
    auto stopSample = [sample] { sample.cancel(); };
    rt::CancellationHandler onCancel(stopSample);
    NetworkCoexistence result;
    try {
        result = co_await sample.value();
    } catch (...) {
        co_return;  // a failed or stopped sample leaves the evidence as it is
    }
    if (rt::isCancelled()) co_return;
    if (auto self = weak.lock()) apply(*self, std::move(result));
}

}  // namespace

std::shared_ptr<BeforeNetworkCapture> BeforeNetworkCapture::make(const rt::any_io_executor& main, Uuid attempt,
                                                                 NetworkCoexistence initial, Collect collect) {
    auto capture = std::make_shared<BeforeNetworkCapture>(attempt, std::move(initial));
    auto sample = rt::spawnIsolated(main, collected(std::move(collect)));
    auto apply = [](BeforeNetworkCapture& self, NetworkCoexistence result) { self.evidence_ = std::move(result); };
    capture->task_ = rt::spawn(main, refine(capture, std::move(sample), std::move(apply)));
    return capture;
}

std::shared_ptr<BeforeNetworkCapture> BeforeNetworkCapture::make(const rt::any_io_executor& main, Uuid attempt,
                                                                 const CaptureOwnership& owner, SettingsCopy settings,
                                                                 PublicResolvers resolvers) {
    auto quick = NetworkCoexistence::proxyBeforeStart(resolvers, owner, settings ? settings().get() : nullptr);
    auto collect = [owner, settings = std::move(settings), resolvers = std::move(resolvers)] {
        const auto copy = settings ? settings() : nullptr;
        SystemCommands commands;
        return NetworkCoexistence::sample(resolvers, copy.get(), commands, NetworkCoexistence::classifyInterface)
            .attributed(owner, owner);
    };
    return make(main, attempt, std::move(quick), std::move(collect));
}

void BeforeNetworkCapture::freeze() {
    if (task_) task_.cancel();
    task_ = {};
}

}  // namespace tovek
