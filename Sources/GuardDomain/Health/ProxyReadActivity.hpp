#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "Platform/Encoding/Uuid.hpp"
#include "Platform/Runtime/Runtime.hpp"
#include "Platform/Runtime/Task.hpp"
#include "Platform/Runtime/Time.hpp"

namespace tovek {

class ProxyBusinessRequest;

// Notices that the user's own traffic through the current line has stopped getting answers.
//
// Every proxied connection or query (a business request) reports when it starts waiting for the line, when bytes
// come back and when it fails; every read from the line bumps the read counter. Once the first unanswered demand
// or counted failure of a series has waited `detection` without any proxied read, the threshold handler gets a
// FailureBatch; any proxied read before that clears the series. Generations keep the requests and read observers
// of an earlier line selection from touching the current one.
//
// Thread-safe through one lock. The threshold handler and the recovery-read callback run with that lock held:
// they must only schedule work, never call back into the watchdog. A request's lock may be held while the
// watchdog's is taken, never the reverse.
class ProxyReadActivity : public std::enable_shared_from_this<ProxyReadActivity> {
    // Locked: every member under lock_.
public:
    using Duration = rt::Duration;

    struct FailureBatch {
        std::uint64_t sequence = 0;  // the read counter when the batch was raised
        rt::Instant recheckAfter;    // the series' deadline plus the grace period
        std::uint64_t generation = 0;
        std::uint64_t series = 0;
        friend bool operator==(const FailureBatch&, const FailureBatch&) = default;
    };

    using ThresholdHandler = std::function<void(const FailureBatch&)>;
    using RecoveryRead = std::function<void()>;
    using ReadObserver = std::function<void(std::int64_t byteCount)>;

    static constexpr Duration defaultDetection = std::chrono::seconds(10);
    static constexpr Duration defaultGrace = std::chrono::seconds(20);

    // The deadline timers run as tasks on `executor` and read `time`, which must be the time source of the
    // runtime behind that executor.
    static std::shared_ptr<ProxyReadActivity> create(rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time,
                                                     Duration detection = defaultDetection,
                                                     Duration grace = defaultGrace);
    static std::shared_ptr<ProxyReadActivity> create(rt::Runtime& runtime, Duration detection = defaultDetection,
                                                     Duration grace = defaultGrace);

    ~ProxyReadActivity();
    ProxyReadActivity(const ProxyReadActivity&) = delete;
    ProxyReadActivity& operator=(const ProxyReadActivity&) = delete;

    // A callback for after every read from the line, counting only in the current observer generation.
    ReadObserver observer();
    // The read counter.
    std::uint64_t sequence() const;
    // A reporter for one proxied connection or query; none while request tracking is off.
    std::shared_ptr<ProxyBusinessRequest> request();
    // The current series has a waiting request or a failure.
    bool hasBusinessDemand() const;
    // The batch is still the pending one, with no read since it was raised.
    bool current(const FailureBatch& batch) const;
    // Ends the batch's series, reads since it was raised or not.
    void finish(const FailureBatch& batch);
    // A probe proved the line works.
    void confirmedPath();
    // Called once at the next proxied read or confirmation; replaces (and drops uncalled) an earlier one.
    void watchRecoveryRead(RecoveryRead callback);
    // Starts request tracking in a new generation with `handler`, or stops it with none.
    void trackRequests(ThresholdHandler handler);
    // Switches to a new selection only while the counter, the failure state and the batch are as the caller saw
    // them and `persist` succeeds; then as trackRequests(handler). Rethrows what persist throws, changing nothing.
    bool commitSelection(std::optional<std::uint64_t> expected, bool requireNoBusinessFailures,
                         const std::optional<FailureBatch>& batch, const std::function<void()>& persist,
                         ThresholdHandler handler);
    // A new request generation with `handler`; read observers keep counting.
    void rebindRequests(ThresholdHandler handler);
    // New generations, counter back to 0; the threshold handler stays.
    void reset();

private:
    friend class ProxyBusinessRequest;
    ProxyReadActivity(rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time, Duration detection,
                      Duration grace);

    struct Joined {
        std::uint64_t series;
        std::uint64_t read;
    };

    // Lock held for all of these.
    void clearSeries();
    void fireRecoveryRead();
    void armDeadline(std::uint64_t generation, std::uint64_t series);
    bool demandOrFailure() const noexcept { return failedRequest_ || !demands_.empty(); }

    void read(std::uint64_t observerGeneration, std::int64_t count);
    void timeout(std::uint64_t generation, std::uint64_t series, rt::Instant recheckAfter);
    std::optional<Joined> begin(std::uint64_t generation, const Uuid& id, std::optional<std::uint64_t> lastRead);
    void leave(std::uint64_t generation, const Uuid& id);
    void fail(std::uint64_t generation, const Uuid& id, std::uint64_t series);

    static rt::Awaitable<void> runTimer(std::weak_ptr<ProxyReadActivity> watchdog, rt::Instant deadline,
                                        std::uint64_t generation, std::uint64_t series, rt::Instant recheckAfter);

    const rt::any_io_executor executor_;
    const std::shared_ptr<rt::TimeSource> time_;

    mutable std::mutex lock_;
    std::uint64_t value_ = 0;
    std::uint64_t generation_ = 0;
    RecoveryRead recoveryRead_;
    std::uint64_t requestGeneration_ = 0;
    std::uint64_t series_ = 0;
    bool failedRequest_ = false;
    std::set<Uuid> demands_;
    std::optional<rt::Task<void>> failureTimer_;
    bool pending_ = false;
    ThresholdHandler onThreshold_;
    const Duration detection_;
    const Duration grace_;
};

// The reporter one proxied connection or query holds. Releasing the last reference leaves the series as
// cancel() does.
class ProxyBusinessRequest {
    // Locked: every member under lock_.
public:
    ~ProxyBusinessRequest();
    ProxyBusinessRequest(const ProxyBusinessRequest&) = delete;
    ProxyBusinessRequest& operator=(const ProxyBusinessRequest&) = delete;

    // The request now needs an answer from the line.
    void demand();
    // Bytes went out to the line (an answer is now due).
    void sent(std::int64_t byteCount);
    // Bytes came back.
    void received(std::int64_t byteCount);
    // A failure of the request; counts only when it happened while connecting, while the request waited for an
    // answer, or when the line refused to authenticate. Local, cancelled and rule-driven failures never count.
    void failed(const std::exception_ptr& error, bool dialing);
    void failed(const std::exception& error, bool dialing);
    // The request ended.
    void cancel();

private:
    friend class ProxyReadActivity;
    ProxyBusinessRequest(std::weak_ptr<ProxyReadActivity> watchdog, std::uint64_t generation, std::uint64_t series);

    void join();
    void reportFailure(bool counts, bool dialing);

    std::mutex lock_;
    bool waiting_ = false;
    bool finished_ = false;
    std::uint64_t series_;
    std::optional<std::uint64_t> lastRead_;

    // What the watchdog callbacks carry: the watchdog (weakly), the request generation at creation and the
    // request's own identity among the series' demands.
    const std::weak_ptr<ProxyReadActivity> watchdog_;
    const std::uint64_t generation_;
    const Uuid id_;
};

}  // namespace tovek
