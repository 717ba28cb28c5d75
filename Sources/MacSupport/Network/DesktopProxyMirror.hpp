#pragma once

// System-proxy mode on a Linux desktop: a user who picks it expects the browser and the desktop's applications to
// follow, as Mac applications follow the service's settings. So with the store takeover the lease points the
// session owner's GNOME proxy settings at the local proxy too, and gives them back at restore key by key: a key
// the user changed meanwhile stays theirs, and the others go back, so no key of a group the user touched is left
// at the local proxy once it is gone. KDE and other desktops, and applications with proxy settings of their own,
// are not reached.

#include <cstdint>
#include <map>
#include <string>

#include "MacSupport/Network/HostNetwork.hpp"
#include "MacSupport/Network/ProxyLease.hpp"

namespace tovek::DesktopProxyMirror {

// What the takeover will do for the user: skipped with the reason (no usable bus, no schema, no tool), or
// mirrored with the six previous values and the assigned ones (mode 'manual', both hosts '127.0.0.1', both ports
// the local proxy's, ignore-hosts the takeover's exceptions list or, without one, the schema's default, so
// loopback never goes through the proxy). MacError invalid "AUTHENTICATED_PROXY_ALREADY_CONFIGURED" when the
// user's HTTP proxy uses a name (the password is never read).
DesktopMirrorRecord prepare(HostNetwork& host, std::uint32_t uid, const ProxyLeaseRecord& takeover);

// Sets the assigned values, mode last, and reads all six back: a set counts only when an independent read shows
// it. MacError system "PROXY_DESKTOP_MIRROR" otherwise.
void apply(HostNetwork& host, const DesktopMirrorRecord& mirror);

// Gives back, mode first, every key that still holds its assigned value (one the user changed, or that a takeover
// cut short never set, keeps what it holds), resetting a value that was the default; through a private bus when
// the user's is gone (in a runtime folder of its own: a logout may have taken the user's). False when a key could
// not be put back or does not read back as it was: gsettings exits 0 even when dconf never took the change.
bool restore(HostNetwork& host, const DesktopMirrorRecord& mirror);

// GVariant text of a list of strings: ['a', 'b'].
std::string stringList(const std::vector<std::string>& items);

}  // namespace tovek::DesktopProxyMirror
