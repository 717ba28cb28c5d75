#include "GuardDomain/Probes/ExitAddressFamily.hpp"

#include <arpa/inet.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "GuardDomain/Errors/GuardError.hpp"
#include "GuardDomain/Packets/Destination.hpp"
#include "GuardDomain/Probes/NodeHealthProbe.hpp"
#include "Platform/Net/HostText.hpp"

namespace tovek {

ExitAddressFamily::Destinations ExitAddressFamily::Destinations::of(const PublicResolvers& resolvers) {
    return {resolvers.ipv6Text(0), resolvers.ipv6Text(1), resolvers.ipv4Text(0)};
}

ExitAddressFamily::ExitAddressFamily(const rt::any_io_executor& executor, Destinations destinations,
                                     PhysicalSelectionPtr selection)
    : rt::Actor(executor), destinations_(std::move(destinations)), selection_(std::move(selection)) {}

bool ExitAddressFamily::internetIPv6(ByteView address) noexcept {
    return address.size() == 16 && (address[0] & 0xE0) == 0x20;
}

double ExitAddressFamily::uptime() {
    return std::chrono::duration<double>(rt::now(rt::ClockKind::monotonic).sinceOrigin).count();
}

ExitAddressFamily::Reply ExitAddressFamily::reply(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const GuardError& e) {
        const std::string_view code = e.serverCode();
        if (code == "EXIT_EOF" || code == "HY2_DESTINATION_REJECTED" || code == "HTTP_PROXY_CONNECT_REJECTED") {
            return Reply::closed;
        }
        // The stream layer turns platform errors into codes but keeps their cause: a network or host that the
        // exit cannot reach, or a reset, is a refusal. Numbers are Darwin's: ENETUNREACH, EHOSTUNREACH, ECONNRESET.
        if (const auto& cause = e.cause(); cause && cause->domain == PlatformCause::Domain::posix &&
                                           (cause->number == 51 || cause->number == 65 || cause->number == 54)) {
            return Reply::closed;
        }
        return Reply::unknown;
    } catch (...) {
        return Reply::unknown;
    }
}

namespace {

struct ProbePlan {
    Destination destination;
    std::string socketAddress;
    std::string authority;
};

std::optional<ProbePlan> planProbe(const std::string& text, bool http) {
    const std::uint16_t port = http ? 80 : 53;
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        std::string authority = platform::net::bracketedHost(text);
        return ProbePlan{Destination::ipv6(Bytes(bytes.begin(), bytes.end()), port),
                         authority + ":" + std::to_string(port), authority};
    }
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        return ProbePlan{Destination::ipv4(Bytes(bytes.begin(), bytes.begin() + 4), port),
                         text + ":" + std::to_string(port), text};
    }
    return std::nullopt;
}

rt::Awaitable<std::exception_ptr> runProbe(PhysicalSelectionPtr selection, TunnelProfile profile, ProbePlan plan,
                                           bool http) {
    std::optional<std::string> httpAuthority;
    if (http) httpAuthority = std::move(plan.authority);
    std::exception_ptr failure;
    try {
        co_await NodeHealthProbe::measure(std::move(profile), std::move(plan.destination),
                                          std::move(plan.socketAddress), std::nullopt, std::move(httpAuthority), true,
                                          ExitAddressFamily::probeTimeout, nullptr,
                                          lineProbeConnector(std::move(selection)));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

}  // namespace

rt::Awaitable<ExitAddressFamily::Reply> ExitAddressFamily::probe(PhysicalSelectionPtr selection, TunnelProfile profile,
                                                                 std::string text, bool http) {
    std::optional<ProbePlan> plan = planProbe(text, http);
    if (!plan) co_return Reply::unknown;
    std::exception_ptr failure = co_await runProbe(std::move(selection), std::move(profile), std::move(*plan), http);
    co_return failure ? reply(failure) : Reply::reachable;
}

rt::Awaitable<bool> ExitAddressFamily::ipv4Only(TunnelProfile profile) {
    ProbeFunction probe = [profile = std::move(profile), selection = selection_](std::string destination, bool http) {
        return ExitAddressFamily::probe(selection, profile, std::move(destination), http);
    };
    co_return co_await ipv4Only(std::move(probe));
}

rt::Awaitable<bool> ExitAddressFamily::ipv4Only(ProbeFunction probe) {
    auto body = [this, probe = std::move(probe)]() -> rt::Awaitable<bool> {
        if (uptime() < expires_) co_return cached_;
        if (measurement_) {
            // Someone else started it and will cache it.
            rt::Task<Answer> running = *measurement_;
            Answer answer = co_await running.value();
            co_return answer.first;
        }
        auto executor = co_await boost::asio::this_coro::executor;
        rt::Task<Answer> task = rt::spawnIsolated(executor, measure(probe));
        measurement_ = task;
        Answer answer = co_await task.value();
        measurement_.reset();
        cached_ = answer.first;
        expires_ = answer.second + uptime();
        co_return cached_;
    };
    co_return co_await onActor(std::move(body));
}

rt::Awaitable<void> ExitAddressFamily::cancel() {
    auto body = [this]() -> rt::Awaitable<void> {
        if (measurement_) measurement_->cancel();
        co_return;
    };
    co_await onActor(std::move(body));
}

namespace {

enum class Outcome { reachable, closed, unknown };

struct Tally {
    // Locked: every member under lock.
    std::mutex lock;
    int replies = 0;
    int closed = 0;
};

rt::Awaitable<Outcome> countedProbe(ExitAddressFamily::ProbeFunction probe, std::string destination, bool http,
                                    std::shared_ptr<Tally> tally) {
    using Reply = ExitAddressFamily::Reply;
    Reply reply = Reply::unknown;
    try {
        reply = co_await probe(std::move(destination), http);
    } catch (...) {
        reply = Reply::unknown;
    }
    if (reply == Reply::reachable) co_return Outcome::reachable;
    int replies = 0;
    int closed = 0;
    {
        std::lock_guard guard(tally->lock);
        replies = ++tally->replies;
        closed = tally->closed += reply == Reply::closed ? 1 : 0;
    }
    if (replies == 2) co_return closed == 2 ? Outcome::closed : Outcome::unknown;
    // The other probe decides: it may still find the destination reachable.
    rt::OneShot<void> never;
    co_await never.wait();
    co_return Outcome::unknown;
}

}  // namespace

rt::Awaitable<ExitAddressFamily::Answer> ExitAddressFamily::measure(ProbeFunction probe) const {
    auto tally = std::make_shared<Tally>();
    Outcome outcome = Outcome::unknown;
    try {
        auto first = countedProbe(probe, destinations_.firstIPv6, true, tally);
        auto second = countedProbe(probe, destinations_.secondIPv6, false, tally);
        outcome = co_await rt::race(std::move(first), std::move(second));
    } catch (...) {
        // Cancelled before both replies were in: nothing was decided.
        outcome = Outcome::unknown;
    }
    switch (outcome) {
        case Outcome::reachable:
            co_return Answer{false, reachableLifetime};
        case Outcome::closed: {
            Reply control = Reply::unknown;
            try {
                control = co_await probe(destinations_.controlIPv4, true);
            } catch (...) {
                control = Reply::unknown;
            }
            if (control == Reply::reachable) co_return Answer{true, ipv4OnlyLifetime};
            co_return Answer{false, undecidedLifetime};
        }
        case Outcome::unknown:
            break;
    }
    co_return Answer{false, undecidedLifetime};
}

}  // namespace tovek
