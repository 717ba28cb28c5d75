#pragma once

// The DNS resolvers that line hosts are resolved with. While capture is on, the core rewrites the
// machine's DNS settings to point into the tunnel, so the resolvers in force at that moment are the
// wrong ones for a line host: it must be asked of the resolvers the machine had before capture,
// over the physical interface. The host-network lease saves that list before it rewrites DNS and
// hands it over through SavedResolvers; until it does, the system's current list is read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tovek {

// One resolver to ask: an address (an IPv6 one may carry its scope, for link-local resolvers) and
// its port, 53 for every resolver the system configures.
struct ResolverEndpoint {
    boost::asio::ip::address address;
    std::uint16_t port = 53;
    friend bool operator==(const ResolverEndpoint&, const ResolverEndpoint&) = default;
};

class PeerResolverSource {
public:
    virtual ~PeerResolverSource() = default;
    // The resolvers to ask, in the order to ask them; may be empty. Called once per resolution,
    // from any thread.
    virtual std::vector<ResolverEndpoint> resolvers() const = 0;
};

// The nameserver lines of a resolv.conf text, in file order, as the C library reads them: at most
// the first three, each "nameserver <address>" with an IPv4 or IPv6 literal (IPv6 with an optional
// "%<interface or index>" scope); comments ("#" or ";" first on a line), other keywords and lines
// whose address does not parse are skipped.
std::vector<ResolverEndpoint> parseResolvConf(std::string_view text);

// The resolvers of a resolv.conf file, read afresh on every call (a missing or unreadable file
// gives none).
class ResolvConfResolvers final : public PeerResolverSource {
public:
    static constexpr std::size_t maximumServers = 3;

    explicit ResolvConfResolvers(std::string path = "/etc/resolv.conf") : path_(std::move(path)) {}
    std::vector<ResolverEndpoint> resolvers() const override;

private:
    std::string path_;
};

// A list handed over by whoever knows it: the host-network lease with the resolvers it saved before
// capture, or a test. Thread-safe; replace() takes effect for the next resolution.
class SavedResolvers final : public PeerResolverSource {
    // Locked: every member under lock_.
public:
    explicit SavedResolvers(std::vector<ResolverEndpoint> list = {}) : list_(std::move(list)) {}
    std::vector<ResolverEndpoint> resolvers() const override;
    void replace(std::vector<ResolverEndpoint> list);

private:
    mutable std::mutex lock_;
    std::vector<ResolverEndpoint> list_;
};

}  // namespace tovek
