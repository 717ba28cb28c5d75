#pragma once

// The state of the machine's network as a path: which interfaces are up and addressed (in order of
// preference), which of them carry the default route, and whether any route out exists at all. It
// is read from rtnetlink (links, addresses, routes) and /sys (what kind of device each link is),
// and a monitor reports it again whenever a link, an address or a route changes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "Platform/Net/Netlink.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

struct NetworkPath {
    enum class Status { satisfied, unsatisfied };
    // Satisfied when an available interface carries a default route (0/0, or the halves 0/1 and
    // 128/1 a tunnel installs; ::/0 or ::/1 and 8000::/1 for IPv6).
    Status status = Status::unsatisfied;
    // Interfaces that could carry traffic now: up, with a carrier and at least one usable address
    // (IPv4, or IPv6 beyond link scope, past duplicate detection); loopback never. The interfaces of
    // the default route come first, then the others by index.
    std::vector<NetworkInterface> availableInterfaces;
    // The interfaces of the most specific default route of each family: what traffic uses now.
    std::vector<NetworkInterface> usedInterfaces;
    // The monitor's digest of the kernel state the path was read from, when it was given one: a change
    // below the path's view (a new address or router on the same interface) makes a new report through it.
    std::optional<std::string> digest;

    bool usesInterfaceType(NetworkInterface::Type type) const noexcept;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The kind of a link: loopback by its hardware type; a TUN/TAP device (link kind "tun") is always
// "other"; Wi-Fi when sysfs shows a wireless/ (or phy80211) directory, cellular for a wwan device;
// otherwise wired for ARPHRD_ETHER (so veth counts) and "other" for the rest. sysfs shows the
// network namespace it was mounted in, so it is consulted only when its entry of that name has the
// same index and hardware address as the link.
NetworkInterface::Type linkType(const platform::net::NetlinkLink& link);

// The path the kernel state describes; `typeOf` gives each link's kind (linkType in real use).
NetworkPath pathFromSnapshot(const platform::net::NetlinkSnapshot& snapshot,
                             const std::function<NetworkInterface::Type(const platform::net::NetlinkLink&)>& typeOf);

// Something that reports network paths: the first soon after start(), then every change.
class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;
    virtual ~PathMonitor() = default;
    // Called once. The handler runs on the monitor's own executor, never inside start().
    virtual void start(UpdateHandler handler) = 0;
    // Stops the reports; no handler call begins after cancel() returns. Idempotent, any thread.
    virtual void cancel() = 0;
};

// The path of the network namespace of the thread that calls start(), watched over rtnetlink.
// Updates are delivered on a strand of `executor`, only when the path differs from the last one.
// When the kernel state cannot be read (or the subscription breaks), the path reported is
// unsatisfied with no interfaces and no digest.
class PhysicalPathMonitor final : public PathMonitor, public std::enable_shared_from_this<PhysicalPathMonitor> {
public:
    // A text for the whole kernel state a path is read from; its value goes into the path's digest.
    using Digest = std::function<std::string(const platform::net::NetlinkSnapshot&)>;

    // Given a digest, every report carries it, so a change of the digest alone is reported too.
    explicit PhysicalPathMonitor(rt::any_io_executor executor, Digest digest = {});
    ~PhysicalPathMonitor() override;

    void start(UpdateHandler handler) override;
    void cancel() override;

    // The last path reported, if any.
    std::optional<NetworkPath> currentPath() const;

    // The path of the calling thread's network namespace, read now.
    static NetworkPath readPath();

private:
    static rt::Awaitable<void> watch(std::weak_ptr<PhysicalPathMonitor> monitor, Digest digest,
                                     std::shared_ptr<platform::net::NetlinkSocket> events,
                                     std::shared_ptr<platform::net::NetlinkSocket> dumps);
    void deliver(const NetworkPath& path);

    rt::any_io_executor executor_;
    const Digest digest_;
    // Held while the handler runs, so that cancel() from another thread waits for a running call
    // and the handler itself may cancel.
    mutable std::recursive_mutex lock_;
    UpdateHandler handler_;
    std::optional<NetworkPath> current_;
    bool cancelled_ = false;
    rt::Task<void> task_;
};

}  // namespace tovek
