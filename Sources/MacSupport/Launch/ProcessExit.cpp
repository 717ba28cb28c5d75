/*
 * Runs a child without holding a thread: a readable pidfd signals its end, one handler reaps it,
 * and a one-shot carries the status to whoever waits. The handler owns the child independently of
 * the waiting coroutine, so a wait that fails only has to send the termination request.
 */
#include "MacSupport/Launch/ProcessExit.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Errors/MacSupportCodes.hpp"

namespace tovek {

namespace {

// Reaps `process` when its pidfd says it has ended and hands the status to `exited`. Keeps itself alive until
// then, also after the caller stopped waiting.
void watchExit(const rt::any_io_executor& executor, std::shared_ptr<platform::ChildProcess> process,
               rt::OneShot<std::int32_t> exited) {
    // The stream descriptor closes its number when destroyed, so it gets a duplicate and the one
    // from pidfd() stays open.
    int fd = ::dup(process->pidfd());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup pidfd");
    auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(rt::innerExecutor(executor), fd);
    descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [descriptor, process, exited](const boost::system::error_code&) {
                               if (auto status = process->reap()) exited.resume(*status);
                           });
}

}  // namespace

void ProcessExit::reapWhenEnded(const rt::any_io_executor& executor, std::shared_ptr<platform::ChildProcess> process) {
    rt::OneShot<std::int32_t> ignored;
    watchExit(executor, std::move(process), ignored);
}

rt::Awaitable<std::int32_t> ProcessExit::run(std::shared_ptr<platform::ChildProcess> process, double timeout) {
    // The negated range also refuses NaN, for which both comparisons are false; 300 passes, 0 does
    // not.
    if (!(timeout > 0 && timeout <= maximumTimeout)) throw MacError::invalid(code::PROCESS_TIMEOUT);
    co_await rt::checkCancellation();
    process->start();
    rt::OneShot<std::int32_t> exited;
    auto executor = co_await boost::asio::this_coro::executor;
    watchExit(executor, process, exited);
    std::exception_ptr failure;
    try {
        const auto limit = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(timeout));
        auto onTimeout = [] { return MacError::timeout(); };
        co_return co_await rt::withTimeout(limit, exited.wait(), onTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only after a failed wait, as success returns inside the try. The watcher still holds
    // the child and reaps it later.
    process->terminate();
    std::rethrow_exception(failure);
}

}  // namespace tovek
