#include "Platform/Runtime/Runtime.hpp"

namespace tovek::rt {

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      time_(options_.timeSource ? options_.timeSource : SystemTimeSource::shared()),
      io_(static_cast<int>(std::max<std::size_t>(options_.ioThreads, 1))),
      pool_(std::max<std::size_t>(options_.blockingThreads, 1)),
      work_(io_.get_executor()) {
    detail::bindServices(io_, std::make_shared<detail::Services>(detail::Services{time_, pool_.get_executor()}));
    for (std::size_t i = 0; i < options_.ioThreads; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    stop();
    join();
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
