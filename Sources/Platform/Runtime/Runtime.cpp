#include "Platform/Runtime/Runtime.hpp"

namespace tovek::rt {

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      time_(options_.timeSource ? options_.timeSource : SystemTimeSource::shared()),
      io_(static_cast<int>(std::max<std::size_t>(options_.ioThreads, 1))),
      pool_(std::max<std::size_t>(options_.blockingThreads, 1)),
      work_(io_.get_executor()) {
    auto services = std::make_shared<detail::Services>(detail::Services{time_, pool_.get_executor()});
    detail::bindServices(io_, services);
    detail::bindServices(main_, std::move(services));
    for (std::size_t i = 0; i < options_.ioThreads; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    // Work already due runs out first (a closed connection's last handlers and the tasks they
    // wake): handlers still queued on a strand when the io_context goes would keep their coroutine
    // frames and that strand alive through each other. Work that waits on the outside (a pending
    // read, a listener) is not waited for: after a short grace the runtime stops as before.
    constexpr auto drainGrace = std::chrono::milliseconds(50);
    if (!threads_.empty() && !io_.stopped()) {
        work_.reset();
        const auto until = std::chrono::steady_clock::now() + drainGrace;
        while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop();
    join();
    // Once no io thread runs: the main loop's queued handlers go unrun, and its sleepers fire into the stopped
    // queue and let their tasks go, as the io_context's do.
    main_.stop();
    time_->abandon(main_);
    // Before the io_context goes: a sleeper of a test clock would otherwise keep its task, and
    // through the task the clock, alive for good.
    time_->abandon(io_);
}

void Runtime::run() { io_.run(); }

void Runtime::stop() {
    io_.stop();
    pool_.stop();
}

void Runtime::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    pool_.join();
}

}  // namespace tovek::rt
