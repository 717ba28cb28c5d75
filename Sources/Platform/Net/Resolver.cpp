#include "Platform/Net/Resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "Platform/Encoding/ASCII.hpp"
#include "Platform/Net/Socket.hpp"

namespace tovek::platform::net {
namespace {

bool isSpecialInvalidName(std::string_view host) {
    std::string lower = asciiLowercased(host);
    while (!lower.empty() && lower.back() == '.') {
        lower.pop_back();
    }
    return lower == "invalid" || (lower.size() > 8 && lower.ends_with(".invalid"));
}

// One asynchronous lookup. The request block must stay where it is until the C library is done
// with it, so a lookup abandoned by its caller is handed to a thread that waits it out and frees it.
struct Lookup {
    std::string host;
    addrinfo hints{};
    gaicb request{};
    gaicb* list[1] = {&request};

    Lookup(std::string h, const ResolverHints& asked) : host(std::move(h)) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = asked.socketType;
        hints.ai_protocol = asked.protocol;
        hints.ai_flags = asked.flags;
        request.ar_name = host.c_str();
        request.ar_request = &hints;
    }
    ~Lookup() {
        if (request.ar_result != nullptr) {
            ::freeaddrinfo(request.ar_result);
        }
    }
};

std::vector<boost::asio::ip::address> addressesOf(const addrinfo* list) {
    std::vector<boost::asio::ip::address> result;
    for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
        if (info->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            result.emplace_back(boost::asio::ip::address_v4(bytes));
        } else if (info->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            result.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    return result;
}

std::vector<boost::asio::ip::address> lookUp(const std::string& host, const ResolverHints& hints,
                                             const rt::CancelFlag& flag) {
    auto lookup = std::make_unique<Lookup>(host, hints);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow the thread the C library starts for getaddrinfo_a (it is
    // created inside libc, past the interceptors) and crashes on that thread's first allocation.
    // The sanitizer build resolves synchronously on the worker instead: a lookup in flight then
    // runs to its end before a cancellation is seen.
    int code = ::getaddrinfo(lookup->host.c_str(), nullptr, &lookup->hints, &lookup->request.ar_result);
    if (flag.isCancelled()) {
        throw rt::CancellationError{};
    }
#else
    int started = ::getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr);
    if (started != 0) {
        throw ResolveError(host, started);
    }
    const timespec tick{0, 100'000'000};
    while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
        if (flag.isCancelled()) {
            if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
                std::thread([abandoned = lookup.release()] {
                    while (::gai_error(&abandoned->request) == EAI_INPROGRESS) {
                        ::gai_suspend(abandoned->list, 1, nullptr);
                    }
                    delete abandoned;
                }).detach();
            }
            throw rt::CancellationError{};
        }
        ::gai_suspend(lookup->list, 1, &tick);
    }
    int code = ::gai_error(&lookup->request);
#endif
    if (code != 0) {
        throw ResolveError(host, code);
    }
    auto addresses = addressesOf(lookup->request.ar_result);
    if (addresses.empty()) {
        throw ResolveError(host, 0);
    }
    return addresses;
}

std::mutex defaultMutex;
std::shared_ptr<HostResolver>& defaultSlot() {
    static std::shared_ptr<HostResolver> slot = std::make_shared<SystemResolver>();
    return slot;
}

}  // namespace

ResolveError::ResolveError(std::string host, int code)
    : std::runtime_error("cannot resolve " + host + (code != 0 ? std::string(": ") + ::gai_strerror(code) : "")),
      code_(code) {}

rt::Awaitable<std::vector<boost::asio::ip::address>> SystemResolver::resolve(std::string host) {
    if (auto numeric = numericAddress(host)) {
        co_return std::vector<boost::asio::ip::address>{*numeric};
    }
    if (host.empty() || isSpecialInvalidName(host)) {
        throw ResolveError(host, EAI_NONAME);
    }
    auto job = [host = std::move(host), hints = hints_](const rt::CancelFlag& flag) {
        return lookUp(host, hints, flag);
    };
    co_return co_await rt::runBlocking(std::move(job));
}

std::shared_ptr<HostResolver> defaultHostResolver() {
    std::lock_guard lock(defaultMutex);
    return defaultSlot();
}

void setDefaultHostResolver(std::shared_ptr<HostResolver> resolver) {
    std::lock_guard lock(defaultMutex);
    defaultSlot() = resolver ? std::move(resolver) : std::make_shared<SystemResolver>();
}

std::vector<boost::asio::ip::address> connectionOrder(const std::vector<boost::asio::ip::address>& addresses,
                                                      bool preferIPv6) {
    std::vector<boost::asio::ip::address> preferred;
    std::vector<boost::asio::ip::address> other;
    for (const auto& address : addresses) {
        auto& list = address.is_v6() == preferIPv6 ? preferred : other;
        if (std::find(list.begin(), list.end(), address) == list.end()) {
            list.push_back(address);
        }
    }
    std::vector<boost::asio::ip::address> ordered;
    for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
        if (i < preferred.size()) {
            ordered.push_back(preferred[i]);
        }
        if (i < other.size()) {
            ordered.push_back(other[i]);
        }
    }
    return ordered;
}

}  // namespace tovek::platform::net
