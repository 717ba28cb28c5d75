#include "Platform/Runtime/Group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tovek::rt::detail {
namespace {

struct GroupState {
    // Locked: every member under mutex but the constant policy and children; `finished` is thread-safe of its own.
    GroupState(std::size_t count, GroupPolicy policy) : policy(policy), remaining(count), errors(count) {}

    void childEnded(std::size_t index, std::exception_ptr error) {
        bool decides = false;
        bool last = false;
        {
            std::lock_guard lock(mutex);
            errors[index] = error;
            if (!outcome.decidedBy && (policy == GroupPolicy::firstEnds || error)) {
                outcome.decidedBy = index;
                outcome.error = error;
                decides = true;
            }
            last = --remaining == 0;
        }
        if (decides) {
            cancelAll();
        }
        if (last) {
            finished.setValue(Unit{});
        }
    }
    void cancelAll() noexcept {
        for (auto& child : children) {
            child->cancel();
        }
    }

    const GroupPolicy policy;
    // Filled before the first child starts, read-only afterwards.
    std::vector<std::shared_ptr<TaskContext>> children;
    std::mutex mutex;
    std::size_t remaining;
    std::vector<std::exception_ptr> errors;
    GroupOutcome outcome;
    Completion<Unit> finished;
};

Awaitable<void> runMember(std::shared_ptr<GroupState> group, std::size_t index, Awaitable<void> body) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    group->childEnded(index, error);
}

}  // namespace

Awaitable<GroupOutcome> runGroup(any_io_executor executor, std::vector<Awaitable<void>> children, GroupPolicy policy) {
    if (children.empty()) {
        co_return GroupOutcome{};
    }
    TaskContext* parent = currentTask();
    auto base = innerExecutor(executor);
    auto group = std::make_shared<GroupState>(children.size(), policy);
    for (std::size_t i = 0; i < children.size(); ++i) {
        group->children.push_back(makeTask(base, parent));
    }
    {
        std::optional<CancellationHandler> link;
        if (parent) {
            link.emplace(*parent, [group] { group->cancelAll(); });
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            boost::asio::co_spawn(TaskExecutor(group->children[i]), runMember(group, i, std::move(children[i])),
                                  boost::asio::detached);
        }
        co_await group->finished.wait();
    }
    co_return group->outcome;
}

}  // namespace tovek::rt::detail
