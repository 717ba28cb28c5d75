#pragma once

// Making the socket of an outgoing connection: name resolution, the connection parameters
// (interface binding, no-delay), non-blocking connects, and the choice among several addresses.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Net/Resolver.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

using Descriptor = boost::asio::posix::stream_descriptor;

struct DialRequest {
    std::string host;
    std::uint16_t port = 0;
    ConnectionParameters parameters;
    // false: "no path" errors (unreachable network or host, interface down or gone, address not
    // available) are retried every 500 ms until the caller gives up; true: they fail at once.
    bool failWhenUnreachable = false;
    std::shared_ptr<platform::net::HostResolver> resolver;  // the default resolver when empty
    // Whose selection says, at dial time, whether IPv6 comes first; none: nothing selected (IPv4 first).
    std::shared_ptr<const PhysicalSelection> physical;
};

// Resolves the host, or "CONNECT_DNS_FAILED" (PlatformCause dns with the resolver's code).
rt::Awaitable<std::vector<boost::asio::ip::address>> resolveForDial(const DialRequest& request);

// A connected TCP socket on `executor` (the caller's strand). With several addresses: the preferred
// family first, families alternating, a new attempt every 250 ms or as soon as one fails, at most
// two at once; the first to connect wins and the rest are abandoned. Fails with the last attempt's
// "CONNECT_POSIX_<n>" (or the set-up error of the socket). Has no deadline of its own: the caller
// cancels it.
rt::Awaitable<Descriptor> dialTcp(rt::any_io_executor executor, DialRequest request);

// A connected UDP socket to the first address in connection order (a UDP connect tells nothing of
// reachability, so there is nothing to race).
rt::Awaitable<Descriptor> dialUdp(rt::any_io_executor executor, DialRequest request);

}  // namespace tovek
