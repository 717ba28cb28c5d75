#pragma once

// The one extra trust anchor of the core: the certificate of a local test line, trusted only for one reserved
// host name that never resolves. The core host installs it from a start request of a test build and clears it at
// the next start and at stop; the protocol clients ask anchor(for:) with the server name they connect to, so the
// anchor never reaches any other host.
//
//     LocalFixtureTrust::install(der);                       // GuardError::invalidProfile for anything else
//     auto extra = LocalFixtureTrust::anchor(serverName);   // none unless serverName == hostname
//     LocalFixtureTrust::clear();
//
// Process-wide; every member is safe from any thread. A connection set up while the anchor is replaced sees the
// old or the new one.

#include <cstddef>
#include <optional>
#include <string_view>

#include <string>

#include "GuardDomain/Plan/TunnelProfile.hpp"
#include "Platform/Bytes.hpp"

namespace tovek {

class LocalFixtureTrust {
public:
    LocalFixtureTrust() = delete;

    // The reserved local fixture host name (RFC 6761's "invalid" top-level domain).
    static constexpr std::string_view hostname = "fixture.tovek.invalid";
    static constexpr std::size_t minimumBytes = 128;
    static constexpr std::size_t maximumBytes = 8192;

    // Replaces the installed anchor with `certificate`: exactly one DER-encoded X.509 certificate of 128 to 8,192
    // bytes, else GuardError::invalidProfile and the installed anchor stays as it was.
    static void install(ByteView certificate);
    // Removes the installed anchor; harmless when there is none.
    static void clear() noexcept;
    // A copy of the installed anchor when `host` is exactly hostname (case-sensitive), else none.
    static std::optional<Bytes> anchor(std::string_view host);
    // The anchor for a line: by the server name it connects to (its "sni" option, else its host).
    static std::optional<Bytes> anchor(const TunnelProfile::Peer& line);
    // The same as the PEM text the TLS transport reads.
    static std::optional<std::string> anchorPem(const TunnelProfile::Peer& line);
};

}  // namespace tovek
