/*
 * Turns path reports into two things: the interface list that select resolves names against, and a
 * call of the action when the fingerprint differs from the one last recorded. The callback is
 * wired up only after construction, and the first report just sets the baseline. Reports,
 * selections and action changes share lock_, but the action itself runs with it released.
 */
#include "NativeCore/Host/PhysicalMonitor.hpp"

#include "MacSupport/Errors/MacError.hpp"
#include "MacSupport/Network/PhysicalNetworkFingerprint.hpp"
#include "NativeCore/Errors/NativeCoreCodes.hpp"

namespace tovek {
namespace {

// Only a netlink failure becomes an empty fingerprint; other exceptions pass through to the
// caller.
std::optional<std::string> currentFingerprint() {
    try {
        return PhysicalNetworkFingerprint::current();
    } catch (const platform::net::NetlinkError&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<PhysicalMonitor> PhysicalMonitor::create(rt::any_io_executor executor) {
    // The monitor digests each dump it reads with the fingerprint itself, so a new address or router on the same
    // interface is reported, and the report carries the fingerprint of the very state it describes.
    auto monitor = std::make_shared<PhysicalPathMonitor>(std::move(executor), PhysicalNetworkFingerprint::of);
    return create(std::move(monitor), currentFingerprint);
}

std::shared_ptr<PhysicalMonitor> PhysicalMonitor::create(std::shared_ptr<PathMonitor> monitor,
                                                         Fingerprint fingerprint) {
    auto created = std::make_shared<PhysicalMonitor>(Private{}, std::move(monitor), std::move(fingerprint));
    // The callback holds the monitor weakly, since monitor_ is owned here and a strong pointer
    // kept in it would form a cycle.
    std::weak_ptr<PhysicalMonitor> weak = created;
    created->monitor_->start([weak](const NetworkPath& path) {
        if (auto self = weak.lock()) self->update(path);
    });
    return created;
}

PhysicalMonitor::PhysicalMonitor(Private, std::shared_ptr<PathMonitor> monitor, Fingerprint fingerprint)
    : monitor_(std::move(monitor)), fingerprint_(std::move(fingerprint)) {}

PhysicalMonitor::~PhysicalMonitor() { monitor_->cancel(); }

// Resolves every name before touching the selection, so an unavailable interface throws and leaves
// the selection as it was. Until the first report arrives the list is empty and the call throws.
void PhysicalMonitor::select(const PhysicalPath& path, PhysicalSelection& selection) {
    std::lock_guard guard(lock_);
    const auto named = [this](const std::string& name) {
        for (const auto& interface : interfaces_) {
            if (interface.name == name) return interface;
        }
        throw MacError::system(code::PHYSICAL_INTERFACE_UNAVAILABLE);
    };
    const NetworkInterface primary = named(path.interface());
    std::optional<NetworkInterface> ipv4;
    std::optional<NetworkInterface> ipv6;
    if (const auto& defaults = path.defaults()) {
        if (defaults->ipv4) ipv4 = named(*defaults->ipv4);
        if (defaults->ipv6) ipv6 = named(*defaults->ipv6);
    }
    selection.select(primary, ipv4, ipv6);
}

void PhysicalMonitor::setAction(std::optional<Action> action) {
    std::lock_guard guard(lock_);
    action_ = std::move(action);
}

void PhysicalMonitor::update(const NetworkPath& path) {
    {
        std::lock_guard guard(lock_);
        interfaces_ = path.availableInterfaces;
        // fingerprint_ runs with lock_ held, so it must not call back into this monitor.
        std::optional<std::string> fingerprint = path.digest ? path.digest : fingerprint_();
        const bool first = !reported_;
        reported_ = true;
        // Reports A, A, empty, A record the first, skip the second and call the action for the
        // third and fourth.
        if (!first && fingerprint == signature_) return;
        signature_ = std::move(fingerprint);
        if (first) return;
    }
    std::optional<Action> action;
    {
        std::lock_guard guard(lock_);
        action = action_;
    }
    if (action && *action) (*action)();
}

}  // namespace tovek
