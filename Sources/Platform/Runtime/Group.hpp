#pragma once

// Structured concurrency: races, joins and timeouts. Every child runs as a structured child task of
// the caller, on the caller's executor (so children of an actor call run on the actor's strand and
// may touch its state), inherits its task-local bindings and is cancelled when the caller is. None of
// these calls returns before every child has ended.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "Platform/Runtime/OneShot.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek::rt {
namespace detail {

enum class GroupPolicy {
    firstEnds,   // a race: the first child to end decides, the rest are cancelled
    firstFails,  // a join: the first failure decides, the rest are cancelled
};

struct GroupOutcome {
    std::optional<std::size_t> decidedBy;
    std::exception_ptr error;  // the deciding child's failure
};

// Runs `children` concurrently as structured children of the current task on `executor` and
// resumes once all of them have ended.
Awaitable<GroupOutcome> runGroup(any_io_executor executor, std::vector<Awaitable<void>> children, GroupPolicy policy);

template <class T, class Slots, std::size_t Index>
Awaitable<void> storeResult(std::shared_ptr<Slots> slots, Awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        std::get<Index>(*slots).emplace();
    } else {
        auto value = co_await std::move(body);
        std::get<Index>(*slots).emplace(std::move(value));
    }
}

template <class T>
Awaitable<void> storeAt(std::shared_ptr<std::vector<std::optional<Lifted<T>>>> slots, std::size_t index,
                        Awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        (*slots)[index].emplace();
    } else {
        auto value = co_await std::move(body);
        (*slots)[index].emplace(std::move(value));
    }
}

template <class T>
std::vector<Awaitable<void>> storeEach(const std::shared_ptr<std::vector<std::optional<Lifted<T>>>>& slots,
                                       std::vector<Awaitable<T>> children) {
    std::vector<Awaitable<void>> bodies;
    bodies.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        bodies.push_back(storeAt<T>(slots, i, std::move(children[i])));
    }
    return bodies;
}

template <std::size_t Index, class Variant, class T>
Awaitable<Variant> asAlternative(Awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        co_return Variant(std::in_place_index<Index>, Unit{});
    } else {
        co_return Variant(std::in_place_index<Index>, co_await std::move(body));
    }
}

template <class Variant, class... Ts, std::size_t... Index>
std::vector<Awaitable<Variant>> asAlternatives(std::index_sequence<Index...>, Awaitable<Ts>... children) {
    std::vector<Awaitable<Variant>> all;
    all.reserve(sizeof...(Ts));
    (all.push_back(asAlternative<Index, Variant>(std::move(children))), ...);
    return all;
}

template <class T, class... Ts>
inline constexpr bool allSame = (std::is_same_v<T, Ts> && ...);

template <class T, class... Ts>
struct RaceResult {
    using type = std::conditional_t<allSame<T, Ts...>, T, std::variant<Lifted<T>, Lifted<Ts>...>>;
};

}  // namespace detail

// The first child to end (with a value or a failure) decides: its value is returned or its failure
// rethrown; the others are cancelled and awaited first. An empty race throws std::invalid_argument.
template <class T>
Awaitable<T> race(std::vector<Awaitable<T>> children) {
    if (children.empty()) {
        throw std::invalid_argument("rt::race needs at least one child");
    }
    auto slots = std::make_shared<std::vector<std::optional<Lifted<T>>>>(children.size());
    auto executor = co_await boost::asio::this_coro::executor;
    auto bodies = detail::storeEach(slots, std::move(children));
    auto outcome = co_await detail::runGroup(executor, std::move(bodies), detail::GroupPolicy::firstEnds);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*(*slots)[*outcome.decidedBy]);
    }
}

