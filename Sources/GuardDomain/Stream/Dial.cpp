#include "GuardDomain/Stream/Dial.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "GuardDomain/Errors/GuardDomainCodes.hpp"
#include "GuardDomain/Stream/StreamBase.hpp"
#include "Platform/Net/Socket.hpp"

namespace tovek {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;

constexpr auto noPathRetry = 500ms;
constexpr auto attemptStagger = 250ms;
constexpr std::size_t attemptsInFlight = 2;

socklen_t socketAddress(const address& ip, std::uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof(storage));
    if (ip.is_v6()) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&six->sin6_addr, bytes.data(), bytes.size());
        six->sin6_scope_id = ip.to_v6().scope_id();
        return sizeof(sockaddr_in6);
    }
    auto* four = reinterpret_cast<sockaddr_in*>(&storage);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&four->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
}

// A fresh non-blocking socket with the parameters applied, owned by a descriptor object.
Descriptor openSocket(const rt::any_io_executor& executor, const address& ip, const ConnectionParameters& parameters) {
    bool tcp = parameters.transport == ConnectionParameters::Transport::tcp;
    int fd =
        ::socket(ip.is_v6() ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw connectFailure(errno);
    }
    Descriptor descriptor(executor, fd);
    if (parameters.requiredInterface) {
        if (int error = platform::net::bindToDevice(fd, parameters.requiredInterface->name)) {
            throw connectFailure(error);
        }
    }
    if (tcp && parameters.noDelay) {
        if (int error = platform::net::setNoDelay(fd)) {
            throw connectFailure(error);
        }
    }
    return descriptor;
}

// One address until connected; "no path" errors wait and try again unless told to fail at once.
rt::Awaitable<Descriptor> connectTo(rt::any_io_executor executor, address ip, const DialRequest& request) {
    for (;;) {
        Descriptor descriptor = openSocket(executor, ip, request.parameters);
        sockaddr_storage storage;
        socklen_t length = socketAddress(ip, request.port, storage);
        int error = 0;
        if (::connect(descriptor.native_handle(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            error = errno;
        }
        if (error == EINPROGRESS) {
            co_await rt::cancellable(descriptor.async_wait(Descriptor::wait_write, boost::asio::deferred));
            error = platform::net::pendingSocketError(descriptor.native_handle());
        }
        if (error == 0) {
            co_return descriptor;
        }
        if (!platform::net::isNoPathError(error) || request.failWhenUnreachable) {
            throw connectFailure(error);
        }
        descriptor.close();
        co_await rt::sleepFor(noPathRetry);
    }
}

// The attempts of one TCP dial. Everything but `tasks` is touched only on the dialling strand.
struct AttemptRace {
    // Confined to the dialling strand, but for `over` and `tasks`, under mutex.
    std::optional<Descriptor> winner;
    std::exception_ptr lastError;
    std::size_t running = 0;
    rt::OneShot<> changed;

    std::mutex mutex;
    bool over = false;
    std::vector<rt::Task<void>> tasks;

    void add(rt::Task<void> task) {
        std::lock_guard guard(mutex);
        if (over) {
            task.cancel();
        }
        tasks.push_back(std::move(task));
    }
    void cancelAll() noexcept {
        std::vector<rt::Task<void>> all;
        {
            std::lock_guard guard(mutex);
            over = true;
            all = tasks;
        }
        for (auto& task : all) {
            task.cancel();
        }
    }
};

rt::Awaitable<void> attempt(std::shared_ptr<AttemptRace> race, rt::any_io_executor executor, address ip,
                            std::shared_ptr<const DialRequest> request) {
    try {
        Descriptor descriptor = co_await connectTo(executor, ip, *request);
        if (!race->winner) {
            race->winner.emplace(std::move(descriptor));
        }
    } catch (const rt::CancellationError&) {
        // abandoned: another attempt won, or the dial itself was cancelled
    } catch (...) {
        race->lastError = std::current_exception();
    }
    --race->running;
    race->changed.resume();
}

bool prefersIPv6(const DialRequest& request) {
    return request.physical ? request.physical->defaultFamilies().ipv6 : AddressFamilies{}.ipv6;
}

}  // namespace

rt::Awaitable<std::vector<address>> resolveForDial(const DialRequest& request) {
    auto resolver = request.resolver ? request.resolver : platform::net::defaultHostResolver();
    try {
        co_return co_await resolver->resolve(request.host);
    } catch (const platform::net::ResolveError& error) {
        throw GuardError::server(code::CONNECT_DNS_FAILED, PlatformCause{PlatformCause::Domain::dns, error.code()});
    }
}

rt::Awaitable<Descriptor> dialTcp(rt::any_io_executor executor, DialRequest request) {
    auto addresses = co_await resolveForDial(request);
    auto ordered = platform::net::connectionOrder(addresses, prefersIPv6(request));
    if (ordered.size() == 1) {
        co_return co_await connectTo(executor, ordered.front(), request);
    }
    auto shared = std::make_shared<const DialRequest>(std::move(request));
    auto race = std::make_shared<AttemptRace>();
    rt::CancellationHandler onCancel([race] { race->cancelAll(); });
    std::size_t next = 0;
    rt::Instant nextStart = rt::now();
    while (!race->winner) {
        bool canLaunch = next < ordered.size() && race->running < attemptsInFlight;
        if (canLaunch && (race->running == 0 || rt::now() >= nextStart)) {
            ++race->running;
            race->add(rt::spawn(executor, attempt(race, executor, ordered[next++], shared)));
            nextStart = rt::now() + attemptStagger;
            continue;
        }
        if (race->running == 0) {
            break;  // every address failed
        }
        race->changed = rt::OneShot<>();
        rt::OneShot<> changed = race->changed;
        if (canLaunch) {
            co_await rt::race(changed.wait(), rt::sleepUntil(nextStart));
        } else {
            co_await changed.wait();
        }
    }
    race->cancelAll();
    if (race->winner) {
        co_return std::move(*race->winner);
    }
    std::rethrow_exception(race->lastError);
}

rt::Awaitable<Descriptor> dialUdp(rt::any_io_executor executor, DialRequest request) {
    request.parameters.transport = ConnectionParameters::Transport::udp;
    auto addresses = co_await resolveForDial(request);
    auto ordered = platform::net::connectionOrder(addresses, prefersIPv6(request));
    co_return co_await connectTo(executor, ordered.front(), request);
}

}  // namespace tovek
