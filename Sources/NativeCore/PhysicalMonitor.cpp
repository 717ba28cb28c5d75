// Placeholder bodies until the monitor lands; replaced wholesale.
#include "NativeCore/PhysicalMonitor.hpp"

#include "MacSupport/Errors/MacError.hpp"

namespace tovek {

std::shared_ptr<PhysicalMonitor> PhysicalMonitor::create(rt::any_io_executor) {
    throw MacError::system("NOT_BUILT");
}
// Takes over the given monitor and fingerprint and returns shared ownership. make_shared calls the
// constructor from outside the class, so that constructor has to be accessible to it; the Private
// argument is supplied here.
std::shared_ptr<PhysicalMonitor> PhysicalMonitor::create(std::shared_ptr<PathMonitor> monitor,
                                                         Fingerprint fingerprint) {
    return std::make_shared<PhysicalMonitor>(Private{}, std::move(monitor), std::move(fingerprint));
}
PhysicalMonitor::PhysicalMonitor(Private, std::shared_ptr<PathMonitor> monitor, Fingerprint fingerprint)
    : monitor_(std::move(monitor)), fingerprint_(std::move(fingerprint)) {}
PhysicalMonitor::~PhysicalMonitor() = default;
void PhysicalMonitor::select(const PhysicalPath&) { throw MacError::system("NOT_BUILT"); }
// Replaces the stored action under lock_; an empty optional clears it. The action is only stored
// here, not called.
void PhysicalMonitor::setAction(std::optional<Action> action) {
    std::lock_guard guard(lock_);
    action_ = std::move(action);
}
void PhysicalMonitor::update(const NetworkPath&) {}

}  // namespace tovek