// A race of two or more children: their common type when they all have the same one, else a variant
// whose index tells which child won (void children give rt::Unit).
template <class T, class... Ts>
requires(sizeof...(Ts) >= 1) Awaitable<typename detail::RaceResult<T, Ts...>::type> race(Awaitable<T> first,
                                                                                         Awaitable<Ts>... rest) {
    if constexpr (detail::allSame<T, Ts...>) {
        std::vector<Awaitable<T>> all;
        all.push_back(std::move(first));
        (all.push_back(std::move(rest)), ...);
        co_return co_await race(std::move(all));
    } else {
        using Variant = typename detail::RaceResult<T, Ts...>::type;
        auto alternatives =
            detail::asAlternatives<Variant>(std::index_sequence_for<T, Ts...>{}, std::move(first), std::move(rest)...);
        co_return co_await race(std::move(alternatives));
    }
}

// Runs all children concurrently and returns their results in order. The first failure cancels the
// rest; once all have ended it is rethrown.
template <class T>
Awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> all(std::vector<Awaitable<T>> children) {
    auto slots = std::make_shared<std::vector<std::optional<Lifted<T>>>>(children.size());
    auto executor = co_await boost::asio::this_coro::executor;
    auto bodies = detail::storeEach(slots, std::move(children));
    auto outcome = co_await detail::runGroup(executor, std::move(bodies), detail::GroupPolicy::firstFails);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(slots->size());
        for (auto& slot : *slots) {
            values.push_back(std::move(*slot));
        }
        co_return values;
    }
}

namespace detail {
template <class Slots, class... Ts, std::size_t... Index>
std::vector<Awaitable<void>> storeAll(const std::shared_ptr<Slots>& slots, std::index_sequence<Index...>,
                                      Awaitable<Ts>... children) {
    std::vector<Awaitable<void>> bodies;
    bodies.reserve(sizeof...(Ts));
    (bodies.push_back(storeResult<Ts, Slots, Index>(slots, std::move(children))), ...);
    return bodies;
}
}  // namespace detail

// All of several children of any types, as a tuple (void children give rt::Unit).
template <class... Ts>
requires(sizeof...(Ts) >= 1) Awaitable<std::tuple<Lifted<Ts>...>> all(Awaitable<Ts>... children) {
    using Slots = std::tuple<std::optional<Lifted<Ts>>...>;
    auto slots = std::make_shared<Slots>();
    auto executor = co_await boost::asio::this_coro::executor;
    auto bodies = detail::storeAll(slots, std::index_sequence_for<Ts...>{}, std::move(children)...);
    auto outcome = co_await detail::runGroup(executor, std::move(bodies), detail::GroupPolicy::firstFails);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return std::apply([](auto&... slot) { return std::tuple<Lifted<Ts>...>(std::move(*slot)...); }, *slots);
}

// Runs `op` with a deadline `limit` from now on `clock`. When the deadline comes first, `op` is
// cancelled and awaited, then the exception returned by `onTimeout()` is thrown. Failures of `op`
// (including a TimeoutError of an inner timeout) pass through unchanged.
//
//   auto reply = co_await rt::withTimeout(5s, exchange(query), [] { return GuardError::server("DNS_TIMEOUT"); });
template <class T, class OnTimeout>
requires std::invocable<OnTimeout&> Awaitable<T> withTimeout(Duration limit, Awaitable<T> op, OnTimeout onTimeout,
                                                             ClockKind clock = ClockKind::monotonic) {
    using Variant = std::variant<Lifted<T>, Unit>;
    std::vector<Awaitable<Variant>> children;
    children.push_back(detail::asAlternative<0, Variant>(std::move(op)));
    children.push_back(detail::asAlternative<1, Variant>(sleepFor(limit, clock)));
    Variant result = co_await race(std::move(children));
    if (result.index() == 1) {
        throw onTimeout();
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::get<0>(std::move(result));
    }
}

// As above, throwing rt::TimeoutError.
template <class T>
Awaitable<T> withTimeout(Duration limit, Awaitable<T> op, ClockKind clock = ClockKind::monotonic) {
    return withTimeout(
        limit, std::move(op), [] { return TimeoutError{}; }, clock);
}

}  // namespace tovek::rt
