#pragma once

// A small stub resolver of our own for line hosts. It never goes through the C library or the
// system's resolver configuration: it asks the resolvers it is given, over sockets bound to the
// physical interface that PhysicalTransport chooses for each resolver's address, so neither the
// DNS rewrite of capture nor the tunnel's default route can reach its queries.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "GuardDomain/Pinning/PeerResolvers.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Bytes.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct PhysicalDNSRequest {
    // A host name; one trailing "." is allowed. Sent as written (case kept).
    std::string host;
    std::vector<ResolverEndpoint> resolvers;
    // Which records to ask for: A when ipv4, AAAA when ipv6 (normally the selection's
    // defaultFamilies(), so that the answer can be reached over the physical network).
    AddressFamilies families;
    // The host's selection, whose interface of each resolver's family the questions leave by; none:
    // nothing selected (the routing table picks).
    std::shared_ptr<const PhysicalSelection> physical;
    // For the whole lookup, every resolver included; measured on the monotonic clock of the task's
    // runtime.
    rt::Duration limit = std::chrono::seconds(5);
};

class PhysicalDNS {
public:
    PhysicalDNS() = delete;

    // The longest UDP answer taken in; queries carry no EDNS option, so a resolver truncates at
    // 512 bytes and a longer answer is fetched again over TCP.
    static constexpr std::size_t maximumDatagram = 65535;
    // How long the other family's question may still take once one family's answer brought
    // addresses (as long as Happy Eyeballs waits before it connects).
    static constexpr std::chrono::milliseconds familyGrace{300};

    // The addresses of the host, those of IPv6 first when both families are asked and present, in
    // answer order within a family (never empty).
    //
    // Resolvers are asked one after another in the given order. Each gets an equal share of the
    // time still left (the last one all of it) for an A and an AAAA query sent at once, each from
    // its own socket (a fresh source port chosen at random by the kernel) with a random id; once
    // one of them is answered with addresses, the other gets familyGrace more (within the share)
    // and the addresses that came by then are the answer. An
    // answer counts only when it comes from the resolver's address and port and repeats the
    // question (id, name ignoring ASCII case, type, class IN); anything else is dropped and the
    // wait goes on. A truncated answer is asked again over TCP to the same resolver, bound the
    // same way. A resolver's answer with response code 0 or 3 (no such name) is final; any other
    // code, a malformed answer, a socket error or silence within its share moves on to the next.
    //
    // Fails with GuardError server "PEER_DNS_TIMEOUT" when the limit passes before a final answer,
    // else with "PEER_DNS": the host has no address of the asked families (cause dns with the
    // response code), every resolver failed (the cause of the last failure: posix with the Darwin
    // errno, or dns with the response code), or there is no resolver to ask or no family to ask
    // for. A host that cannot be written as a DNS name fails with GuardError invalid profile.
    // Cancelling the task ends it with rt::CancellationError.
    static rt::Awaitable<std::vector<boost::asio::ip::address>> lookup(PhysicalDNSRequest request);

    // The query for one question: the given id, only recursion desired, class IN.
    static Bytes query(std::uint16_t id, const std::string& host, std::uint16_t type);
};

}  // namespace tovek
