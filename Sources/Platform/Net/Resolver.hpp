#pragma once

// Name resolution for outgoing connections, behind one small interface so that the core can put
// its own resolver (one that asks over the physical interface and pins answers) in front of the
// system's.

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "Platform/Runtime/Runtime.hpp"

namespace tovek::platform::net {

// The name could not be resolved. `code` is the getaddrinfo code (EAI_*), or 0 when the name was
// refused without asking (a special-use name, an empty answer).
class ResolveError : public std::runtime_error {
public:
    ResolveError(std::string host, int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // Every address of `host` (never empty), or ResolveError; a numeric host is its own answer.
    // Cancelling the calling task ends the wait within 100 ms with rt::CancellationError.
    virtual rt::Awaitable<std::vector<boost::asio::ip::address>> resolve(std::string host) = 0;
};

// What getaddrinfo is asked for besides the name (the family is always left open). The default
// suits stream connections: only families the machine has an address of (AI_ADDRCONFIG).
struct ResolverHints {
    int socketType = SOCK_STREAM;
    int protocol = 0;
    int flags = AI_ADDRCONFIG;
};

// The C library's resolver (getaddrinfo, in its asynchronous form so that a cancelled caller does
// not wait for a slow DNS server), run on the worker pool. Names under "invalid." are refused at
// once without a query, as special-use names must be.
class SystemResolver final : public HostResolver {
public:
    SystemResolver() = default;
    explicit SystemResolver(ResolverHints hints) : hints_(hints) {}
    rt::Awaitable<std::vector<boost::asio::ip::address>> resolve(std::string host) override;

private:
    ResolverHints hints_;
};

// The resolver new connections use; the system resolver until replaced. Thread-safe.
std::shared_ptr<HostResolver> defaultHostResolver();
void setDefaultHostResolver(std::shared_ptr<HostResolver> resolver);

// The order in which to try addresses: the preferred family first, then alternating families,
// keeping the resolver's order within each family, duplicates dropped.
std::vector<boost::asio::ip::address> connectionOrder(const std::vector<boost::asio::ip::address>& addresses,
                                                      bool preferIPv6);

}  // namespace tovek::platform::net
