#pragma once

// Actors: objects whose state is touched only on their own strand.

#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "Platform/Runtime/Task.hpp"

namespace tovek::rt {

// Base of an actor. Its async members run their bodies through onActor(), which runs them on the
// actor's strand as a structured child of the calling task: the caller's cancellation reaches the
// body and its task-local bindings are visible there. Bodies of one actor never run at the same
// time; they interleave only at co_await, so a body that awaits must re-check any state (a
// generation or lifecycle id) another call may have changed meanwhile.
//
//   Awaitable<int> Counter::add(int n) {
//       co_return co_await onActor([this, n]() -> Awaitable<int> { total_ += n; co_return total_; });
//   }
//
// (With GCC 12, a body whose captures need destroying must be a named variable: see Runtime.hpp.)
//
// The actor must outlive its calls (hold it in a shared_ptr and capture that where needed).
class Actor {
public:
    // A strand of the io_context's own executor rather than of an any_io_executor: it fits in place in an
    // any_io_executor, and asking it whether it may block goes to the io_context directly. Through an
    // any_io_executor underneath, each hop onto the strand would allocate both.
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Given a strand (another actor's), the actor joins it rather than nesting a strand of its own inside it:
    // the bodies of both are mutually exclusive either way, and a call from one to the other then runs
    // inline instead of hopping between two strands (see onActor). A layered stream and its transport
    // share one strand like this.
    explicit Actor(const any_io_executor& executor) : strand_(strandFor(innerExecutor(executor))) {}

    const Strand& strand() const noexcept { return strand_; }
    // True while a body of this actor (or a callback posted to its strand) runs on this thread.
    bool isOnActor() const noexcept { return strand_.running_in_this_thread(); }

protected:
    ~Actor() = default;
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Runs `work` (an awaitable, or a callable returning one, which is kept alive until it ends) on
    // the strand and returns its result or rethrows its failure. A caller already running on the
    // strand (a body of this actor, or of one sharing its strand) runs the work inline.
    template <class Work>
    requires detail::AwaitableWork<Work> Awaitable<detail::WorkResultT<Work>> onActor(Work&& work)
    const { return detail::runChild(any_io_executor(strand_), detail::start(std::forward<Work>(work))); }

private:
    friend any_io_executor makeStrand(const any_io_executor& executor);
    // The strand itself when `executor` is one; a new strand when it is an io_context's executor. Anything else
    // (a strand of another kind, which could not be joined) is refused rather than nested.
    static Strand strandFor(const any_io_executor& executor) {
        if (const Strand* strand = executor.target<Strand>()) return *strand;
        if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
            return boost::asio::make_strand(*io);
        }
        throw std::invalid_argument("rt::Actor: needs an io_context's executor or a strand of rt::makeStrand");
    }

    Strand strand_;
};

// A new strand on the io_context of `executor` (unwrapped from a task's), of the kind actors join: an actor given
// it shares it instead of nesting a strand of its own.
inline any_io_executor makeStrand(const any_io_executor& executor) { return Actor::strandFor(innerExecutor(executor)); }

}  // namespace tovek::rt
