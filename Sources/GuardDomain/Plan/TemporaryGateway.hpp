#pragma once

#include <string>
#include <string_view>

namespace tovek {

// The host name of the service's temporary-exit gateway: the one name besides
// numeric addresses that a temporary exit may be reached at. The profile
// builder and the core's relay both check against this single setting.
// This constant is the default; an installation may name another (its settings
// file's "temporaryGatewayHost"), which reaches both through the host's context
// (HostContext::temporaryGatewayHost).
inline constexpr std::string_view temporaryGatewayHost = "tg.tovekvpn.com";

// A dotted-quad IPv4 address or an IPv6 literal, without brackets or zone.
bool isNumericAddress(std::string_view host) noexcept;

}  // namespace tovek
