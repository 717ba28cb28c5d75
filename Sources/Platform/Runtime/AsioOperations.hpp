#pragma once

// Awaiting Asio operations so that the task's cancellation aborts them and the abort comes out as
// rt::CancellationError.

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "Platform/Runtime/Cancellation.hpp"
#include "Platform/Runtime/TaskContext.hpp"

namespace tovek::rt {
namespace detail {

using TupleToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
using BoundToken = boost::asio::cancellation_slot_binder<TupleToken, boost::asio::cancellation_slot>;

template <class... Args>
struct ValueOf {
    using type = std::tuple<Args...>;
};
template <>
struct ValueOf<> {
    using type = void;
};
template <class Arg>
struct ValueOf<Arg> {
    using type = Arg;
};

template <class Tuple>
struct OperationResult;
template <class... Args>
struct OperationResult<Awaitable<std::tuple<boost::system::error_code, Args...>>> {
    using type = typename ValueOf<Args...>::type;
    static type extract(std::tuple<boost::system::error_code, Args...>&& all) {
        if constexpr (sizeof...(Args) == 1) {
            return std::move(std::get<1>(all));
        } else if constexpr (sizeof...(Args) > 1) {
            return std::apply([](auto&&, auto&&... rest) { return type(std::move(rest)...); }, std::move(all));
        }
    }
};

template <class Operation>
using OperationTraits = OperationResult<std::invoke_result_t<Operation, BoundToken>>;

}  // namespace detail

// Awaits a deferred Asio operation whose handler takes an error_code first:
//
//   std::size_t n = co_await rt::cancellable(socket.async_read_some(buffer, boost::asio::deferred));
//
// Cancelling the current task emits a terminal cancellation to the operation, delivered on the
// task's executor. Like every use of an Asio object, the task must run on the object's strand (an
// actor's) or a single-threaded context. operation_aborted becomes CancellationError; other errors
// are thrown as boost::system::system_error.
template <class Operation>
Awaitable<typename detail::OperationTraits<Operation>::type> cancellable(Operation operation) {
    using Traits = detail::OperationTraits<Operation>;
    throwIfCancelled();
    struct Link {
        explicit Link(any_io_executor on) : executor(std::move(on)) {}
        boost::asio::cancellation_signal signal;
        const any_io_executor executor;
        bool active = true;  // touched only on the task's executor
    };
    // From the thread's recycled blocks, and a handler that names the frame's `link` (declared before it, so
    // outliving it) small enough for std::function's own storage: an operation awaited per packet allocates
    // nothing here.
    const any_io_executor executor = co_await boost::asio::this_coro::executor;
    const auto link = std::allocate_shared<Link>(boost::asio::recycling_allocator<Link>(), executor);
    CancellationHandler onCancel([&link] {
        boost::asio::post(link->executor, [link = link] {
            if (link->active) {
                link->signal.emit(boost::asio::cancellation_type::terminal);
            }
        });
    });
    auto token =
        boost::asio::bind_cancellation_slot(link->signal.slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto started = std::move(operation)(std::move(token));
    auto result = co_await std::move(started);
    link->active = false;
    auto& error = std::get<0>(result);
    if (error) {
        if (isCancellation(error)) {
            throw CancellationError{};
        }
        throw boost::system::system_error(error);
    }
    co_return Traits::extract(std::move(result));
}

}  // namespace tovek::rt
