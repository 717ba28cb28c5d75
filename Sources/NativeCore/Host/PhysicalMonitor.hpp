#pragma once

// The core's watch of the physical network: it keeps the available interfaces of the latest path report,
// selects the interfaces the core's own sockets bind to, and calls its action when the physical network's
// fingerprint changes (never for the first report). One per core host. A report that carries a digest (the
// machine's monitor digests with the fingerprint) is compared by it; one without is compared by the fingerprint
// read at the time. A fingerprint that cannot be read counts as a value of its own, so losing the kernel's state
// or getting it back is a change.
//
//     auto monitor = PhysicalMonitor::create(executor);          // reports arrive on a strand of it
//     monitor->select(PhysicalPath::discover(network), selection); // throws PHYSICAL_INTERFACE_UNAVAILABLE
//     monitor->setAction([weakHost, runtime, token] { ... });     // cleared by the host's stop

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GuardDomain/Transport/PhysicalPathMonitor.hpp"
#include "GuardDomain/Transport/PhysicalTransport.hpp"
#include "MacSupport/Network/PhysicalPath.hpp"
#include "Platform/Runtime/Runtime.hpp"

namespace tovek {

class PhysicalMonitor : public std::enable_shared_from_this<PhysicalMonitor> {
    // Locked: every member but the constants under lock_; reports arrive on the path monitor's thread.
public:
    using Action = std::function<void()>;
    // The fingerprint of the physical network now; empty when it cannot be read.
    using Fingerprint = std::function<std::optional<std::string>()>;

    // Starts the machine's netlink path monitor with the machine's fingerprint.
    static std::shared_ptr<PhysicalMonitor> create(rt::any_io_executor executor);
    // For tests: a given path monitor and fingerprint.
    static std::shared_ptr<PhysicalMonitor> create(std::shared_ptr<PathMonitor> monitor, Fingerprint fingerprint);
    ~PhysicalMonitor();

    // Makes the path's interfaces (by name, from the latest report) the ones `selection` (the host's) gives the
    // core's sockets.
    void select(const PhysicalPath& path, PhysicalSelection& selection);
    // Set by a start, cleared (std::nullopt) by stop; under the monitor's lock.
    void setAction(std::optional<Action> action);

private:
    struct Private {};

public:
    PhysicalMonitor(Private, std::shared_ptr<PathMonitor> monitor, Fingerprint fingerprint);

private:
    void update(const NetworkPath& path);

    const std::shared_ptr<PathMonitor> monitor_;
    const Fingerprint fingerprint_;
    std::mutex lock_;
    std::vector<NetworkInterface> interfaces_;
    bool reported_ = false;
    std::optional<std::string> signature_;
    std::optional<Action> action_;
};

}  // namespace tovek
