#pragma once

// The one extra trust anchor of the core: the certificate of a local test line, trusted only for one reserved
// host name that never resolves. The core host installs it from a start request of a test build and clears it at
// the next start and at stop; the protocol clients ask anchor(for:) with the server name they connect to, so the
// anchor never reaches any other host.
//
//     trust->install(der);                       // GuardError::invalidProfile for anything else
//     auto extra = trust->anchor(serverName);   // none unless serverName == hostname
//     trust->clear();
//
// One object per host, in its context (HostContext::fixtureTrust), shared with the engines, the local proxy and
// the recovery runtime it builds; every member is safe from any thread. A connection set up while the anchor is
// replaced sees the old or the new one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <string>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

class LocalFixtureTrust {
public:
    // The reserved local fixture host name (RFC 6761's "invalid" top-level domain).
    static constexpr std::string_view hostname = "fixture.tovek.invalid";
    static constexpr std::size_t minimumBytes = 128;
    static constexpr std::size_t maximumBytes = 8192;

    // Replaces the installed anchor with `certificate`: exactly one DER-encoded X.509 certificate of 128 to 8,192
    // bytes, else GuardError::invalidProfile and the installed anchor stays as it was.
    void install(ByteView certificate);
    // Removes the installed anchor; harmless when there is none.
    void clear() noexcept;
    // A copy of the installed anchor when `host` is exactly hostname (case-sensitive), else none.
    std::optional<Bytes> anchor(std::string_view host) const;
    // The anchor for a line: by the server name it connects to (its "sni" option, else its host).
    std::optional<Bytes> anchor(const TunnelProfile::Peer& line) const;
    // The same as the PEM text the TLS transport reads.
    std::optional<std::string> anchorPem(const TunnelProfile::Peer& line) const;

    // The same of a trust that may be absent (none trusts nothing).
    static std::optional<Bytes> anchor(const std::shared_ptr<const LocalFixtureTrust>& trust,
                                       const TunnelProfile::Peer& line);
    static std::optional<std::string> anchorPem(const std::shared_ptr<const LocalFixtureTrust>& trust,
                                                const TunnelProfile::Peer& line);

private:
    // Locked: certificate_ under lock_.
    mutable std::mutex lock_;
    std::optional<Bytes> certificate_;
};

}  // namespace tovek
