#include "Platform/Runtime/TaskContext.hpp"

#include "Platform/Runtime/Cancellation.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Platform/Runtime/Time.hpp"

namespace tovek::rt {
namespace {

thread_local TaskContext* currentTaskOfThread = nullptr;

class ServiceBinding final : public boost::asio::execution_context::service {
public:
    using key_type = ServiceBinding;
    static inline boost::asio::execution_context::id id;

    explicit ServiceBinding(boost::asio::execution_context& context) : ServiceBinding(context, nullptr) {}
    ServiceBinding(boost::asio::execution_context& context, std::shared_ptr<const detail::Services> services)
        : boost::asio::execution_context::service(context), services_(std::move(services)) {}

    const std::shared_ptr<const detail::Services>& services() const noexcept { return services_; }

private:
    void shutdown() override {}
    std::shared_ptr<const detail::Services> services_;
};

const std::shared_ptr<const detail::Services>& defaultServices() {
    // Created on first use and never destroyed: tasks may still run while statics are torn down.
    static const auto* services = [] {
        auto* pool = new boost::asio::thread_pool(2);
        return new std::shared_ptr<const detail::Services>(
            std::make_shared<detail::Services>(detail::Services{SystemTimeSource::shared(), pool->get_executor()}));
    }();
    return *services;
}

}  // namespace

TaskContext* currentTask() noexcept { return currentTaskOfThread; }

namespace detail {

CurrentTaskScope::CurrentTaskScope(TaskContext* task) noexcept : previous_(currentTaskOfThread) {
    currentTaskOfThread = task;
}

CurrentTaskScope::~CurrentTaskScope() { currentTaskOfThread = previous_; }

std::shared_ptr<const Services> servicesFor(boost::asio::execution_context& context) {
    if (boost::asio::has_service<ServiceBinding>(context)) {
        if (const auto& services = boost::asio::use_service<ServiceBinding>(context).services()) {
            return services;
        }
    }
    return defaultServices();
}

void bindServices(boost::asio::execution_context& context, std::shared_ptr<const Services> services) {
    boost::asio::make_service<ServiceBinding>(context, std::move(services));
}

std::shared_ptr<TaskContext> makeTask(const any_io_executor& executor, const TaskContext* parent) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return std::allocate_shared<TaskContext>(boost::asio::recycling_allocator<TaskContext>(), executor,
                                             servicesFor(context), parent ? parent->locals() : nullptr);
}

}  // namespace detail

void TaskContext::holdWork() noexcept {
    std::lock_guard lock(workLock_);
    if (workHolders_++ == 0) {
        trackedWork_ = boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked);
    }
}

void TaskContext::releaseWork() noexcept {
    any_io_executor released;  // let go outside the lock
    {
        std::lock_guard lock(workLock_);
        if (--workHolders_ == 0) {
            released = std::move(trackedWork_);
            trackedWork_ = any_io_executor();
        }
    }
}

any_io_executor TaskExecutor::inner() const {
    any_io_executor executor = task_->executor();
    if (properties_ & never) {
        executor = boost::asio::require(executor, boost::asio::execution::blocking.never);
    }
    if (properties_ & continuation) {
        executor = boost::asio::prefer(executor, boost::asio::execution::relationship.continuation);
    }
    return executor;
}

any_io_executor innerExecutor(const any_io_executor& executor) {
    if (const auto* wrapped = executor.target<TaskExecutor>()) {
        return wrapped->task()->executor();
    }
    return executor;
}

bool isCancelled() noexcept {
    TaskContext* task = currentTask();
    return task != nullptr && task->isCancelled();
}

void throwIfCancelled() {
    if (isCancelled()) {
        throw CancellationError{};
    }
}

Awaitable<void> checkCancellation() {
    throwIfCancelled();
    co_return;
}

Awaitable<void> yield() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace tovek::rt
