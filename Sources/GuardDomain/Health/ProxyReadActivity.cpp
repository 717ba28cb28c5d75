#include "GuardDomain/Health/ProxyReadActivity.hpp"

#include <array>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Errors/OperationFailure.hpp"
#include "GuardDomain/Health/ConnectionHealthPolicy.hpp"
#include "Platform/Runtime/Errors.hpp"

namespace tovek {

namespace {

using namespace std::string_view_literals;

// Failures that say nothing about the line: the local network refused or is down (Darwin ENETDOWN,
// ENETUNREACH, EPROTO), or a rule of ours rather than the line stopped the request.
constexpr std::array ignoredServerCodes{
    "LOCAL_NETWORK_PERMISSION_REQUIRED"sv,
    "CONNECT_POSIX_50"sv,
    "CONNECT_POSIX_51"sv,
    "CONNECT_POSIX_100"sv,
    "HTTP_PROXY_PEER_CHANGED"sv,
    "HY2_PROXY_REQUIRES_READY_CORE_SESSION"sv,
};

bool ignoredFailure(const std::exception& error) {
    if (OperationFailure::isCancellation(error)) return true;
    const auto* guard = dynamic_cast<const GuardError*>(&error);
    if (!guard) return false;
    switch (guard->kind()) {
        case GuardError::Kind::unsupportedProtocol:
        case GuardError::Kind::invalidProfile:
        case GuardError::Kind::invalidCredentials:
        case GuardError::Kind::sessionExpired:
        case GuardError::Kind::busy:
        case GuardError::Kind::missingRules:
            return true;
        case GuardError::Kind::server:
            for (auto code : ignoredServerCodes) {
                if (guard->serverCode() == code) return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

// ---- ProxyReadActivity ----

ProxyReadActivity::ProxyReadActivity(rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time,
                                     Duration detection, Duration grace)
    : executor_(std::move(executor)), time_(std::move(time)), detection_(detection), grace_(grace) {}

std::shared_ptr<ProxyReadActivity> ProxyReadActivity::create(rt::any_io_executor executor,
                                                             std::shared_ptr<rt::TimeSource> time, Duration detection,
                                                             Duration grace) {
    return std::shared_ptr<ProxyReadActivity>(
        new ProxyReadActivity(std::move(executor), std::move(time), detection, grace));
}

std::shared_ptr<ProxyReadActivity> ProxyReadActivity::create(rt::Runtime& runtime, Duration detection, Duration grace) {
    return create(runtime.executor(), runtime.sharedTimeSource(), detection, grace);
}

ProxyReadActivity::~ProxyReadActivity() {
    if (failureTimer_) failureTimer_->cancel();
}

void ProxyReadActivity::clearSeries() {
    if (failureTimer_) {
        failureTimer_->cancel();
        failureTimer_.reset();
    }
    ++series_;
    failedRequest_ = false;
    demands_.clear();
    pending_ = false;
}

void ProxyReadActivity::fireRecoveryRead() {
    if (!recoveryRead_) return;
    // Taken out first, so that the callback is gone even if it throws.
    RecoveryRead callback = std::move(recoveryRead_);
    recoveryRead_ = nullptr;
    callback();
}

ProxyReadActivity::ReadObserver ProxyReadActivity::observer() {
    std::uint64_t generation;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
    }
    std::weak_ptr<ProxyReadActivity> weak = weak_from_this();
    return [weak, generation](std::int64_t count) {
        if (auto watchdog = weak.lock()) watchdog->read(generation, count);
    };
}

void ProxyReadActivity::read(std::uint64_t observerGeneration, std::int64_t count) {
    if (count <= 0) return;
    std::lock_guard guard(lock_);
    if (observerGeneration != generation_) return;
    ++value_;
    if (demandOrFailure()) clearSeries();
    fireRecoveryRead();
}

std::uint64_t ProxyReadActivity::sequence() const {
    std::lock_guard guard(lock_);
    return value_;
}

void ProxyReadActivity::armDeadline(std::uint64_t generation, std::uint64_t series) {
    if (pending_ || failureTimer_) return;
    rt::Instant deadline = time_->now(rt::ClockKind::monotonic) + detection_;
    rt::Instant recheckAfter = deadline + grace_;
    failureTimer_ =
        rt::spawnIsolated(executor_, runTimer(weak_from_this(), deadline, generation, series, recheckAfter));
}

rt::Awaitable<void> ProxyReadActivity::runTimer(std::weak_ptr<ProxyReadActivity> watchdog, rt::Instant deadline,
                                                std::uint64_t generation, std::uint64_t series,
                                                rt::Instant recheckAfter) {
    // Starting a task may run it inline on the arming thread, which holds the watchdog's lock; step off first.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_await rt::sleepUntil(deadline);
    if (rt::isCancelled()) co_return;
    if (auto self = watchdog.lock()) self->timeout(generation, series, recheckAfter);
}

void ProxyReadActivity::timeout(std::uint64_t generation, std::uint64_t series, rt::Instant recheckAfter) {
    std::lock_guard guard(lock_);
    if (generation != requestGeneration_ || series != series_ || !demandOrFailure() || pending_ || !onThreshold_) {
        return;
    }
    pending_ = true;
    failureTimer_.reset();  // this is the running timer: dropped, not cancelled
    onThreshold_(FailureBatch{value_, recheckAfter, generation, series});
}

std::shared_ptr<ProxyBusinessRequest> ProxyReadActivity::request() {
    std::uint64_t generation;
    std::uint64_t series;
    {
        std::lock_guard guard(lock_);
        if (!onThreshold_) return nullptr;
        generation = requestGeneration_;
        series = series_;
    }
    return std::shared_ptr<ProxyBusinessRequest>(new ProxyBusinessRequest(weak_from_this(), generation, series));
}

std::optional<ProxyReadActivity::Joined> ProxyReadActivity::begin(std::uint64_t generation, const Uuid& id,
                                                                  std::optional<std::uint64_t> lastRead) {
    std::lock_guard guard(lock_);
    if (generation != requestGeneration_ || !onThreshold_ || (lastRead && *lastRead == value_)) return std::nullopt;
    demands_.insert(id);
    armDeadline(generation, series_);
    return Joined{series_, value_};
}

void ProxyReadActivity::leave(std::uint64_t generation, const Uuid& id) {
    std::lock_guard guard(lock_);
    if (generation != requestGeneration_) return;
    if (demands_.erase(id) == 1 && demands_.empty() && !failedRequest_) {
        clearSeries();
        fireRecoveryRead();
    }
}

void ProxyReadActivity::fail(std::uint64_t generation, const Uuid& id, std::uint64_t series) {
    std::lock_guard guard(lock_);
    if (generation != requestGeneration_ || series != series_ || !onThreshold_) return;
    demands_.erase(id);
    failedRequest_ = true;
    armDeadline(generation, series);
}

bool ProxyReadActivity::hasBusinessDemand() const {
    std::lock_guard guard(lock_);
    return demandOrFailure();
}

bool ProxyReadActivity::current(const FailureBatch& batch) const {
    std::lock_guard guard(lock_);
    return pending_ && requestGeneration_ == batch.generation && series_ == batch.series && value_ == batch.sequence;
}

void ProxyReadActivity::finish(const FailureBatch& batch) {
    std::lock_guard guard(lock_);
    if (requestGeneration_ == batch.generation && series_ == batch.series) clearSeries();
}

void ProxyReadActivity::confirmedPath() {
    std::lock_guard guard(lock_);
    if (demandOrFailure()) clearSeries();
    fireRecoveryRead();
}

void ProxyReadActivity::watchRecoveryRead(RecoveryRead callback) {
    std::lock_guard guard(lock_);
    recoveryRead_ = std::move(callback);
}

void ProxyReadActivity::trackRequests(ThresholdHandler handler) {
    std::lock_guard guard(lock_);
    ++generation_;
    ++requestGeneration_;
    clearSeries();
    onThreshold_ = std::move(handler);
    recoveryRead_ = nullptr;
}

bool ProxyReadActivity::commitSelection(std::optional<std::uint64_t> expected, bool requireNoBusinessFailures,
                                        const std::optional<FailureBatch>& batch, const std::function<void()>& persist,
                                        ThresholdHandler handler) {
    std::lock_guard guard(lock_);
    if (expected && *expected != value_) return false;
    if (requireNoBusinessFailures && demandOrFailure()) return false;
    if (batch && !(pending_ && batch->generation == requestGeneration_ && batch->series == series_)) return false;
    if (persist) persist();
    ++generation_;
    ++requestGeneration_;
    clearSeries();
    onThreshold_ = std::move(handler);
    recoveryRead_ = nullptr;
    return true;
}

void ProxyReadActivity::rebindRequests(ThresholdHandler handler) {
    std::lock_guard guard(lock_);
    ++requestGeneration_;
    clearSeries();
    onThreshold_ = std::move(handler);
}

void ProxyReadActivity::reset() {
    std::lock_guard guard(lock_);
    ++requestGeneration_;
    ++generation_;
    value_ = 0;
    clearSeries();
    recoveryRead_ = nullptr;
}

// ---- ProxyBusinessRequest ----

ProxyBusinessRequest::ProxyBusinessRequest(std::weak_ptr<ProxyReadActivity> watchdog, std::uint64_t generation,
                                           std::uint64_t series)
    : series_(series), watchdog_(std::move(watchdog)), generation_(generation), id_(Uuid::random()) {}

ProxyBusinessRequest::~ProxyBusinessRequest() {
    if (auto watchdog = watchdog_.lock()) watchdog->leave(generation_, id_);
}

void ProxyBusinessRequest::join() {
    std::lock_guard guard(lock_);
    if (finished_) return;
    auto watchdog = watchdog_.lock();
    if (!watchdog) return;
    auto joined = watchdog->begin(generation_, id_, waiting_ ? lastRead_ : std::nullopt);
    if (!joined) return;
    series_ = joined->series;
    lastRead_ = joined->read;
    waiting_ = true;
}

void ProxyBusinessRequest::demand() { join(); }

void ProxyBusinessRequest::sent(std::int64_t byteCount) {
    if (byteCount > 0) join();
}

void ProxyBusinessRequest::received(std::int64_t byteCount) {
    if (byteCount <= 0) return;
    std::lock_guard guard(lock_);
    waiting_ = false;
}

void ProxyBusinessRequest::cancel() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    if (auto watchdog = watchdog_.lock()) watchdog->leave(generation_, id_);
}

void ProxyBusinessRequest::failed(const std::exception_ptr& error, bool dialing) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        failed(e, dialing);
    } catch (...) {
        // Not one of ours: it counts as a failure of the path, like any unknown error.
        reportFailure(false, dialing);
    }
}

void ProxyBusinessRequest::failed(const std::exception& error, bool dialing) {
    if (rt::isCancelled() || ignoredFailure(error)) return;
    reportFailure(ConnectionHealthPolicy::failure(error) == ConnectionHealthPolicy::Failure::authentication, dialing);
}

void ProxyBusinessRequest::reportFailure(bool authentication, bool dialing) {
    std::uint64_t series;
    {
        std::lock_guard guard(lock_);
        if (finished_ || !(dialing || waiting_ || authentication)) return;
        finished_ = true;
        series = series_;
    }
    if (auto watchdog = watchdog_.lock()) watchdog->fail(generation_, id_, series);
}

}  // namespace tovek
