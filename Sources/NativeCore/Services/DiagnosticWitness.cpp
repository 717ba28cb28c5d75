/*
 * Collects the distinct sockets seen during one timed round. begin opens a round, observe hands
 * out a recorder tied to it, and finish returns what the recorders stored. The round's id, expiry
 * and socket list change together under one lock, so calls may come from different threads.
 */
#include "NativeCore/Services/DiagnosticWitness.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace tovek {

std::shared_ptr<DiagnosticWitness> DiagnosticWitness::create(rt::any_io_executor executor,
                                                             std::shared_ptr<rt::TimeSource> time) {
    return std::make_shared<DiagnosticWitness>(Private{}, std::move(executor), std::move(time));
}

DiagnosticWitness::DiagnosticWitness(Private, rt::any_io_executor executor, std::shared_ptr<rt::TimeSource> time)
    : executor_(std::move(executor)), time_(std::move(time)), expires_(time_->now(rt::ClockKind::continuous)) {}

// Replaces a round still running and discards its sockets; recorders of the old round then no
// longer match.
void DiagnosticWitness::begin(const Uuid& round) {
    rt::Instant expires;
    {
        std::lock_guard guard(lock_);
        expires = time_->now(rt::ClockKind::continuous) + roundLength;
        round_ = round;
        expires_ = expires;
        sockets_.clear();
    }
    // A round the application never ends closes by itself; the item closes only its own round, so one that was
    // ended or replaced meanwhile is left alone.
    auto close = [weak = weak_from_this(), round, executor = executor_] {
        // The weak pointer keeps a pending expiry from prolonging the witness's life.
        boost::asio::post(executor, [weak, round] {
            if (auto witness = weak.lock()) witness->finish(round);
        });
    };
    time_->schedule(expires, std::move(close), executor_);
}

std::optional<DiagnosticWitness::Recorder> DiagnosticWitness::observe(const DiagnosticSocket& socket) {
    std::optional<Uuid> round;
    {
        std::lock_guard guard(lock_);
        if (time_->now(rt::ClockKind::continuous) < expires_) round = round_;
    }
    if (!round) return std::nullopt;
    return Recorder([weak = weak_from_this(), round = *round, socket] {
        auto witness = weak.lock();
        if (!witness) return;
        std::lock_guard guard(witness->lock_);
        // Checked again because the round may have ended, expired or been replaced since observe
        // returned this recorder.
        if (witness->round_ != round || !(witness->time_->now(rt::ClockKind::continuous) < witness->expires_)) {
            return;
        }
        auto& sockets = witness->sockets_;
        if (std::find(sockets.begin(), sockets.end(), socket) != sockets.end()) return;
        // Once the list is full, later sockets are dropped and the earliest stay.
        if (sockets.size() < socketLimit) sockets.push_back(socket);
    });
}

std::optional<std::vector<DiagnosticSocket>> DiagnosticWitness::finish(const Uuid& round) {
    std::lock_guard guard(lock_);
    if (round_ != round) return std::nullopt;
    std::optional<std::vector<DiagnosticSocket>> seen;
    // An expired round yields nullopt even under its own id, whereas an empty list means it ended
    // in time with nothing recorded.
    if (time_->now(rt::ClockKind::continuous) < expires_) seen = std::move(sockets_);
    round_.reset();
    sockets_.clear();
    return seen;
}

}  // namespace tovek
